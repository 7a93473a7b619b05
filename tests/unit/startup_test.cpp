#include "app/startup.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <tuple>
#include <vector>

#include "app/lifecycle.hpp"
#include "app/window_state.hpp"
#include "fake/fake_platform.hpp"
#include "store/prefs.hpp"
#include "tray/strings.hpp"
#include "webview/config.hpp"
#include "webview/lite.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

TEST(MarkedUserAgent, AppendsTheMarkerOnce) {
  struct Case {
    std::string current, expected;
  };
  const Case cases[] = {
      {"Mozilla/5.0 Safari/605.1.15", "Mozilla/5.0 Safari/605.1.15 VelmoraDesktop/0.2.4"},
      {"Mozilla/5.0 VelmoraDesktop/0.1.0", "Mozilla/5.0 VelmoraDesktop/0.1.0"},
      {"VelmoraDesktop/0.1.0\u3000 ", "VelmoraDesktop/0.1.0\u3000 "},  // unchanged, not trimmed
      {"Mozilla/5.0 xVelmoraDesktop/1", "Mozilla/5.0 xVelmoraDesktop/1 VelmoraDesktop/0.2.4"},
      {"Mozilla/5.0 VelmoraDesktop", "Mozilla/5.0 VelmoraDesktop VelmoraDesktop/0.2.4"},
      {"Mozilla/5.0   \t", "Mozilla/5.0 VelmoraDesktop/0.2.4"},
      {"Mozilla/5.0\u2003", "Mozilla/5.0 VelmoraDesktop/0.2.4"},
      {"", " VelmoraDesktop/0.2.4"},
      {"a\u00A0VelmoraDesktop/9", "a\u00A0VelmoraDesktop/9"},  // NBSP separates tokens
  };
  for (const auto& c : cases) {
    EXPECT_EQ(webview::marked_user_agent(c.current, "0.2.4"), c.expected) << c.current;
  }
}

TEST(StartupChoices, LiteGraphicsAndTheme) {
  using app::decide_lite_graphics;
  EXPECT_TRUE(decide_lite_graphics("on", false));
  EXPECT_FALSE(decide_lite_graphics("off", true));
  EXPECT_TRUE(decide_lite_graphics("ON", true));  // not "on": the desktop decides
  EXPECT_FALSE(decide_lite_graphics("ON", false));
  EXPECT_TRUE(decide_lite_graphics(std::nullopt, true));
  EXPECT_FALSE(decide_lite_graphics(std::nullopt, std::nullopt));

  EXPECT_EQ(app::theme_from_pref("dark"), app::ThemeChoice::Dark);
  EXPECT_EQ(app::theme_from_pref("light"), app::ThemeChoice::Light);
  EXPECT_EQ(app::theme_from_pref("Dark"), app::ThemeChoice::System);
  EXPECT_EQ(app::theme_from_pref(std::nullopt), app::ThemeChoice::System);
}

TEST(CreateMainWindow, DescribesTheWindowAndMarksTheWebview) {
  fake::FakePlatform fake;
  webview::lite_graphics = true;
  // The first load starts once the webview is marked and every handler is
  // attached: its request already carries the mark.
  std::string ua_at_first_load;
  bool handlers_at_first_load = false;
  fake.shell.on_first_load = [&] {
    ua_at_first_load = fake.webview.ua;
    handlers_at_first_load = fake.webview.password_enabled && fake.webview.nav_completed &&
                             fake.webview.permission && fake.webview.download_starting;
  };
  auto start = app::start_address("/chat");
  ASSERT_TRUE(webview::create_main_window(start, /*hidden=*/true, app::ThemeChoice::Dark));
  EXPECT_EQ(fake.shell.calls, (std::vector<std::string>{"create", "first-load"}));
  EXPECT_TRUE(ua_at_first_load.ends_with(" VelmoraDesktop/0.2.4")) << ua_at_first_load;
  EXPECT_TRUE(handlers_at_first_load);

  ASSERT_TRUE(fake.shell.spec);
  const auto& spec = *fake.shell.spec;
  EXPECT_EQ(spec.label, "main");
  EXPECT_EQ(spec.start_address, "https://velmora.com/chat");
  EXPECT_EQ(spec.title, "Velmora");
  EXPECT_EQ(spec.theme, platform::Theme::Dark);
  EXPECT_EQ(std::tie(spec.width, spec.height, spec.min_width, spec.min_height),
            std::make_tuple(1280, 820, 420, 560));
  EXPECT_FALSE(spec.visible);
  EXPECT_TRUE(spec.centred);
  EXPECT_NE(spec.document_start_script.find("var on=saved&&saved.indexOf(run+\":\")===0?"
                                            "saved.slice(-1)===\"1\":true;"),
            std::string::npos);

  EXPECT_TRUE(fake.webview.ua.ends_with(" VelmoraDesktop/0.2.4"));
  EXPECT_TRUE(fake.webview.password_enabled);
  EXPECT_TRUE(fake.webview.nav_completed);
  EXPECT_TRUE(fake.webview.permission);
  EXPECT_TRUE(fake.webview.download_starting);
  EXPECT_TRUE(fake.logs->records.empty()) << testing::PrintToString(fake.logs->lines());

  // Every page load clears the busy flag.
  app::page_busy = true;
  spec.on_load_started();
  EXPECT_FALSE(app::page_busy);
}

