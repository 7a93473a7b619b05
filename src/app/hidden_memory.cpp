#include "app/hidden_memory.hpp"

#include <cstdint>

#include "platform/seams.hpp"

namespace velmora::app {
namespace {

// Main thread only. Every hide and show starts a new period; a release
// timer of an earlier period finds its number out of date and does nothing.
std::uint64_t period = 0;
bool hidden = false;
bool lowered = false;

void set_use(platform::MemoryUse use) {
  auto* webview = platform::services().webview;
  // A web view without memory levels: nothing to release, nothing to restore.
  lowered = webview && webview->set_memory_use(use) && use == platform::MemoryUse::Low;
}

}  // namespace

void window_hidden(std::chrono::seconds after) {
  hidden = true;
  const auto mine = ++period;
  auto* shell = platform::services().shell;
  if (after.count() <= 0 || !shell) return;
  (void)shell->post_after(after, [mine] {
    if (mine == period && hidden && !lowered) set_use(platform::MemoryUse::Low);
  });
}

void window_shown() {
  hidden = false;
  ++period;
  if (lowered) set_use(platform::MemoryUse::Normal);
}

bool memory_lowered() { return lowered; }

}  // namespace velmora::app
