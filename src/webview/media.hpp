// Camera and microphone for the portal's meeting pages.
#pragma once

#include <array>
#include <string>

#include "platform/seams.hpp"

namespace velmora::webview {

std::array<std::string, 4> portal_origins();
bool media_grant_test(const std::string& requesting_address, const std::string& top_address);
platform::PermissionDecision decide_permission(const platform::PermissionRequest& request);
void attach_media_permissions(const std::array<std::string, 4>& origins);

}  // namespace velmora::webview
