// Placeholder definitions; the real implementation replaces this file.
#include "webview/offline.hpp"

namespace velmora::webview {
std::string offline_page(tray::Locale, std::string_view) { return {}; }
bool offline_screen_wanted(const platform::NavigationCompleted&) { return false; }
void handle_navigation_completed(const platform::NavigationCompleted&) {}
void attach_offline_screen() {}
}  // namespace velmora::webview
