#include "app/hidden_memory.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "platform/log.hpp"
#include "platform/seams.hpp"

namespace velmora::app {
namespace {

// Main thread only. Every hide and show starts a new period; a release
// timer of an earlier period finds its number out of date and does nothing.
std::uint64_t period = 0;
bool hidden = false;
bool lowered = false;

void set_use(platform::MemoryUse use) {
  lowered = false;
  auto* webview = platform::services().webview;
  if (!webview) return;
  // A web view without memory levels (an older engine) keeps what it has:
  // nothing was released, so nothing is restored; the page runs on as it is.
  Status done = webview->set_memory_use(use);
  if (use == platform::MemoryUse::Normal) {
    if (!done)
      log::warn(log::kTarget,
                fmt::format("память страницы не возвращена к обычной: {}", done.error()));
    return;
  }
  lowered = done.ok();
  if (!done) log::warn(log::kTarget, fmt::format("память страницы не уменьшена: {}", done.error()));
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