TEST(CreateMainWindow, LaterStepsFailIndependently) {
  fake::FakePlatform fake;
  fake.webview.ua_error = "ua refused";
  fake.webview.password_error = "no password store";
  fake.webview.nav_completed_error = "no events";
  ASSERT_TRUE(webview::create_main_window(app::start_address(std::nullopt), false,
                                          app::ThemeChoice::System));
  EXPECT_EQ(fake.logs->lines(),
            (std::vector<std::string>{
                "WARN velmora_desktop: знак приложения в user-agent не поставлен: ua refused",
                "WARN velmora_desktop: сохранение паролей не включилось: no password store",
                "WARN velmora_desktop::offline: экран «нет связи» не подключён: no events"}));
  EXPECT_TRUE(fake.webview.permission);
  EXPECT_TRUE(fake.webview.download_starting);
}

TEST(CreateMainWindow, WindowFailureIsReturned) {
  fake::FakePlatform fake;
  fake.shell.create_error = "no display";
  auto created = webview::create_main_window(app::start_address(std::nullopt), false,
                                             app::ThemeChoice::System);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "no display");
  EXPECT_FALSE(fake.webview.nav_completed);
  EXPECT_TRUE(fake.shell.calls.empty());  // nothing to load
}

TEST(RunSetup, FreshProfileSelectsRussianAndEnablesAutostartOnce) {
  fake::FakePlatform fake;
  auto start = app::start_address(std::nullopt);
  ASSERT_TRUE(app::run_setup(start, false, /*transparency_off=*/true));
  EXPECT_EQ(tray::current_locale(), tray::Locale::Ru);
  EXPECT_TRUE(webview::lite_graphics);
  EXPECT_EQ(fake.autostart.enables, 1);
  auto dir = *fake.paths.config_dir();
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "autostart-default"));
  EXPECT_EQ(fake.shell.spec->theme, platform::Theme::System);
  EXPECT_TRUE(fake.shell.spec->visible);
  EXPECT_TRUE(fake.tray.exists());
  EXPECT_EQ(fake.shell.jobs.size(), 1u);  // the jump-list rebuild

  // A later start never enables autostart again, even after the user turned it off.
  fake.autostart.enabled = false;
  fake.shell.window_exists = false;
  fake.tray.spec.reset();
  ASSERT_TRUE(app::run_setup(start, false, true));
  EXPECT_EQ(fake.autostart.enables, 1);
  EXPECT_FALSE(fake.autostart.enabled);
}

TEST(RunSetup, RestoresSavedChoices) {
  fake::FakePlatform fake;
  store::write_pref("locale", "en-GB");
  store::write_pref("lite-graphics", "off");
  store::write_pref("theme", "light");
  fake.autostart.enable_error = "read-only autostart folder";
  ASSERT_TRUE(app::run_setup(app::start_address(std::nullopt), true, /*transparency_off=*/true));
  EXPECT_EQ(tray::current_locale(), tray::Locale::En);
  EXPECT_FALSE(webview::lite_graphics);
  EXPECT_EQ(fake.shell.spec->theme, platform::Theme::Light);
  EXPECT_FALSE(fake.shell.spec->visible);
  EXPECT_EQ(fake.logs->lines(),
            std::vector<std::string>{
                "WARN velmora_desktop: автозапуск не включился: read-only autostart folder"});
}

