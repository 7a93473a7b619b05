// Placeholder definitions; the real implementation replaces this file.
#include "app/window_state.hpp"

namespace velmora::app {
std::map<std::string, WindowState> load_window_states(const std::filesystem::path&) { return {}; }
bool save_window_states(const std::filesystem::path&, const std::map<std::string, WindowState>&) {
  return false;
}
}  // namespace velmora::app
