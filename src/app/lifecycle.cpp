// Placeholder definitions; the real implementation replaces this file.
#include "app/lifecycle.hpp"

namespace velmora::app {
CloseAction close_action(const std::optional<url::Url>&, bool, std::atomic<bool>&) {
  return CloseAction::Hide;
}
void handle_window_event(const std::string&, platform::WindowEvent) {}
void show_main_window() {}
void request_quit() {}
void set_busy(bool busy) { page_busy = busy; }
void set_theme(const std::string&) {}
}  // namespace velmora::app
