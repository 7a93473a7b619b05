// The Win32 shell without its webview: jobs run on a later loop iteration of
// the main thread (timed ones once their time has come), exit ends the loop
// with its code, and the window's theme and taskbar overlay either take
// effect or fail with a logged message.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "common/log_capture.hpp"
#include "message_pump.hpp"
#include "platform/log.hpp"
#include "platform/win32/backend.hpp"
#include "platform/win32/internal.hpp"

namespace {

using namespace velmora;

using velmora::win32::test::pump_until;

platform::Shell& shell() {
  static auto instance = [] {
    (void)win32::init_process();
    return win32::make_shell();
  }();
  return *instance;
}

TEST(Win32Shell, PostRunsOnALaterIterationInOrder) {
  std::vector<int> ran;
  ASSERT_TRUE(shell().post([&] { ran.push_back(1); }).ok());
  ASSERT_TRUE(shell().post([&] { ran.push_back(2); }).ok());
  // Never inline, also on the main thread itself.
  EXPECT_TRUE(ran.empty());
  ASSERT_TRUE(pump_until([&] { return ran.size() == 2; }));
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(Win32Shell, PostFromAnotherThreadRunsOnTheMainThread) {
  const DWORD main_thread = GetCurrentThreadId();
  std::atomic<DWORD> ran_on{0};
  std::thread poster(
      [&] { ASSERT_TRUE(shell().post([&] { ran_on = GetCurrentThreadId(); }).ok()); });
  poster.join();
  ASSERT_TRUE(pump_until([&] { return ran_on != 0; }));
  EXPECT_EQ(ran_on.load(), main_thread);
}

TEST(Win32Shell, JobsWaitWhileTheWebviewIsCreatedAndKeepTheirOrder) {
  // While the control is being created its messages are pumped inside the
  // setup; jobs posted before must not run in the middle of it.
  std::vector<int> ran;
  auto& s = win32::state();
  s.creating_webview = true;
  ASSERT_TRUE(shell().post([&] { ran.push_back(1); }).ok());
  ASSERT_TRUE(shell().post([&] { ran.push_back(2); }).ok());
  bool drained = false;
  ASSERT_TRUE(shell().post([&] { drained = true; }).ok());
  // Nothing ran although the messages were dispatched.
  ASSERT_TRUE(pump_until([&] { return s.held_jobs.size() == 3; }));
  EXPECT_TRUE(ran.empty());
  EXPECT_FALSE(drained);
  s.creating_webview = false;
  ASSERT_TRUE(shell().post([&] { ran.push_back(3); }).ok());
  ASSERT_TRUE(pump_until([&] { return ran.size() == 3; }));
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(drained);
}

TEST(Win32Shell, PostAfterRunsOnceItsTimeHasComeInTheOrderOfTheirTimes) {
  using namespace std::chrono;
  using Clock = steady_clock;
  auto& s = win32::state();
  std::vector<std::pair<int, Clock::duration>> ran;
  const auto start = Clock::now();
  ASSERT_TRUE(shell().post_after(400ms, [&] { ran.emplace_back(2, Clock::now() - start); }).ok());
  const UINT_PTR longer = s.last_timer;
  ASSERT_TRUE(shell().post_after(100ms, [&] { ran.emplace_back(1, Clock::now() - start); }).ok());
  // Never inline; an ordinary job posted after them runs first.
  EXPECT_TRUE(ran.empty());
  ASSERT_TRUE(shell().post([&] { ran.emplace_back(0, Clock::now() - start); }).ok());
  ASSERT_TRUE(pump_until([&] { return ran.size() == 3; }));
  ASSERT_EQ(ran[0].first, 0);
  ASSERT_EQ(ran[1].first, 1);
  ASSERT_EQ(ran[2].first, 2);
  // Not before its time (the system's timer may round by a tick).
  EXPECT_GE(ran[1].second, 80ms);
  EXPECT_GE(ran[2].second, 380ms);
  // Each ran once and its timer is gone.
  EXPECT_TRUE(s.timed_jobs.empty());
  EXPECT_FALSE(KillTimer(s.jobs, longer));
}

TEST(Win32Shell, PostAfterFromAnotherThreadRunsOnTheMainThread) {
  const DWORD main_thread = GetCurrentThreadId();
  std::atomic<DWORD> ran_on{0};
  std::thread poster([&] {
    ASSERT_TRUE(
        shell()
            .post_after(std::chrono::milliseconds(20), [&] { ran_on = GetCurrentThreadId(); })
            .ok());
  });
  // The timer is set on the main thread, which answers while the poster waits.
  ASSERT_TRUE(pump_until([&] { return ran_on != 0; }));
  poster.join();
  EXPECT_EQ(ran_on.load(), main_thread);
}

TEST(Win32Shell, ATimedJobWaitsWhileTheWebviewIsCreated) {
  auto& s = win32::state();
  std::vector<int> ran;
  s.creating_webview = true;
  ASSERT_TRUE(shell().post([&] { ran.push_back(1); }).ok());
  ASSERT_TRUE(shell().post_after(std::chrono::milliseconds(10), [&] { ran.push_back(2); }).ok());
  ASSERT_TRUE(pump_until([&] { return s.held_jobs.size() == 2; }));
  EXPECT_TRUE(ran.empty());
  s.creating_webview = false;
  ASSERT_TRUE(shell().post([&] { ran.push_back(3); }).ok());
  ASSERT_TRUE(pump_until([&] { return ran.size() == 3; }));
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(Win32Shell, WindowCallsWithoutTheWindowAreErrors) {
  EXPECT_FALSE(shell().has_main_window());
  for (auto status :
       {shell().show(), shell().hide(), shell().focus(), shell().set_theme(platform::Theme::Dark),
        shell().set_overlay(std::nullopt, 0), shell().navigate("https://x.test/")}) {
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().find("does not exist"), std::string::npos) << status.error();
  }
  auto visible = shell().is_visible();
  EXPECT_FALSE(visible.ok());
}

TEST(Win32Shell, ExitEndsTheLoopWithItsCode) {
  // Asked from another thread while the loop runs, as the tray or the
  // updater would.
  ASSERT_TRUE(shell().post([] { std::thread([] { shell().exit(7); }).detach(); }).ok());
  EXPECT_EQ(win32::run_main_loop(), 7);
}

// Needs a desktop (run under xvfb-run by the ctest entry win32.shell_window).
TEST(Win32ShellWindow, ThemeAndOverlaySucceedOrLogTheirFailure) {
  platform::MainWindowSpec spec;
  spec.title = "Velmora test";
  spec.visible = false;
  Status created = win32::create_main_frame(spec);
  if (!created) GTEST_SKIP() << "no desktop to create a window on: " << created.error();
  ASSERT_TRUE(shell().has_main_window());

  auto sink = std::make_shared<test::LogCapture>();
  log::set_sink(sink);
  platform::Image badge{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0)};
  for (std::size_t i = 0; i < badge.rgba.size(); i += 4) {
    badge.rgba[i] = 220;      // red
    badge.rgba[i + 3] = 255;  // opaque
  }
  struct Case {
    const char* name;
    std::function<Status()> call;
  };
  const Case cases[] = {
      {"dark theme", [] { return shell().set_theme(platform::Theme::Dark); }},
      {"light theme", [] { return shell().set_theme(platform::Theme::Light); }},
      {"system theme", [] { return shell().set_theme(platform::Theme::System); }},
      {"overlay", [&] { return shell().set_overlay(badge, 3); }},
      {"overlay removed", [] { return shell().set_overlay(std::nullopt, 0); }},
  };
  for (const auto& c : cases) {
    std::size_t before = sink->messages().size();
    Status status = c.call();
    auto lines = sink->messages();
    std::printf("%s: %s\n", c.name, status.ok() ? "ok" : status.error().c_str());
    if (status.ok()) {
      EXPECT_EQ(lines.size(), before) << c.name;
      continue;
    }
    // A failure names the failing call with its HRESULT and is logged.
    EXPECT_NE(status.error().find("(0x"), std::string::npos) << c.name << ": " << status.error();
    ASSERT_EQ(lines.size(), before + 1) << c.name;
    EXPECT_NE(lines.back().find(status.error()), std::string::npos) << c.name;
  }
  // A badge image of the wrong size is refused, never read past its end.
  platform::Image broken{32, 32, std::vector<std::uint8_t>(16, 0)};
  Status refused = shell().set_overlay(broken, 1);
  EXPECT_FALSE(refused.ok());
  log::set_sink(nullptr);

  EXPECT_FALSE(*shell().is_visible());
  ASSERT_TRUE(shell().show().ok());
  EXPECT_TRUE(*shell().is_visible());
  ASSERT_TRUE(shell().hide().ok());
  EXPECT_FALSE(*shell().is_visible());
}

// Needs a desktop, like the case above. The overlay goes through a recording
// stand-in of ITaskbarList3::SetOverlayIcon; the taskbar's TaskbarButtonCreated
// (a new button, as after Explorer restarts) puts the last one on again.
TEST(Win32ShellWindow, ANewTaskbarButtonGetsTheOverlayAgain) {
  if (!shell().has_main_window()) {
    platform::MainWindowSpec spec;
    spec.title = "Velmora test";
    spec.visible = false;
    Status created = win32::create_main_frame(spec);
    if (!created) GTEST_SKIP() << "no desktop to create a window on: " << created.error();
  }
  HWND window = win32::state().window;
  ASSERT_NE(window, nullptr);
  struct Call {
    HWND window;
    bool icon;
    std::wstring description;
    std::uint32_t pixel = 0;  // the icon's top-left colour pixel at 16,16, 0xAARRGGBB
  };
  std::vector<Call> calls;
  win32::state().set_overlay_icon = [&](HWND w, HICON icon, const wchar_t* description) {
    Call call{w, icon != nullptr, description ? description : L"<none>"};
    ICONINFO info{};
    if (icon && GetIconInfo(icon, &info)) {
      BITMAPINFO bmi{};
      bmi.bmiHeader.biSize = sizeof bmi.bmiHeader;
      bmi.bmiHeader.biWidth = 32;
      bmi.bmiHeader.biHeight = -32;
      bmi.bmiHeader.biPlanes = 1;
      bmi.bmiHeader.biBitCount = 32;
      bmi.bmiHeader.biCompression = BI_RGB;
      std::vector<std::uint32_t> pixels(32 * 32, 0);
      HDC dc = GetDC(nullptr);
      if (GetDIBits(dc, info.hbmColor, 0, 32, pixels.data(), &bmi, DIB_RGB_COLORS) == 32) {
        call.pixel = pixels[16 * 32 + 16];
      }
      ReleaseDC(nullptr, dc);
      if (info.hbmColor) DeleteObject(info.hbmColor);
      if (info.hbmMask) DeleteObject(info.hbmMask);
    }
    calls.push_back(call);
    return S_OK;
  };
  platform::Image badge{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0)};
  for (std::size_t i = 0; i < badge.rgba.size(); i += 4) {
    badge.rgba[i] = 217;  // red
    badge.rgba[i + 1] = 45;
    badge.rgba[i + 2] = 32;
    badge.rgba[i + 3] = 255;
  }
  const UINT button_created = RegisterWindowMessageW(L"TaskbarButtonCreated");
  ASSERT_NE(button_created, 0u);

  ASSERT_TRUE(shell().set_overlay(badge, 3).ok());
  SendMessageW(window, button_created, 0, 0);
  ASSERT_TRUE(shell().set_overlay(std::nullopt, 0).ok());
  SendMessageW(window, button_created, 0, 0);
  win32::state().set_overlay_icon = nullptr;

  ASSERT_EQ(calls.size(), 4u);
  for (std::size_t i : {0u, 1u}) {
    EXPECT_EQ(calls[i].window, window) << i;
    EXPECT_TRUE(calls[i].icon) << i;
    EXPECT_EQ(calls[i].description, L"3") << i;
    EXPECT_EQ(calls[i].pixel, 0xFFD92D20u) << i;  // the badge's colour, opaque
  }
  for (std::size_t i : {2u, 3u}) {
    EXPECT_EQ(calls[i].window, window) << i;
    EXPECT_FALSE(calls[i].icon) << i;
    EXPECT_EQ(calls[i].description, L"<none>") << i;
  }
}

}  // namespace