TEST(RunSetup, WindowOrTrayFailureAbortsStart) {
  {
    fake::FakePlatform fake;
    fake.shell.create_error = "no display";
    EXPECT_FALSE(app::run_setup(app::start_address(std::nullopt), false, std::nullopt));
    EXPECT_FALSE(fake.tray.exists());
  }
  {
    fake::FakePlatform fake;
    fake.tray.create_error = "no tray";
    auto setup = app::run_setup(app::start_address(std::nullopt), false, std::nullopt);
    ASSERT_FALSE(setup);
    EXPECT_EQ(setup.error(), "no tray");
    EXPECT_TRUE(fake.shell.jobs.empty());
  }
}

auto all_fields(const app::WindowState& s) {
  return std::make_tuple(s.width, s.height, s.x, s.y, s.prev_x, s.prev_y, s.maximized, s.visible,
                         s.decorated, s.fullscreen);
}

// The state file as the window-state facility writes it, every field named.
constexpr const char* kGoldenStateFile =
    R"({"main":{"width":900,"height":700,"x":40,"y":50,"prev_x":10,"prev_y":20,)"
    R"("maximized":true,"visible":false,"decorated":true,"fullscreen":false}})";

TEST(WindowState, WritesAndReadsTheFacilitysFormat) {
  fake::FakePlatform fake;
  auto file = fake.paths.root / "nested" / ".window-state.json";
  const app::WindowState main{900, 700, 40, 50, 10, 20, true, false, true, false};
  ASSERT_TRUE(app::save_window_states(file, {{"main", main}}));
  std::ifstream in(file);
  const std::string written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(nlohmann::json::parse(written), nlohmann::json::parse(kGoldenStateFile));

  // Read from a file written elsewhere, in another field order, with another label.
  std::ofstream(file, std::ios::trunc)
      << R"({"other":{"fullscreen":true,"decorated":false,"visible":true,"maximized":false,)"
         R"("prev_y":-3,"prev_x":-4,"y":-20,"x":1700,"height":560,"width":420}})";
  auto loaded = app::load_window_states(file);
  ASSERT_EQ(loaded.size(), 1u);
  ASSERT_EQ(loaded.count("other"), 1u);
  EXPECT_EQ(all_fields(loaded["other"]),
            std::make_tuple(420, 560, 1700, -20, -4, -3, false, true, false, true));
}

TEST(WindowState, IgnoresBadFiles) {
  fake::FakePlatform fake;
  auto file = fake.paths.root / "nested" / ".window-state.json";
  fs::create_directories(file.parent_path());

  for (const char* content : {"", "{", "[1,2]", "{\"main\":{\"width\":\"wide\"}}",
                              "{\"main\":{\"width\":0,\"height\":1}}", "\xff\xfe"}) {
    std::ofstream(file, std::ios::trunc) << content;
    EXPECT_TRUE(app::load_window_states(file).empty()) << content;
  }
  EXPECT_TRUE(app::load_window_states(fake.paths.root / "missing.json").empty());
}

