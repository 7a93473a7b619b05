/*
 * Checks the main window's life cycle: what closing it does, the hints shown once, focus and show
 * handling, the theme and busy settings, the quit confirmation, and lowering the web view's memory
 * while the window is hidden. Each test builds a FakePlatform and opens a main window on an
 * address. It then drives handle_window_event, show_main_window, request_quit or another entry
 * point, and reads back the fake shell's calls, the notifier's toasts, the dialogs, the timers and
 * the log records. Tests set process-wide flags such as page_busy and active_downloads directly,
 * and fake::reset_process_state makes a later step behave as a new run.
 */
#include "app/lifecycle.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "app/hidden_memory.hpp"
#include "fake/fake_platform.hpp"
#include "notify/badge.hpp"
#include "store/prefs.hpp"
#include "tray/strings.hpp"
#include "webview/downloads.hpp"

namespace velmora::app {
namespace {

using platform::WindowEvent;

// Looks up a UI text in the current locale, so the expectations follow whatever locale is stored.
std::string text_of(tray::UiText key) { return std::string(tray::ui_text(key)); }

// Collects the titles of all toasts shown so far, in order.
std::vector<std::string> notice_titles(const fake::FakePlatform& fake) {
  std::vector<std::string> out;
  for (const auto& s : fake.notifier.shown) out.push_back(s.toast.title);
  return out;
}

TEST(CloseAction, DecisionTable) {
  using A = CloseAction;
  struct Case {
    std::optional<std::string> address;
    bool busy;
    bool notice_before;
    A action;
  };
  // Any address that is not a meeting page hides, and so does no address at all. On a meeting page
  // the result is Minimise when the page is not busy, MinimiseWithNotice when it is busy and the
  // notice flag was not yet set, and plain Minimise when the flag was already set.
  const Case cases[] = {
      {std::nullopt, true, false, A::Hide},
      {"https://velmora.com/dashboard", true, false, A::Hide},
      {"https://velmora.com/meeting", true, false, A::Hide},
      {"https://velmora.com/Meet/x", true, false, A::Hide},
      {"https://velmora.com:8443/meet/x", true, false, A::Hide},
      {"http://velmora.com/meet/x", true, false, A::Hide},
      {"https://example.com/meet/x", true, false, A::Hide},
      {"data:text/html,offline", true, false, A::Hide},
      {"https://velmora.com/meet", false, false, A::Minimise},
      {"https://velmora.com/meet/room-7", false, false, A::Minimise},
      {"https://velmora.com/meet/room-7", true, false, A::MinimiseWithNotice},
      {"https://velmora.com/meet?x=1#y", true, false, A::MinimiseWithNotice},
      {"https://www.velcargo.az/meet/", true, false, A::MinimiseWithNotice},
      {"https://velmora.com/meet/room-7", true, true, A::Minimise},
  };
  for (const auto& c : cases) {
    std::atomic<bool> notice{c.notice_before};
    std::optional<url::Url> address =
        c.address ? url::Url::parse(*c.address) : std::optional<url::Url>{};
    EXPECT_EQ(close_action(address, c.busy, notice), c.action) << c.address.value_or("(none)");
    // The flag is set by the busy meeting case only, and never cleared.
    const bool busy_meeting = c.action != A::Hide && c.busy;
    EXPECT_EQ(notice.load(), c.notice_before || busy_meeting) << c.address.value_or("(none)");
  }
}

// The tray icon exists and a tray host shows it.
void build_tray(fake::FakePlatform& fake) { ASSERT_TRUE(fake.tray.create({}).ok()); }

// Closing to the tray hides the window and shows the tray hint toast. The hint is guarded by a
// stored once-marker, so the second close only hides.
TEST(WindowEvents, CloseOnAnOrdinaryPageHidesWithTheTrayHintOnlyOnce) {
  fake::FakePlatform fake;
  fake.open_window("https://velmora.com/dashboard");
  build_tray(fake);
  handle_window_event("main", WindowEvent::CloseRequested);
  EXPECT_EQ(fake.shell.calls, std::vector<std::string>{"hide"});
  EXPECT_FALSE(fake.shell.visible);
  ASSERT_EQ(fake.notifier.shown.size(), 1u);
  EXPECT_EQ(fake.notifier.shown[0].toast.title, text_of(tray::UiText::TrayHintTitle));
  EXPECT_EQ(fake.notifier.shown[0].toast.body, text_of(tray::UiText::TrayHintBody));

  fake.shell.visible = true;
  handle_window_event("main", WindowEvent::CloseRequested);
  EXPECT_EQ(fake.shell.calls, (std::vector<std::string>{"hide", "hide"}));
  EXPECT_EQ(fake.notifier.shown.size(), 1u);
  // The marker persists: a later run does not show the hint either.
  EXPECT_FALSE(store::once_marker("tray-hint"));
}

// The offline data page is not a meeting page, so a busy flag does not stop the hide.
TEST(WindowEvents, CloseOnTheOfflineScreenHides) {
  fake::FakePlatform fake;
  fake.open_window("data:text/html,offline");
  build_tray(fake);
  app::page_busy = true;
  handle_window_event("main", WindowEvent::CloseRequested);
  EXPECT_EQ(fake.shell.calls, std::vector<std::string>{"hide"});
}

// While there is no tray, or no host shows it, a close minimises and does not use up the hint. The
// marker is spent on the first close that actually hides.
TEST(WindowEvents, WithoutATrayHostCloseMinimisesWithoutTheHintUntilAHostAppears) {
  fake::FakePlatform fake;
  fake.open_window("https://velmora.com/dashboard");
  // No tray at all, then a tray that no host shows: the window stays reachable.
  handle_window_event("main", WindowEvent::CloseRequested);
  build_tray(fake);
  fake.tray.host = false;
  handle_window_event("main", WindowEvent::CloseRequested);
  EXPECT_EQ(fake.shell.calls, (std::vector<std::string>{"minimise", "minimise"}));
  EXPECT_TRUE(fake.shell.visible);
  EXPECT_TRUE(fake.notifier.shown.empty());

  // A host takes the icon: closing hides, and the hint is shown now, the first time.
  fake.tray.host = true;
  handle_window_event("main", WindowEvent::CloseRequested);
  EXPECT_EQ(fake.shell.calls.back(), "hide");
  EXPECT_EQ(notice_titles(fake), std::vector<std::string>{text_of(tray::UiText::TrayHintTitle)});
}

// The call notice is limited by process state rather than by a stored marker, so after
// fake::reset_process_state it can appear once more.
TEST(WindowEvents, CloseDuringACallMinimisesWithOneNoticePerRun) {
  fake::FakePlatform fake;
  fake.open_window("https://velmora.com/meet/room-7");
  page_busy = true;
  handle_window_event("main", WindowEvent::CloseRequested);
  EXPECT_EQ(fake.shell.calls, std::vector<std::string>{"minimise"});
  EXPECT_TRUE(fake.shell.minimised);
  EXPECT_TRUE(fake.shell.visible);
  EXPECT_EQ(notice_titles(fake), std::vector<std::string>{text_of(tray::UiText::CallOngoingTitle)});
  EXPECT_EQ(fake.notifier.shown[0].toast.body, text_of(tray::UiText::CallOngoingBody));

  handle_window_event("main", WindowEvent::CloseRequested);
  EXPECT_EQ(fake.shell.calls, (std::vector<std::string>{"minimise", "minimise"}));
  EXPECT_EQ(fake.notifier.shown.size(), 1u);

  // A new run (fresh process state) may show the notice once more.
  fake::reset_process_state();
  page_busy = true;
  handle_window_event("main", WindowEvent::CloseRequested);
  EXPECT_EQ(fake.notifier.shown.size(), 2u);
}

// Without page_busy, closing a meeting only minimises and leaves call_notice_shown unset.
TEST(WindowEvents, CloseOnAMeetingWithoutACallOnlyMinimises) {
  fake::FakePlatform fake;
  fake.open_window("https://velmora.com/meet");
  handle_window_event("main", WindowEvent::CloseRequested);
  EXPECT_EQ(fake.shell.calls, std::vector<std::string>{"minimise"});
  EXPECT_TRUE(fake.notifier.shown.empty());
  EXPECT_FALSE(call_notice_shown);
}

// Only the window labelled main is handled, and only its close and focus-gained events. Nothing
// else calls the shell, sets the overlay or shows a toast.
TEST(WindowEvents, OtherWindowsAndEventsAreIgnored) {
  fake::FakePlatform fake;
  fake.open_window("https://velmora.com/dashboard");
  handle_window_event("settings", WindowEvent::CloseRequested);
  handle_window_event("settings", WindowEvent::FocusGained);
  handle_window_event("main", WindowEvent::FocusLost);
  EXPECT_TRUE(fake.shell.calls.empty());
  EXPECT_EQ(fake.shell.overlay_sets, 0);
  EXPECT_TRUE(fake.notifier.shown.empty());
}

// Gaining focus sets the overlay badge once, from notify::unread_count.
TEST(WindowEvents, FocusGainedRefreshesTheBadge) {
  fake::FakePlatform fake;
  fake.open_window("https://velmora.com/dashboard");
  notify::unread_count = 4;
  handle_window_event("main", WindowEvent::FocusGained);
  EXPECT_EQ(fake.shell.overlay_sets, 1);
  EXPECT_EQ(fake.shell.overlay_count, 4u);
}

// The exact order unminimise, show, focus is checked, and the badge is refreshed after them.
TEST(ShowMainWindow, UnminimisesShowsFocusesThenRefreshesTheBadge) {
  fake::FakePlatform fake;
  fake.open_window("https://velmora.com/dashboard", /*visible=*/false, /*focused=*/false);
  fake.shell.minimised = true;
  show_main_window();
  EXPECT_EQ(fake.shell.calls, (std::vector<std::string>{"unminimise", "show", "focus"}));
  EXPECT_TRUE(fake.shell.visible);
  EXPECT_TRUE(fake.shell.focused);
  EXPECT_FALSE(fake.shell.minimised);
  EXPECT_EQ(fake.shell.overlay_sets, 1);
}

// With no window open the shell gets no calls, yet the tray tooltip is rewritten to the program
// name, the localized unread word and the count 3.
TEST(ShowMainWindow, WithoutAWindowOnlyTheBadgeIsRefreshed) {
  fake::FakePlatform fake;
  fake.tray.spec = platform::TraySpec{};
  fake.tray.tooltip = "old";
  notify::unread_count = 3;
  show_main_window();
  EXPECT_TRUE(fake.shell.calls.empty());
  EXPECT_EQ(fake.tray.tooltip, "Velmora — " + text_of(tray::UiText::UnreadWord) + ": 3");
}

TEST(SetTheme, OnlyExactDarkOrLightIsAppliedAndStored) {
  struct Case {
    std::string theme;
    std::optional<platform::Theme> applied;
  };
  // Only the exact lower-case words dark and light are applied to the shell and stored under
  // theme. A change of case, a trailing space, empty text and system are all ignored and store
  // nothing.
  const Case cases[] = {
      {"dark", platform::Theme::Dark}, {"light", platform::Theme::Light}, {"Dark", std::nullopt},
      {"LIGHT", std::nullopt},         {"dark ", std::nullopt},           {"", std::nullopt},
      {"system", std::nullopt},
  };
  for (const auto& c : cases) {
    fake::FakePlatform fake;
    fake.open_window("https://velmora.com/");
    set_theme(c.theme);
    EXPECT_EQ(fake.shell.theme, c.applied) << c.theme;
    EXPECT_EQ(store::read_pref("theme"),
              c.applied ? std::optional<std::string>(c.theme) : std::nullopt)
        << c.theme;
  }
}

// Setting the same theme again keeps it, switching overwrites it, and an invalid value leaves the
// last stored choice in place.
TEST(SetTheme, SwitchingOverwritesTheStoredChoice) {
  fake::FakePlatform fake;
  fake.open_window("https://velmora.com/");
  set_theme("dark");
  set_theme("dark");
  EXPECT_EQ(store::read_pref("theme"), "dark");
  set_theme("light");
  EXPECT_EQ(store::read_pref("theme"), "light");
  EXPECT_EQ(fake.shell.theme, platform::Theme::Light);
  set_theme("Dark");
  EXPECT_EQ(store::read_pref("theme"), "light");
}

// set_busy only writes page_busy; the shell is not touched.
TEST(SetBusy, StoresTheFlagOnly) {
  fake::FakePlatform fake;
  fake.open_window("https://velmora.com/");
  set_busy(true);
  EXPECT_TRUE(page_busy);
  set_busy(false);
  EXPECT_FALSE(page_busy);
  EXPECT_TRUE(fake.shell.calls.empty());
}

// With neither a busy page nor active downloads, a quit request sets exit code 0 at once.
TEST(RequestQuit, IdleExitsAtOnceWithoutDialogOrLog) {
  fake::FakePlatform fake;
  fake.open_window("https://velmora.com/", /*visible=*/false);
  request_quit();
  EXPECT_EQ(fake.shell.exit_code, 0);
  EXPECT_TRUE(fake.dialogs.questions.empty());
  EXPECT_TRUE(fake.logs->records.empty());
  EXPECT_TRUE(fake.shell.calls.empty());  // the window is not even shown
}

// A busy page and a nonzero active_downloads take the same path: the window is brought up with
// unminimise, show and focus, and one question is asked. quit_prompt_open then blocks further
// questions while that one is open.
TEST(RequestQuit, BusyPageOrDownloadsAsksOnceAtATime) {
  for (int variant = 0; variant < 2; ++variant) {
    fake::FakePlatform fake;
    fake.open_window("https://velmora.com/", /*visible=*/false, /*focused=*/false);
    if (variant == 0)
      page_busy = true;
    else
      webview::active_downloads = 2;
    request_quit();
    EXPECT_EQ(fake.shell.exit_code, std::nullopt);
    EXPECT_EQ(fake.shell.calls, (std::vector<std::string>{"unminimise", "show", "focus"}));
    ASSERT_EQ(fake.dialogs.questions.size(), 1u);
    EXPECT_EQ(fake.dialogs.questions[0].caption, "Velmora");
    EXPECT_EQ(fake.dialogs.questions[0].text, text_of(tray::UiText::QuitBusyConfirm));
    EXPECT_TRUE(quit_prompt_open);
    // Repeated Quit clicks while the question is open ask nothing more.
    request_quit();
    request_quit();
    EXPECT_EQ(fake.dialogs.questions.size(), 1u);
    EXPECT_TRUE(fake.logs->records.empty());
  }
}

// Answering no clears quit_prompt_open, so the next request asks again.
TEST(RequestQuit, AnswerNoKeepsRunningAndAllowsAskingAgain) {
  fake::FakePlatform fake;
  fake.open_window("https://velmora.com/");
  page_busy = true;
  request_quit();
  ASSERT_EQ(fake.dialogs.questions.size(), 1u);
  fake.dialogs.questions[0].answer(false);
  EXPECT_FALSE(quit_prompt_open);
  EXPECT_EQ(fake.shell.exit_code, std::nullopt);
  EXPECT_TRUE(fake.logs->records.empty());
  request_quit();
  EXPECT_EQ(fake.dialogs.questions.size(), 2u);
}

// Answering yes exits with code 0 and logs one info record under the app target, even though the
// download counter dropped to zero while the question was open. The answer is not checked again
// against the current work.
TEST(RequestQuit, AnswerYesLogsAndExitsEvenIfWorkHasFinished) {
  fake::FakePlatform fake;
  fake.open_window("https://velmora.com/");
  webview::active_downloads = 1;
  request_quit();
  ASSERT_EQ(fake.dialogs.questions.size(), 1u);
  webview::active_downloads = 0;
  fake.dialogs.questions[0].answer(true);
  EXPECT_FALSE(quit_prompt_open);
  EXPECT_EQ(fake.shell.exit_code, 0);
  ASSERT_EQ(fake.logs->records.size(), 1u);
  EXPECT_EQ(fake.logs->records[0].level, log::Level::Info);
  EXPECT_EQ(fake.logs->records[0].target, "velmora_desktop");
  EXPECT_EQ(fake.logs->records[0].message,
            "выход при занятой странице или скачиваниях — подтверждён");
}

// Without the dialog service the prompt flag is cleared again and one warning is logged. The
// client keeps running rather than exiting without asking.
TEST(RequestQuit, NoDialogFacilityClearsThePromptAndKeepsRunning) {
  fake::FakePlatform fake;
  fake.open_window("https://velmora.com/");
  platform::services().dialogs = nullptr;
  page_busy = true;
  request_quit();
  EXPECT_FALSE(quit_prompt_open);
  EXPECT_EQ(fake.shell.exit_code, std::nullopt);
  ASSERT_EQ(fake.logs->records.size(), 1u);
  EXPECT_EQ(fake.logs->records[0].level, log::Level::Warn);
  EXPECT_EQ(fake.logs->records[0].message.rfind("вопрос о выходе не показан: ", 0), 0u);
}

// The web view keeps less memory only once the window has stayed hidden for
// the whole delay, and gets its caches back when the window is shown.
TEST(HiddenMemory, LowersAfterTheDelayAndRestoresOnShow) {
  using platform::MemoryUse;
  fake::FakePlatform fake;
  fake.open_window("https://velmora.com/dashboard");
  build_tray(fake);
  window_shown();  // a clean start whatever an earlier case left

  // Closed to the tray: a timer of the configured delay; its time comes, the use is lowered.
  handle_window_event("main", WindowEvent::CloseRequested);
  // Each fake timer is a pair of delay and callback, and the test runs the callback by hand.
  ASSERT_EQ(fake.shell.timers.size(), 1u);
  EXPECT_EQ(fake.shell.timers[0].first, hidden_release_delay());
  EXPECT_TRUE(fake.webview.memory_uses.empty());
  fake.shell.timers[0].second();
  EXPECT_EQ(fake.webview.memory_uses, std::vector<MemoryUse>{MemoryUse::Low});
  EXPECT_TRUE(memory_lowered());

  // Shown: back to normal at once; the old timer, if it ran again, changes nothing.
  show_main_window();
  EXPECT_EQ(fake.webview.memory_uses, (std::vector<MemoryUse>{MemoryUse::Low, MemoryUse::Normal}));
  EXPECT_FALSE(memory_lowered());
  fake.shell.timers[0].second();
  EXPECT_EQ(fake.webview.memory_uses.size(), 2u);

  // Hidden and shown again before the delay: the timer of that period does nothing, and a
  // show with nothing lowered asks for nothing.
  handle_window_event("main", WindowEvent::CloseRequested);
  ASSERT_EQ(fake.shell.timers.size(), 2u);
  show_main_window();
  fake.shell.timers[1].second();
  EXPECT_EQ(fake.webview.memory_uses.size(), 2u);

  // Hidden, shown and hidden again: only the newest period's timer lowers.
  handle_window_event("main", WindowEvent::CloseRequested);
  show_main_window();
  handle_window_event("main", WindowEvent::CloseRequested);
  ASSERT_EQ(fake.shell.timers.size(), 4u);
  // timers[2] belongs to the hide period that the following show ended, so only timers[3], from
  // the newest period, lowers.
  fake.shell.timers[2].second();
  EXPECT_EQ(fake.webview.memory_uses.size(), 2u);
  fake.shell.timers[3].second();
  EXPECT_EQ(fake.webview.memory_uses.back(), MemoryUse::Low);
  // Leaves memory at normal use for the tests that follow.
  window_shown();
}

// window_hidden takes the delay directly. A failed lowering leaves memory_lowered false, so the
// next show does not ask for a restore.
TEST(HiddenMemory, AWebViewWithoutLevelsIsNotAskedToRestore) {
  using platform::MemoryUse;
  fake::FakePlatform fake;
  fake.open_window("https://velmora.com/dashboard");
  window_shown();
  fake.webview.memory_error = "no memory levels";
  window_hidden(std::chrono::seconds(60));
  ASSERT_EQ(fake.shell.timers.size(), 1u);
  fake.shell.timers[0].second();
  EXPECT_FALSE(memory_lowered());
  // Said once in the log; the client carries on.
  ASSERT_EQ(fake.logs->records.size(), 1u);
  EXPECT_EQ(fake.logs->records[0].level, log::Level::Warn);
  EXPECT_EQ(fake.logs->records[0].message, "память страницы не уменьшена: no memory levels");
  show_main_window();
  EXPECT_EQ(fake.webview.memory_uses, std::vector<MemoryUse>{MemoryUse::Low});

  // A delay of zero turns the release off: no timer at all.
  window_hidden(std::chrono::seconds(0));
  // Still one timer, because a delay of zero started none.
  EXPECT_EQ(fake.shell.timers.size(), 1u);
  window_shown();

  // Lowered, and the way back fails: said in the log too.
  fake.webview.memory_error.reset();
  window_hidden(std::chrono::seconds(60));
  ASSERT_EQ(fake.shell.timers.size(), 2u);
  fake.shell.timers[1].second();
  EXPECT_TRUE(memory_lowered());
  fake.webview.memory_error = "the control is gone";
  show_main_window();
  // A failed restore still clears memory_lowered and logs a warning of its own.
  EXPECT_FALSE(memory_lowered());
  ASSERT_EQ(fake.logs->records.size(), 2u);
  EXPECT_EQ(fake.logs->records[1].level, log::Level::Warn);
  EXPECT_EQ(fake.logs->records[1].message,
            "память страницы не возвращена к обычной: the control is gone");
}

TEST(DesktopTheme, ColorSchemeOfTheSettingsPortal) {
  // prefers_dark reads the colour-scheme value of the desktop settings portal: 1 means dark and 2
  // means light. 0, any other value and no value give no answer.
  const std::vector<std::pair<std::optional<std::uint32_t>, std::optional<bool>>> cases = {
      {std::nullopt, std::nullopt},  // no portal, or not a number
      {0u, std::nullopt},            // no preference: the theme settings decide
      {1u, true},
      {2u, false},
      {3u, std::nullopt},  // a later value this client does not know
      {0xffffffffu, std::nullopt},
  };
  for (const auto& [scheme, dark] : cases) {
    // A missing value is printed as -1 in the failure message.
    EXPECT_EQ(prefers_dark(scheme), dark) << (scheme ? static_cast<long>(*scheme) : -1L);
  }
}

}  // namespace
}  // namespace velmora::app
