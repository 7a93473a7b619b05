// Shared state of the Win32 backend's window, webview and notifier. Only the
// backend's own .cpp files include this header.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app/window_state.hpp"
#include "platform/seams.hpp"
#include "platform/win32/utf16.hpp"
#include "webview/recovery.hpp"

struct ICoreWebView2Controller;
struct ICoreWebView2;

namespace velmora::win32 {

// Messages of the job window (a message-only window of the main thread).
inline constexpr UINT kRunJob = WM_APP + 1;   // lParam: heap std::function<void()>
inline constexpr UINT kRunNow = WM_APP + 2;   // lParam: std::function<void()> of the sender
inline constexpr UINT kEndLoop = WM_APP + 3;  // wParam: exit code

struct BackendState {
  DWORD main_thread = 0;
  HWND jobs = nullptr;
  HWND window = nullptr;
  platform::MainWindowSpec spec;
  platform::CommandHandler command_handler;
  std::function<void(const std::string&, platform::WindowEvent)> window_event_handler;
  platform::Theme theme = platform::Theme::System;

  // The webview of `main` (webview_*.cpp).
  ICoreWebView2Controller* controller = nullptr;
  ICoreWebView2* view = nullptr;
  std::string committed_address;
  // NavigateToString was called and its data: navigation has not started yet.
  bool string_navigation_pending = false;
  std::function<void(const platform::NavigationCompleted&)> navigation_completed;
  std::function<platform::PermissionDecision(const platform::PermissionRequest&)> permission;
  std::function<void(std::shared_ptr<platform::Download>)> download_starting;
  // Settings the features made, made again on a control created anew.
  std::optional<std::string> user_agent;
  bool password_autosave = false;
  bool memory_low = false;
  // When the page was last loaded again after a process of the control failed.
  webview::RecoveryState recovery;
  // The first page has been asked for; until then handed-over launches wait.
  bool page_started = false;
  std::vector<std::function<void()>> waiting_for_page;
  // While the webview is being created, jobs wait instead of running inside
  // the creation's own message pumping.
  bool creating_webview = false;
  std::vector<std::unique_ptr<std::function<void()>>> held_jobs;
  // Jobs waiting for their time, by the id of their timer on the job window.
  std::map<UINT_PTR, std::unique_ptr<std::function<void()>>> timed_jobs;
  UINT_PTR last_timer = 0;

  // The taskbar overlay last asked for (set again when the taskbar button is
  // made anew), and the call that sets it: ITaskbarList3::SetOverlayIcon
  // when empty (a recording stand-in in the tests).
  bool overlay_set = false;
  std::optional<platform::Image> overlay_badge;
  std::uint32_t overlay_count = 0;
  std::function<HRESULT(HWND window, HICON icon, const wchar_t* description)> set_overlay_icon;

  std::atomic<int> exit_code{0};
  bool loop_ended = false;

  // Remembered geometry of `main`, written at exit.
  std::filesystem::path state_file;
  std::map<std::string, app::WindowState> window_states;
  bool geometry_known = false;
  bool shown_once = false;
};

BackendState& state();

// "what: system message (0x80070002)"
Error hresult_error(std::string_view what, HRESULT hr);
Error last_error(std::string_view what);

// The job window of the main thread, created on first use (window.cpp).
HWND job_window();
// Queues a job to a later iteration of the main thread's loop.
Status post_job(std::function<void()> job);
// Runs a job on the main thread once `delay` has passed (a timer of the job
// window); main thread only.
Status post_job_after(std::chrono::milliseconds delay, std::function<void()> job);

// Runs `f` on the main thread and returns its result; directly when already
// there, else through a message the main thread answers.
template <class F>
auto on_main(F&& f) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  auto& s = state();
  if (s.main_thread == 0 || GetCurrentThreadId() == s.main_thread || !s.jobs) return f();
  if constexpr (std::is_void_v<R>) {
    std::function<void()> call = [&] { f(); };
    SendMessageW(s.jobs, kRunNow, 0, reinterpret_cast<LPARAM>(&call));
  } else {
    std::optional<R> result;
    std::function<void()> call = [&] { result.emplace(f()); };
    SendMessageW(s.jobs, kRunNow, 0, reinterpret_cast<LPARAM>(&call));
    if (!result) {
      if constexpr (std::is_constructible_v<R, Error>) {
        return R(fail("the main thread did not answer"));
      } else {
        return R{};
      }
    }
    return std::move(*result);
  }
}

// The webview inside the main window (webview_control.cpp): created synchronously,
// pumping messages until the control exists or has failed.
// `make_parent` makes the window once the WebView2 environment exists.
Status create_webview(const platform::MainWindowSpec& spec,
                      const std::function<Result<HWND>()>& make_parent);
void resize_webview();
// Holds `job` until the first page has been asked for, when the webview is
// being made or has not started its page yet; false (nothing held) otherwise.
bool wait_for_page(std::function<void()> job);
// The page's preferred colour scheme for the theme (system: the control's own).
Status apply_page_theme(platform::Theme theme);
void focus_webview();
// The window `main` without its webview (window.cpp); create_main_window
// adds the webview.
Status create_main_frame(const platform::MainWindowSpec& spec);
Status navigate_main(const std::string& address);
Status evaluate_main(const std::string& script);
// Writes the remembered geometry (window.cpp).
void save_window_state();

}  // namespace velmora::win32
