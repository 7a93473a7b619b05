// Placeholder definitions; the real implementation replaces this file.
#include "webview/config.hpp"

namespace velmora::webview {
std::string marked_user_agent(std::string_view current, std::string_view) {
  return std::string(current);
}
Status create_main_window(const url::Url&, bool, app::ThemeChoice) { return {}; }
}  // namespace velmora::webview
