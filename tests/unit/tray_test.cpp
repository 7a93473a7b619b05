/*
 * Tests the tray: its menu entries in the current locale, building and retitling its items, the
 * handling of each menu id and icon event, and the jump list tasks with their queued rebuild. Each
 * test makes a fake::FakePlatform. Its shell, tray, autostart, clipboard, notifier, jump list and
 * log sink record calls and can be told to fail. The first expectation of
 * NineEntriesInTheCurrentLocale shows a fresh one starts in Russian, with autostart off and
 * simplified graphics off. Many tests end by checking that no log line was written, so a silent
 * failure is part of the expected behaviour.
 */
#include "tray/tray.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake/fake_platform.hpp"
#include "tray/desktop_strings.hpp"
#include "tray/jumplist.hpp"
#include "tray/strings.hpp"
#include "webview/lite.hpp"

namespace velmora::tray {
namespace {

using platform::TrayEntry;
using platform::TrayIconEvent;

// One expected menu entry; separators carry an empty id and text and are never checked.
struct Expected {
  TrayEntry::Kind kind;
  std::string id, text;
  bool checked;
};

// The start-at-login item names Windows only in a Windows session.
std::string start_at_login(const char* windows, const char* elsewhere) {
  // kThisDesktop is fixed per build, so this expected caption differs between Windows and other
  // builds.
  return kThisDesktop == DesktopSession::Windows ? windows : elsewhere;
}

void expect_entries(const std::vector<TrayEntry>& got, const std::vector<Expected>& want) {
  // ASSERT stops the helper on a size mismatch before any index goes out of range. Each field
  // failure names the entry's index.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].kind, want[i].kind) << i;
    EXPECT_EQ(got[i].id, want[i].id) << i;
    EXPECT_EQ(got[i].text, want[i].text) << i;
    EXPECT_EQ(got[i].checked, want[i].checked) << i;
  }
}

// Nine entries in order: two items, a separator, two check items whose marks come from the
// arguments, a separator, the support item, a separator and quit.
std::vector<Expected> russian_menu(bool autostart, bool lite) {
  using K = TrayEntry::Kind;
  return {
      {K::Item, "open", "Открыть Velmora", false},
      {K::Item, "copy_link", "Скопировать ссылку на страницу", false},
      {K::Separator, "", "", false},
      {K::Check, "autostart",
       start_at_login("Запускать при входе в Windows", "Запускать при входе в систему"), autostart},
      {K::Check, "lite", "Упрощённая графика", lite},
      {K::Separator, "", "", false},
      {K::Item, "send_log", "Отправить журнал в поддержку", false},
      {K::Separator, "", "", false},
      {K::Item, "quit", "Выход", false},
  };
}

bool brought_forward(const fake::FakeShell& shell) {
  // Only these three calls in exactly this order count; any extra or missing call makes the result
  // false.
  return shell.calls == std::vector<std::string>{"unminimise", "show", "focus"};
}

// ---------------------------------------------------------------- entries ---

TEST(TrayMenu, NineEntriesInTheCurrentLocale) {
  fake::FakePlatform fake;
  expect_entries(tray_menu_entries(), russian_menu(false, false));

  // The locale, the registration and the lite flag all change before the second call, so entries
  // are read fresh on each call.
  store_locale(Locale::En);
  fake.autostart.enabled = true;
  webview::lite_graphics = true;
  using K = TrayEntry::Kind;
  expect_entries(
      tray_menu_entries(),
      {
          {K::Item, "open", "Open Velmora", false},
          {K::Item, "copy_link", "Copy page link", false},
          {K::Separator, "", "", false},
          {K::Check, "autostart", start_at_login("Start with Windows", "Start at login"), true},
          {K::Check, "lite", "Simplified graphics", true},
          {K::Separator, "", "", false},
          {K::Item, "send_log", "Send log to support", false},
          {K::Separator, "", "", false},
          {K::Item, "quit", "Quit", false},
      });
}

TEST(TrayMenu, AutostartUncheckedWhenUnknown) {
  fake::FakePlatform fake;
  fake.autostart.enabled = true;
  // A failing query counts as unchecked even though the fake reports enabled, and it writes no log
  // line.
  fake.autostart.query_error = "registry unreadable";
  expect_entries(tray_menu_entries(), russian_menu(false, false));
  // With no autostart facility at all the entry is still listed, unchecked.
  platform::services().autostart = nullptr;
  expect_entries(tray_menu_entries(), russian_menu(false, false));
  EXPECT_TRUE(fake.logs->records.empty());
}

// ------------------------------------------------------------------ build ---

TEST(TrayBuild, CreatesTheIconWithMenuAndHandlers) {
  fake::FakePlatform fake;
  fake.autostart.enabled = true;
  EXPECT_FALSE(tray_items_built());
  ASSERT_TRUE(build_tray().ok());
  EXPECT_TRUE(tray_items_built());
  ASSERT_TRUE(fake.tray.spec.has_value());
  const auto& spec = *fake.tray.spec;
  EXPECT_EQ(spec.id, "tray");
  EXPECT_EQ(spec.tooltip, "Velmora");
  // A left click does not open the menu; it reaches on_icon, which shows the window.
  EXPECT_FALSE(spec.menu_on_left_click);
  expect_entries(spec.menu, russian_menu(true, false));

  // The handlers are the menu and icon handlers.
  ASSERT_TRUE(spec.on_menu && spec.on_icon);
  fake.open_window("https://velmora.com/feed", false, false);
  // The stored handlers must be the live ones. An icon left click and the "open" menu id each
  // bring the window forward, with the calls cleared in between.
  spec.on_icon(TrayIconEvent{TrayIconEvent::Kind::Click, TrayIconEvent::Button::Left, true});
  EXPECT_TRUE(brought_forward(fake.shell));
  fake.shell.calls.clear();
  spec.on_menu("open");
  EXPECT_TRUE(brought_forward(fake.shell));
}

TEST(TrayBuild, FailureIsReturnedAndNothingIsRecorded) {
  fake::FakePlatform fake;
  // The creation error text is returned as is. A failed build keeps no record, so tray_items_built
  // stays false.
  fake.tray.create_error = "no status notifier host";
  auto status = build_tray();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "no status notifier host");
  EXPECT_FALSE(tray_items_built());
}

