#include "tray/tray.hpp"

#include <fmt/format.h>

#include <atomic>

#include "app/lifecycle.hpp"
#include "bridge/copy_link.hpp"
#include "platform/log.hpp"
#include "store/logs.hpp"
#include "tray/desktop_strings.hpp"
#include "tray/strings.hpp"
#include "webview/lite.hpp"

namespace velmora::tray {
namespace {

using platform::TrayEntry;

// The record of built items: the tray addresses items by id, so the record is
// the fact that the six items of kTrayItemIds exist.
std::atomic<bool> items_built{false};

// Text key of each of the six items, in the order of kTrayItemIds.
constexpr std::array<UiText, 6> kTrayItemTexts = {UiText::TrayOpen,      UiText::CopyLink,
                                                  UiText::TrayAutostart, UiText::TrayLite,
                                                  UiText::TraySendLog,   UiText::TrayQuit};

bool autostart_enabled() {
  platform::Autostart* autostart = platform::services().autostart;
  return autostart && autostart->is_enabled().value_or(false);
}

bool item_checked(std::string_view id) {
  platform::Tray* tray = platform::services().tray;
  return tray && tray->item_checked(std::string(id)).value_or(false);
}

void toggle_autostart() {
  const bool wanted = item_checked("autostart");
  platform::Autostart* autostart = platform::services().autostart;
  Status status = !autostart ? Status(fail("autostart is not available"))
                  : wanted   ? autostart->enable()
                             : autostart->disable();
  if (status) return;
  log::warn(log::kTarget, fmt::format("автозапуск не переключился: {}", status.error()));
  // Put the mark back to what the registration really is.
  if (platform::Tray* tray = platform::services().tray) {
    (void)tray->set_item_checked("autostart", autostart_enabled());
  }
}

// An item's text in the current locale. The start-at-login item names the
// session only where it is Windows'.
std::string item_text(UiText key) {
  if (key == UiText::TrayAutostart)
    return std::string(autostart_text(current_locale(), kThisDesktop));
  return std::string(ui_text(key));
}

TrayEntry item(const char* id, UiText text) {
  return {TrayEntry::Kind::Item, id, item_text(text), false};
}
TrayEntry check(const char* id, UiText text, bool checked) {
  return {TrayEntry::Kind::Check, id, item_text(text), checked};
}
TrayEntry separator() { return {TrayEntry::Kind::Separator, {}, {}, false}; }

}  // namespace

bool tray_items_built() { return items_built.load(); }

void retitle_tray_items() {
  if (!tray_items_built()) return;
  platform::Tray* tray = platform::services().tray;
  if (!tray) return;
  for (std::size_t i = 0; i < kTrayItemIds.size(); ++i) {
    // Each item on its own: one that fails keeps its old text.
    (void)tray->set_item_text(kTrayItemIds[i], item_text(kTrayItemTexts[i]));
  }
}

void forget_tray_items() { items_built.store(false); }

std::vector<TrayEntry> tray_menu_entries() {
  return {
      item("open", UiText::TrayOpen),
      item("copy_link", UiText::CopyLink),
      separator(),
      check("autostart", UiText::TrayAutostart, autostart_enabled()),
      check("lite", UiText::TrayLite, webview::lite_graphics.load()),
      separator(),
      item("send_log", UiText::TraySendLog),
      separator(),
      item("quit", UiText::TrayQuit),
  };
}

Status build_tray() {
  platform::Tray* tray = platform::services().tray;
  // No tray facility on this desktop: the client runs without the icon.
  if (!tray) return Status::success();
  platform::TraySpec spec;
  spec.id = "tray";
  spec.tooltip = "Velmora";
  spec.menu = tray_menu_entries();
  spec.menu_on_left_click = false;
  spec.on_menu = handle_menu_event;
  spec.on_icon = handle_icon_event;
  Status status = tray->create(spec);
  if (status) items_built.store(true);
  return status;
}

void handle_menu_event(const std::string& item_id) {
  if (item_id == "open") {
    app::show_main_window();
  } else if (item_id == "copy_link") {
    bridge::copy_page_link();
  } else if (item_id == "autostart") {
    toggle_autostart();
  } else if (item_id == "lite") {
    webview::set_lite_graphics(item_checked("lite"));
  } else if (item_id == "send_log") {
    store::send_log();
  } else if (item_id == "quit") {
    app::request_quit();
  }
}

void handle_icon_event(const platform::TrayIconEvent& event) {
  using Event = platform::TrayIconEvent;
  if (event.kind == Event::Kind::Click && event.button == Event::Button::Left && event.released) {
    app::show_main_window();
  }
}

}  // namespace velmora::tray
