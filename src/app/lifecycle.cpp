// The main window's lifecycle: closing hides to the tray (or only minimises
// during a call), bringing the window forward, the page's busy and theme
// reports, and quitting with a confirmation while work is in progress.
//
// The window shell cancels the destruction of `main` itself; a close request
// arrives here only to decide what to do instead. Every window operation may
// fail, and its failure is ignored.
//
// The quit confirmation is a non-blocking question of the dialog facility; if
// it cannot be shown (no facility, or the facility refuses), the prompt flag
// is cleared at once, a Warn line is written and the client keeps running,
// so that a later Quit can ask again.
#include "app/lifecycle.hpp"

#include <fmt/format.h>

#include "app/hidden_memory.hpp"
#include "app/launch.hpp"
#include "bridge/page.hpp"
#include "notify/badge.hpp"
#include "notify/delivery.hpp"
#include "platform/log.hpp"
#include "store/prefs.hpp"
#include "tray/strings.hpp"
#include "webview/downloads.hpp"

namespace velmora::app {
namespace {

std::string text_of(tray::UiText key) { return std::string(tray::ui_text(key)); }

void show_notice(tray::UiText title, tray::UiText body) {
  notify::show_notice(text_of(title), text_of(body));
}

void on_close_requested() {
  auto* shell = platform::services().shell;
  auto action = close_action(bridge::current_page_address(), page_busy.load(), call_notice_shown);
  // Without a tray host nobody shows the icon, and with it the only way back
  // and the Quit item: a hidden window would be lost to the user. It is
  // minimised instead, without the tray hint, until a host takes the icon.
  auto* tray = platform::services().tray;
  if (action == CloseAction::Hide && !(tray && tray->has_host())) action = CloseAction::Minimise;
  switch (action) {
    case CloseAction::Hide:
      if (shell) (void)shell->hide();
      window_hidden(hidden_release_delay());
      if (store::once_marker("tray-hint")) {
        show_notice(tray::UiText::TrayHintTitle, tray::UiText::TrayHintBody);
      }
      break;
    case CloseAction::Minimise:
    case CloseAction::MinimiseWithNotice:
      if (shell) (void)shell->minimise();
      if (action == CloseAction::MinimiseWithNotice) {
        show_notice(tray::UiText::CallOngoingTitle, tray::UiText::CallOngoingBody);
      }
      break;
  }
}

}  // namespace

CloseAction close_action(const std::optional<url::Url>& address, bool busy,
                         std::atomic<bool>& notice_shown) {
  // No address, not a portal page, or a page other than a meeting: hide.
  if (!is_meeting_page(address)) return CloseAction::Hide;
  if (!busy) return CloseAction::Minimise;
  return notice_shown.exchange(true) ? CloseAction::Minimise : CloseAction::MinimiseWithNotice;
}

void handle_window_event(const std::string& label, platform::WindowEvent event) {
  if (label != "main") return;
  switch (event) {
    case platform::WindowEvent::CloseRequested:
      on_close_requested();
      break;
    case platform::WindowEvent::FocusGained:
      notify::refresh_badge();
      break;
    case platform::WindowEvent::FocusLost:
      break;
  }
}

void show_main_window() {
  auto* shell = platform::services().shell;
  if (shell && shell->has_main_window()) {
    (void)shell->unminimise();
    (void)shell->show();
    (void)shell->focus();
    window_shown();
  }
  notify::refresh_badge();
}

void request_quit() {
  if (!page_busy.load() && webview::active_downloads.load() == 0) {
    if (auto* shell = platform::services().shell) shell->exit(0);
    return;
  }
  show_main_window();
  if (quit_prompt_open.exchange(true)) return;

  auto answer = [](bool yes) {
    quit_prompt_open.store(false);
    if (!yes) return;
    log::info(log::kTarget, "выход при занятой странице или скачиваниях — подтверждён");
    if (auto* shell = platform::services().shell) shell->exit(0);
  };
  auto* dialogs = platform::services().dialogs;
  Status asked =
      dialogs ? dialogs->ask_yes_no("Velmora", text_of(tray::UiText::QuitBusyConfirm), answer)
              : Status(fail("no dialog facility"));
  if (!asked) {
    quit_prompt_open.store(false);
    log::warn(log::kTarget, fmt::format("вопрос о выходе не показан: {}", asked.error()));
  }
}

void quit_on_request() {
  log::info(log::kTarget, "выход по запросу другого запуска (--quit)");
  if (auto* shell = platform::services().shell) shell->exit(0);
}

std::optional<bool> prefers_dark(const std::optional<std::uint32_t>& color_scheme) {
  if (!color_scheme) return std::nullopt;
  switch (*color_scheme) {
    case 1:
      return true;
    case 2:
      return false;
    default:
      return std::nullopt;
  }
}

void set_busy(bool busy) { page_busy.store(busy); }

void set_theme(const std::string& theme) {
  platform::Theme applied;
  if (theme == "dark") {
    applied = platform::Theme::Dark;
  } else if (theme == "light") {
    applied = platform::Theme::Light;
  } else {
    return;
  }
  if (auto* shell = platform::services().shell) (void)shell->set_theme(applied);
  if (store::read_pref("theme") != theme) store::write_pref("theme", theme);
}

}  // namespace velmora::app