TEST(TrayBuild, ForgettingDropsTheRecord) {
  fake::FakePlatform fake;
  ASSERT_TRUE(build_tray().ok());
  // Only the record of built items is dropped; nothing here checks the fake tray for removals.
  forget_tray_items();
  EXPECT_FALSE(tray_items_built());
}

// ------------------------------------------------------------- retitling ---

TEST(TrayRetitle, EachItemOnItsOwnChecksUntouched) {
  fake::FakePlatform fake;
  fake.autostart.enabled = true;
  ASSERT_TRUE(build_tray().ok());
  // Items are updated one by one, so a failing id keeps only its own old text while the rest still
  // change. The failure writes no log line.
  fake.tray.failing_items = {"copy_link"};
  store_locale(Locale::Az);
  retitle_tray_items();
  const std::map<std::string, std::string> want = {
      {"open", "Velmora-u aç"},
      {"copy_link", "Скопировать ссылку на страницу"},  // its update failed
      {"autostart", start_at_login("Windows-a girişdə başlat", "Sistemə girişdə başlat")},
      {"lite", "Sadələşdirilmiş qrafika"},
      {"send_log", "Jurnalı dəstəyə göndər"},
      {"quit", "Çıxış"},
  };
  EXPECT_EQ(fake.tray.texts, want);
  // Retitling sets only the text. The marks keep their values: autostart true from the
  // registration, lite false.
  EXPECT_EQ(fake.tray.checks, (std::map<std::string, bool>{{"autostart", true}, {"lite", false}}));
  EXPECT_TRUE(fake.logs->records.empty());

  fake.tray.failing_items.clear();
  // A later retitle without failures catches up the item that was skipped.
  retitle_tray_items();
  EXPECT_EQ(fake.tray.texts["copy_link"], "Səhifənin linkini kopyala");
}

