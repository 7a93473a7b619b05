// Camera and microphone: granted to the portal's meeting pages without a
// prompt and without saving; every start clears what the profile remembers.
#include "webview/media.hpp"

#include <fmt/format.h>

#include "app/launch.hpp"
#include "platform/log.hpp"
#include "velmora/config.hpp"

namespace velmora::webview {
namespace {

using platform::PermissionDecision;
using platform::PermissionKind;

void warn_reset_failed(const std::string& error) {
  log::warn(log::kTargetMedia, fmt::format("сохранённое разрешение камеры не сброшено: {}", error));
}

}  // namespace

std::array<std::string, 4> portal_origins() {
  static_assert(config::kPortalHosts.size() == 4, "four portal hosts");
  std::array<std::string, 4> origins;
  for (std::size_t i = 0; i < origins.size(); ++i) {
    origins[i] = fmt::format("https://{}", config::kPortalHosts[i]);
  }
  return origins;
}

bool media_grant_test(const std::string& requesting_address, const std::string& top_address) {
  const auto requesting = app::parse_address(requesting_address);
  const auto top = app::parse_address(top_address);
  if (!requesting || !top) return false;
  return app::is_portal_page(requesting) && app::is_meeting_page(top);
}

PermissionDecision decide_permission(const platform::PermissionRequest& request) {
  if (request.kind != PermissionKind::Camera && request.kind != PermissionKind::Microphone) {
    return PermissionDecision::Default;
  }
  return media_grant_test(request.uri, request.source) ? PermissionDecision::Allow
                                                       : PermissionDecision::Default;
}

void attach_media_permissions(const std::array<std::string, 4>& origins) {
  auto* webview = platform::services().webview;
  if (webview == nullptr) return;

  const Status attached = webview->on_permission_requested(
      [](const platform::PermissionRequest& request) { return decide_permission(request); });
  if (!attached.ok()) {
    log::warn(log::kTargetMedia,
              fmt::format("разрешения камеры не подключены: {}", attached.error()));
  }

  // Decisions the profile holds for the portal go back to the default, also
  // when the handler above could not be registered.
  if (const Status store = webview->permission_store(); !store.ok()) {
    log::warn(log::kTargetMedia,
              fmt::format("сохранённые разрешения камеры не сброшены: {}", store.error()));
    return;
  }
  for (const auto& origin : origins) {
    for (const PermissionKind kind : {PermissionKind::Camera, PermissionKind::Microphone}) {
      const Status issued = webview->reset_permission(kind, origin, [](Status completed) {
        if (!completed.ok()) warn_reset_failed(completed.error());
      });
      if (!issued.ok()) warn_reset_failed(issued.error());
    }
  }
}

}  // namespace velmora::webview