TEST(WindowState, FitToWorkAreasKeepsTheWindowReachable) {
  using app::WorkArea;
  // The primary monitor first; a second one to its right, with a panel on top.
  const std::vector<WorkArea> two = {{0, 0, 1600, 1000}, {1600, 32, 1280, 992}};
  // Where the display cannot place windows (Wayland), only the size is fitted
  // and the position stays as stored for the next session that can.
  constexpr bool kPlaced = true, kSizeOnly = false;
  struct Case {
    const char* what;
    bool placeable;
    std::vector<WorkArea> areas;
    app::WindowState in;
    std::tuple<int, int, int, int> out;  // x, y, width, height
  };
  const std::vector<Case> cases = {
      {"inside: unchanged", kPlaced, two, {900, 700, 120, 90}, {120, 90, 900, 700}},
      {"on the second monitor: unchanged",
       kPlaced,
       two,
       {800, 600, 1700, 100},
       {1700, 100, 800, 600}},
      {"huge: the work area", kPlaced, two, {20000, 15000, 5, 5}, {0, 0, 1600, 1000}},
      {"off-screen far right: the primary",
       kPlaced,
       two,
       {900, 700, 9000, 50},
       {700, 50, 900, 700}},
      {"off-screen above and left", kPlaced, two, {900, 700, -5000, -5000}, {0, 0, 900, 700}},
      {"half over the right edge of the second",
       kPlaced,
       two,
       {800, 600, 2600, 500},
       {2080, 424, 800, 600}},
      {"under the second monitor's panel", kPlaced, two, {800, 600, 1700, 0}, {1700, 32, 800, 600}},
      {"straddling: the monitor it is mostly on",
       kPlaced,
       two,
       {800, 600, 1500, 100},
       {1600, 100, 800, 600}},
      {"a monitor that is gone: the primary",
       kPlaced,
       {{0, 0, 1024, 768}},
       {1280, 820, 1700, 100},
       {0, 0, 1024, 768}},
      {"no monitors known: unchanged",
       kPlaced,
       {},
       {900, 700, -5000, 99999},
       {-5000, 99999, 900, 700}},
      {"size only, fits: unchanged", kSizeOnly, two, {900, 700, 1700, 100}, {1700, 100, 900, 700}},
      {"size only, off-screen position stays as stored",
       kSizeOnly,
       two,
       {900, 700, 9000, -50},
       {9000, -50, 900, 700}},
      {"size only, too large: the first area's size",
       kSizeOnly,
       two,
       {2400, 1400, 1700, 40},
       {1700, 40, 1600, 1000}},
      {"size only, an empty area is passed over",
       kSizeOnly,
       {{0, 0, 0, 0}, {0, 0, 1024, 768}},
       {1280, 820, 5, 5},
       {5, 5, 1024, 768}},
      {"size only, no monitors known: unchanged",
       kSizeOnly,
       {},
       {900, 700, -5, 9},
       {-5, 9, 900, 700}},
  };
  for (const Case& c : cases) {
    const app::WindowState fitted = app::fit_to_work_areas(c.in, c.areas, c.placeable);
    EXPECT_EQ(std::make_tuple(fitted.x, fitted.y, fitted.width, fitted.height), c.out) << c.what;
  }
}

TEST(WindowState, MergesWhatTheDisplayTells) {
  // Stored by an X11 session: 1000x700 at (1700,100), before that at (40,30).
  app::WindowState stored;
  stored.width = 1000;
  stored.height = 700;
  stored.x = 1700;
  stored.y = 100;
  stored.prev_x = 40;
  stored.prev_y = 30;
  using Pos = std::optional<app::WindowPosition>;
  struct Case {
    const char* what;
    app::ObservedWindow seen;
    // width, height, x, y, prev_x, prev_y, maximized, fullscreen
    std::tuple<int, int, int, int, int, int, bool, bool> out;
  };
  const std::vector<Case> cases = {
      {"X11, moved and resized",
       {false, false, true, 900, 600, Pos({{5, 6}})},
       {900, 600, 5, 6, 1700, 100, false, false}},
      {"X11, resized in place: the previous position stays",
       {false, false, true, 900, 600, Pos({{1700, 100}})},
       {900, 600, 1700, 100, 40, 30, false, false}},
      {"Wayland, resized: the X11 position stays",
       {false, false, true, 900, 600, std::nullopt},
       {900, 600, 1700, 100, 40, 30, false, false}},
      {"Wayland, maximised: size and position stay",
       {true, false, true, 1600, 1000, std::nullopt},
       {1000, 700, 1700, 100, 40, 30, true, false}},
      {"X11, full screen: only the flag",
       {false, true, true, 1600, 1000, Pos({{0, 0}})},
       {1000, 700, 1700, 100, 40, 30, false, true}},
      {"not mapped (hidden): only the flags",
       {false, false, false, 1, 1, Pos({{0, 0}})},
       {1000, 700, 1700, 100, 40, 30, false, false}},
      {"no size yet: nothing but the flags",
       {false, false, true, 0, 0, Pos({{3, 3}})},
       {1000, 700, 1700, 100, 40, 30, false, false}},
  };
  for (const Case& c : cases) {
    const app::WindowState m = app::merge_observed(stored, c.seen);
    EXPECT_EQ(
        std::make_tuple(m.width, m.height, m.x, m.y, m.prev_x, m.prev_y, m.maximized, m.fullscreen),
        c.out)
        << c.what;
    EXPECT_EQ(app::gives_normal_size(c.seen), std::get<0>(c.out) != 1000) << c.what;
  }
}

}  // namespace
}  // namespace velmora