TEST(TrayRetitle, NothingBeforeTheBuild) {
  fake::FakePlatform fake;
  fake.tray.texts = {{"open", "old"}};
  store_locale(Locale::En);
  // Before build_tray there is no record of items, so retitling leaves the tray's texts alone.
  retitle_tray_items();
  EXPECT_EQ(fake.tray.texts, (std::map<std::string, std::string>{{"open", "old"}}));
}

// ------------------------------------------------------------ menu events ---

TEST(TrayMenuEvent, OpenBringsTheWindowForward) {
  fake::FakePlatform fake;
  fake.open_window("https://velmora.com/feed", false, false);
  fake.shell.minimised = true;
  // The window is unminimised, shown and focused, and ends up visible and not minimised.
  handle_menu_event("open");
  EXPECT_TRUE(brought_forward(fake.shell));
  EXPECT_TRUE(fake.shell.visible);
  EXPECT_FALSE(fake.shell.minimised);
}

TEST(TrayMenuEvent, CopyLinkCopiesThePageAddress) {
  fake::FakePlatform fake;
  fake.open_window("https://velmora.com/tasks/7?x=1", false, false);
  // The full address, query string included, goes to the clipboard.
  handle_menu_event("copy_link");
  EXPECT_EQ(fake.clipboard.text, std::optional<std::string>("https://velmora.com/tasks/7?x=1"));
}

TEST(TrayMenuEvent, QuitWithNothingBusyExits) {
  fake::FakePlatform fake;
  fake.open_window("https://velmora.com/feed");
  // With nothing busy, quit exits at once with code 0.
  handle_menu_event("quit");
  EXPECT_EQ(fake.shell.exit_code, std::optional<int>(0));
}

TEST(TrayMenuEvent, LiteFollowsTheCheckMark) {
  fake::FakePlatform fake;
  ASSERT_TRUE(build_tray().ok());
  // The lite flag follows the item's mark as read back from the tray; the handler does not toggle
  // it.
  fake.tray.checks["lite"] = true;
  handle_menu_event("lite");
  EXPECT_TRUE(webview::lite_graphics.load());
  fake.tray.checks["lite"] = false;
  handle_menu_event("lite");
  EXPECT_FALSE(webview::lite_graphics.load());

  webview::lite_graphics = true;
  // A mark that cannot be read counts as unchecked, so a flag that was on is switched off.
  fake.tray.check_read_fails = true;
  handle_menu_event("lite");
  EXPECT_FALSE(webview::lite_graphics.load());
}

TEST(TrayMenuEvent, AutostartFollowsTheCheckMark) {
  struct Case {
    bool mark;
    bool read_fails;
    bool enabled_after;
    int enables, disables;
  };
  // Each case starts with the registration opposite to the mark, so the handler has to act. In the
  // third case the unread mark counts as unchecked, and disable is called once although nothing
  // was registered.
  const Case cases[] = {
      {true, false, true, 1, 0},
      {false, false, false, 0, 1},
      {true, true, false, 0, 1},  // unreadable mark counts as unchecked
  };
  for (const auto& c : cases) {
    fake::FakePlatform fake;
    fake.autostart.enabled = !c.mark;
    ASSERT_TRUE(build_tray().ok());
    fake.tray.checks["autostart"] = c.mark;
    fake.tray.check_read_fails = c.read_fails;
    handle_menu_event("autostart");
    EXPECT_EQ(fake.autostart.enabled, c.enabled_after);
    EXPECT_EQ(fake.autostart.enables, c.enables);
    EXPECT_EQ(fake.autostart.disables, c.disables);
    // After a successful change the mark stays as the user set it.
    EXPECT_EQ(fake.tray.checks["autostart"], c.mark);
    EXPECT_TRUE(fake.logs->records.empty());
  }
}

