// Placeholder definitions; the real implementation replaces this file.
#include "webview/media.hpp"

namespace velmora::webview {
std::array<std::string, 4> portal_origins() { return {}; }
bool media_grant_test(const std::string&, const std::string&) { return false; }
platform::PermissionDecision decide_permission(const platform::PermissionRequest&) {
  return platform::PermissionDecision::Default;
}
void attach_media_permissions(const std::array<std::string, 4>&) {}
}  // namespace velmora::webview
