#include "webview/config.hpp"

#include <fmt/format.h>

#include "app/lifecycle.hpp"
#include "app/update.hpp"
#include "bridge/navigation.hpp"
#include "platform/log.hpp"
#include "platform/seams.hpp"
#include "platform/text.hpp"
#include "velmora/config.hpp"
#include "webview/downloads.hpp"
#include "webview/lite.hpp"
#include "webview/media.hpp"
#include "webview/offline.hpp"

namespace velmora::webview {
namespace {

bool has_marker_token(std::string_view ua, std::string_view prefix) {
  std::size_t pos = 0;
  while (pos < ua.size()) {
    pos += text::white_space_run(ua, pos);
    std::size_t start = pos;
    while (pos < ua.size() && text::white_space_run(ua, pos) == 0) {
      pos += text::step(ua, pos).length;
    }
    if (pos > start && ua.substr(start, pos - start).starts_with(prefix)) return true;
  }
  return false;
}

platform::Theme to_platform(app::ThemeChoice theme) {
  switch (theme) {
    case app::ThemeChoice::Dark:
      return platform::Theme::Dark;
    case app::ThemeChoice::Light:
      return platform::Theme::Light;
    case app::ThemeChoice::System:
      break;
  }
  return platform::Theme::System;
}

void mark_user_agent(platform::WebviewControl* control) {
  constexpr std::string_view kFailed = "знак приложения в user-agent не поставлен: ";
  if (!control) {
    log::warn(log::kTarget, fmt::format("{}{}", kFailed, "webview control unavailable"));
    return;
  }
  auto current = control->user_agent();
  if (!current) {
    log::warn(log::kTarget, fmt::format("{}{}", kFailed, current.error()));
    return;
  }
  if (auto set = control->set_user_agent(marked_user_agent(*current, config::kVersion)); !set) {
    log::warn(log::kTarget, fmt::format("{}{}", kFailed, set.error()));
  }
}

void enable_password_saving(platform::WebviewControl* control) {
  constexpr std::string_view kFailed = "сохранение паролей не включилось: ";
  if (!control) {
    log::warn(log::kTarget, fmt::format("{}{}", kFailed, "webview control unavailable"));
    return;
  }
  if (auto enabled = control->enable_password_autosave(); !enabled) {
    log::warn(log::kTarget, fmt::format("{}{}", kFailed, enabled.error()));
  }
}

}  // namespace

std::string marked_user_agent(std::string_view current, std::string_view version) {
  std::string prefix = fmt::format("{}/", kUserAgentToken);
  if (has_marker_token(current, prefix)) return std::string(current);
  return fmt::format("{} {}{}", text::trim_end(current), prefix, version);
}

Status create_main_window(const url::Url& start, bool hidden, app::ThemeChoice theme) {
  auto& services = platform::services();
  if (!services.shell) return fail("window shell unavailable");

  platform::MainWindowSpec spec;
  spec.label = "main";
  spec.start_address = start.href();
  spec.title = std::string(config::kProductName);
  spec.theme = to_platform(theme);
  spec.visible = !hidden;
  spec.document_start_script = lite_script(lite_graphics.load());
  spec.on_load_started = [] { app::page_busy = false; };
  spec.on_navigation = [](const std::string& address, platform::NavigationSource source) {
    return bridge::navigation_decision(address, source);
  };
  spec.on_new_window = [](const platform::NewWindowRequest& request) {
    bridge::handle_new_window(request);
  };
  spec.on_page_module = [](const std::string& module_version, bool program_replaced) {
    if (app::page_module_started(module_version, program_replaced)) app::restart_when_idle();
  };
  if (auto created = services.shell->create_main_window(spec); !created) return created;

  // Everything after creation is best effort: each step logs its own failure.
  mark_user_agent(services.webview);
  enable_password_saving(services.webview);
  attach_offline_screen();
  attach_media_permissions(portal_origins());
  attach_download_tracking();
  // Configured: the page's process can start loading while the rest of the
  // client (tray, jump list, updater) is set up.
  services.shell->start_first_load();
  return {};
}

}  // namespace velmora::webview