TEST(TrayMenuEvent, AutostartFailureIsLoggedAndTheMarkCorrected) {
  struct Case {
    bool registered;
    bool mark;
    std::optional<std::string> query_error;
    bool mark_after;
  };
  // After a failed change the mark is reset to the registration the facility reports. When that
  // query fails too, the mark is cleared.
  const Case cases[] = {
      {false, true, std::nullopt, false},  // could not enable
      {true, false, std::nullopt, true},   // could not disable
      {true, false, "query failed", false},
  };
  for (const auto& c : cases) {
    fake::FakePlatform fake;
    fake.autostart.enabled = c.registered;
    ASSERT_TRUE(build_tray().ok());
    fake.tray.checks["autostart"] = c.mark;
    fake.autostart.enable_error = "access denied";
    fake.autostart.disable_error = "access denied";
    fake.autostart.query_error = c.query_error;
    handle_menu_event("autostart");
    EXPECT_EQ(fake.tray.checks["autostart"], c.mark_after) << c.mark;
    EXPECT_EQ(fake.autostart.enabled, c.registered);
    // Either failure gives exactly one WARN line carrying the facility's error text.
    EXPECT_EQ(fake.logs->lines(),
              std::vector<std::string>{
                  "WARN velmora_desktop: автозапуск не переключился: access denied"});
  }
}

TEST(TrayMenuEvent, AutostartWithoutTheFacility) {
  fake::FakePlatform fake;
  ASSERT_TRUE(build_tray().ok());
  fake.tray.checks["autostart"] = true;
  // The facility is removed after the build: the mark is cleared, and the WARN line says autostart
  // is not available.
  platform::services().autostart = nullptr;
  handle_menu_event("autostart");
  EXPECT_FALSE(fake.tray.checks["autostart"]);
  EXPECT_EQ(fake.logs->lines(),
            std::vector<std::string>{
                "WARN velmora_desktop: автозапуск не переключился: autostart is not available"});
}

TEST(TrayMenuEvent, OtherIdsDoNothing) {
  fake::FakePlatform fake;
  fake.open_window("https://velmora.com/feed", false, false);
  ASSERT_TRUE(build_tray().ok());
  fake.tray.checks["autostart"] = true;
  fake.tray.checks["lite"] = true;
  // Ids match exactly, so case, added spaces and near names do nothing. Neither "tray" nor
  // "separator" is acted on.
  for (const char* id : {"", "Open", "tray", "open ", "QUIT", "separator", "lite2"}) {
    handle_menu_event(id);
  }
  EXPECT_TRUE(fake.shell.calls.empty());
  EXPECT_FALSE(fake.shell.exit_code.has_value());
  EXPECT_FALSE(fake.clipboard.text.has_value());
  EXPECT_EQ(fake.autostart.enables + fake.autostart.disables, 0);
  // The fake's lite mark is true, yet the flag stays false, so the lite handler never ran.
  EXPECT_FALSE(webview::lite_graphics.load());
  EXPECT_TRUE(fake.notifier.shown.empty());
  EXPECT_TRUE(fake.logs->records.empty());
}

// ------------------------------------------------------------ icon events ---

