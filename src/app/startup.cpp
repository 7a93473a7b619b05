#include "app/startup.hpp"

#include <fmt/format.h>

#include "app/hidden_memory.hpp"
#include "app/update.hpp"
#include "platform/log.hpp"
#include "platform/seams.hpp"
#include "store/prefs.hpp"
#include "tray/jumplist.hpp"
#include "tray/strings.hpp"
#include "tray/tray.hpp"
#include "webview/config.hpp"
#include "webview/lite.hpp"

namespace velmora::app {

bool decide_lite_graphics(const std::optional<std::string>& pref,
                          std::optional<bool> transparency_off) {
  if (pref == "on") return true;
  if (pref == "off") return false;
  return transparency_off.value_or(false);
}

ThemeChoice theme_from_pref(const std::optional<std::string>& pref) {
  if (pref == "dark") return ThemeChoice::Dark;
  if (pref == "light") return ThemeChoice::Light;
  return ThemeChoice::System;
}

Status run_setup(const url::Url& start, bool hidden, std::optional<bool> transparency_off) {
  auto& services = platform::services();

  // The application id was given to the toolkit before the loop started, so
  // notifications, launcher and window group under the identifier.
  tray::restore_locale();
  webview::lite_graphics =
      decide_lite_graphics(store::read_pref("lite-graphics"), transparency_off);

  if (store::once_marker("autostart-default")) {
    Status enabled = services.autostart ? services.autostart->enable()
                                        : Status(fail("autostart facility unavailable"));
    if (!enabled) {
      log::warn(log::kTarget, fmt::format("автозапуск не включился: {}", enabled.error()));
    }
  }

  ThemeChoice theme = theme_from_pref(store::read_pref("theme"));
  if (auto created = webview::create_main_window(start, hidden, theme); !created) return created;
  if (hidden) window_hidden(hidden_release_delay());
  if (auto tray = tray::build_tray(); !tray) return tray;
  tray::queue_jump_list_rebuild();
  start_update_thread();
  return {};
}

}  // namespace velmora::app