TEST(TrayIconEvents, OnlyALeftClickReleaseShowsTheWindow) {
  using K = TrayIconEvent::Kind;
  using B = TrayIconEvent::Button;
  struct Case {
    TrayIconEvent event;
    bool shows;
  };
  // Only a Click with the Left button and the third field true, which the test name calls the
  // release, shows the window. Every other kind or button leaves the shell alone.
  const Case cases[] = {
      {{K::Click, B::Left, true}, true},        {{K::Click, B::Left, false}, false},
      {{K::Click, B::Right, true}, false},      {{K::Click, B::Middle, true}, false},
      {{K::DoubleClick, B::Left, true}, false}, {{K::Enter, B::Left, true}, false},
      {{K::Move, B::Left, true}, false},        {{K::Leave, B::Left, true}, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    fake::FakePlatform fake;
    fake.open_window("https://velmora.com/feed", false, false);
    fake.shell.minimised = true;
    handle_icon_event(c.event);
    EXPECT_EQ(brought_forward(fake.shell), c.shows) << "case " << i;
    // Besides the exact call list, every other event must make no shell call at all.
    EXPECT_EQ(fake.shell.calls.empty(), !c.shows) << "case " << i;
    ++i;
  }
}

// -------------------------------------------------------------- jump list ---

TEST(JumpTasks, FiveTasksInOrderTitledInTheLocale) {
  using Task = platform::JumpTask;
  const std::vector<Task> ru = {{"Новая задача", "--open=/tasks/new"},
                                {"Чат", "--open=/chat"},
                                {"Календарь", "--open=/calendar"},
                                {"Поиск", "--open=/search"},
                                {"Скопировать ссылку на страницу", "--copy-link"}};
  const std::vector<Task> en = {{"New task", "--open=/tasks/new"},
                                {"Chat", "--open=/chat"},
                                {"Calendar", "--open=/calendar"},
                                {"Search", "--open=/search"},
                                {"Copy page link", "--copy-link"}};
  // Titles follow the given locale, while the arguments are the same in every locale.
  EXPECT_EQ(jump_tasks(Locale::Ru), ru);
  EXPECT_EQ(jump_tasks(Locale::En), en);
  const auto az = jump_tasks(Locale::Az);
  ASSERT_EQ(az.size(), 5u);
  // Azerbaijani titles are checked against the ui_text table that the menu also reads, not against
  // literals.
  EXPECT_EQ(az[1].title, ui_text(Locale::Az, UiText::JumpChat));
  EXPECT_EQ(az[4].title, ui_text(Locale::Az, UiText::CopyLink));
}

TEST(JumpListQueue, RebuildRunsLaterOnTheMainThreadInTheLocaleOfThatMoment) {
  fake::FakePlatform fake;
  queue_jump_list_rebuild();
  // Queuing only posts a job to the shell; nothing is rebuilt until the fake's jobs run.
  EXPECT_EQ(fake.jump_list.rebuilds, 0);
  ASSERT_EQ(fake.shell.jobs.size(), 1u);
  fake.shell.run_jobs();
  // The rebuild passes one identifier and the five tasks in the Russian locale that a fresh
  // FakePlatform starts in.
  EXPECT_EQ(fake.jump_list.identifiers, std::vector<std::string>{"az.velmora.intranet"});
  EXPECT_EQ(fake.jump_list.task_lists,
            std::vector<std::vector<platform::JumpTask>>{jump_tasks(Locale::Ru)});

  // The locale is read when the job runs, not when it is queued.
  queue_jump_list_rebuild();
  // The locale changes after queuing but before the job runs, so English tasks are expected.
  store_locale(Locale::En);
  fake.shell.run_jobs();
  ASSERT_EQ(fake.jump_list.task_lists.size(), 2u);
  EXPECT_EQ(fake.jump_list.task_lists[1], jump_tasks(Locale::En));
  EXPECT_TRUE(fake.logs->records.empty());
}

TEST(JumpListQueue, FailedRebuildIsOneWarnLine) {
  fake::FakePlatform fake;
  fake.jump_list.error = "shell refused the list";
  queue_jump_list_rebuild();
  fake.shell.run_jobs();
  // A refused rebuild is tried once, with no retry, and gives one WARN line with the error.
  EXPECT_EQ(fake.jump_list.rebuilds, 1);
  EXPECT_EQ(fake.logs->lines(),
            std::vector<std::string>{
                "WARN velmora_desktop: меню значка не обновилось: shell refused the list"});
}

TEST(JumpListQueue, MissingFacilitiesAndRefusedPostsAreSilent) {
  fake::FakePlatform fake;
  fake.shell.post_error = "loop ended";
  // When posting fails the job is dropped and no line is logged.
  queue_jump_list_rebuild();
  EXPECT_TRUE(fake.shell.jobs.empty());

  fake.shell.post_error.reset();
  queue_jump_list_rebuild();
  // The job looks up the jump list facility only when it runs, so removing it after queuing makes
  // the job do nothing.
  platform::services().jump_list = nullptr;  // gone by the time the job runs
  fake.shell.run_jobs();
  EXPECT_EQ(fake.jump_list.rebuilds, 0);

  platform::services().shell = nullptr;
  // Without a shell nothing can be posted, and still nothing is logged.
  queue_jump_list_rebuild();
  EXPECT_TRUE(fake.shell.jobs.empty());
  EXPECT_TRUE(fake.logs->records.empty());
}

}  // namespace
}  // namespace velmora::tray
