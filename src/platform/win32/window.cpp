// The process set-up, the window `main`, the job window that carries work to
// the main thread, and the message loop.
#include <windows.h>
// The headers below build on windows.h.
#include <dwmapi.h>
#include <fmt/format.h>
#include <objbase.h>
#include <shobjidl.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/log.hpp"
#include "platform/win32/backend.hpp"
#include "platform/win32/com.hpp"
#include "platform/win32/internal.hpp"
#include "platform/win32/system_message.hpp"
#include "velmora/config.hpp"

namespace velmora::win32 {

// ------------------------------------------------------------- helpers

Error hresult_error(std::string_view what, HRESULT hr) {
  // Runs the process's Win32 side on one main thread, with all state held in the single
  // BackendState from state(). init_process enters COM and records the main thread. job_window
  // makes a message-only window through which post_job, post_job_after and exit bring work and the
  // loop's end onto that thread. create_main_frame builds the window main, and main_proc turns its
  // messages into window events, geometry, theme and overlay updates. Jobs that arrive while the
  // webview is being created are held and run in order first. Geometry is loaded by
  // setup_window_state and written by save_window_state.
  std::string text = system_message(static_cast<DWORD>(hr));
  // An HRESULT with no system text still reads as a sentence; the code is printed unsigned, so hr
  // -2147024891 shows as 0x80070005.
  if (text.empty()) text = "error";
  return fail(fmt::format("{}: {} (0x{:08X})", what, text, static_cast<unsigned long>(hr)));
}

Error last_error(std::string_view what) {
  // Must be the first call after the failing API, before anything else can overwrite GetLastError;
  // HRESULT_FROM_WIN32 turns code 5 into 0x80070005.
  return hresult_error(what, HRESULT_FROM_WIN32(GetLastError()));
}

void report_handler_exception(std::string_view what) noexcept {
  // Formatting or logging may throw; any exception is swallowed so the report never escapes the
  // noexcept.
  try {
    log::write(log::Level::Error, log::kTarget,
               fmt::format("обработчик события прерван исключением: {}", what));
  } catch (...) {
  }
}

BackendState& state() {
  // One instance for the process, created on first use and shared by every file of the backend.
  static BackendState instance;
  return instance;
}

// ------------------------------------------------------------- process

Status init_process() {
  // Recorded first, so that exit can tell calls made on the main thread from calls made elsewhere.
  state().main_thread = GetCurrentThreadId();
  // COM is entered as a single-threaded apartment on the thread that runs the loop; S_FALSE
  // (already started) passes, as FAILED treats it as success.
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (FAILED(hr)) return hresult_error("COM could not be started", hr);
  // Toasts, the taskbar button and the jump list belong together under the
  // identifier; a failure is of no consequence.
  (void)SetCurrentProcessExplicitAppUserModelID(widen(config::kIdentifier).c_str());
  // The manifest declares per-monitor awareness; this covers a missing one.
  if (!SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) {
    (void)SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE);
  }
  return {};
}

// ---------------------------------------------------------- job window

namespace {

// A job whose turn has come (none: only the held ones).
void run_job(std::unique_ptr<std::function<void()>> job) {
  auto& s = state();
  // While creating_webview is set, every job, timed ones included, waits; a null job is just
  // dropped.
  if (s.creating_webview) {
    // Held until the webview exists, then run before any later job.
    if (job) s.held_jobs.push_back(std::move(job));
    return;
  }
  // The list is moved out and cleared first, so a job that queues or holds more work never changes
  // the list being walked; with A and B held and C arriving, the order is A, B, C.
  auto held = std::move(s.held_jobs);
  s.held_jobs.clear();
  for (auto& earlier : held) {
    // An empty std::function is skipped rather than called.
    if (*earlier) (*earlier)();
  }
  if (job && *job) (*job)();
}

LRESULT CALLBACK job_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto& s = state();
  switch (message) {
    case kRunJob:
      // lparam is the heap function from post_job; the unique_ptr takes it over, so it is freed
      // after running, or later if it is held.
      run_job(
          std::unique_ptr<std::function<void()>>(reinterpret_cast<std::function<void()>*>(lparam)));
      return 0;
    case WM_TIMER: {
      // Each timer runs its job once.
      KillTimer(hwnd, wparam);
      auto it = s.timed_jobs.find(wparam);
      // A timer whose job is already gone is ignored.
      if (it == s.timed_jobs.end()) return 0;
      auto job = std::move(it->second);
      s.timed_jobs.erase(it);
      run_job(std::move(job));
      return 0;
    }
    case kRunNow:
      (*reinterpret_cast<std::function<void()>*>(lparam))();
      return 0;
    case kEndLoop:
      // Saved before loop_ended is set, while the window still exists.
      save_window_state();
      s.exit_code = static_cast<int>(wparam);
      // Setting loop_ended stops run_main_loop after this dispatch, even before WM_QUIT is read.
      s.loop_ended = true;
      PostQuitMessage(static_cast<int>(wparam));
      return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

constexpr const wchar_t* kJobClass = L"VelmoraJobs";
constexpr const wchar_t* kMainClass = L"VelmoraMainWindow";

}  // namespace

HWND job_window() {
  auto& s = state();
  if (s.jobs) return s.jobs;
  // If init_process has not run yet, the thread that creates the job window becomes the main
  // thread.
  if (s.main_thread == 0) s.main_thread = GetCurrentThreadId();
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = job_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kJobClass;
  // The return value is not checked; the window is created only once per process, since s.jobs is
  // cached above.
  RegisterClassExW(&wc);
  // HWND_MESSAGE makes a message-only window: never shown, and it receives no broadcasts.
  s.jobs = CreateWindowExW(0, kJobClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance,
                           nullptr);
  return s.jobs;
}

Status post_job(std::function<void()> job) {
  HWND jobs = state().jobs;
  if (!jobs) return fail("the main thread's job window does not exist");
  // A message carries only a pointer, so the job is moved to the heap; job_proc takes ownership of
  // it.
  auto* holder = new std::function<void()>(std::move(job));
  if (!PostMessageW(jobs, kRunJob, 0, reinterpret_cast<LPARAM>(holder))) {
    // A message that was never queued will never be received, so the job is freed here.
    delete holder;
    return last_error("the job could not be queued");
  }
  return {};
}

Status post_job_after(std::chrono::milliseconds delay, std::function<void()> job) {
  auto& s = state();
  if (!s.jobs) return fail("the main thread's job window does not exist");
  // SetTimer waits at most USER_TIMER_MAXIMUM (about 24.8 days) and raises
  // anything below USER_TIMER_MINIMUM to it.
  const auto wait = static_cast<UINT>(
      std::clamp<std::chrono::milliseconds::rep>(delay.count(), 0, USER_TIMER_MAXIMUM));
  // The counter gives each pending timer its own id on the job window.
  const UINT_PTR id = ++s.last_timer;
  if (!SetTimer(s.jobs, id, wait, nullptr)) return last_error("the timer could not be set");
  // Stored after SetTimer, which is enough because WM_TIMER is dispatched only from this thread's
  // loop, after this returns.
  s.timed_jobs.emplace(id, std::make_unique<std::function<void()>>(std::move(job)));
  return {};
}

// ---------------------------------------------------------- the window

namespace {

Error no_window() { return fail("the window main does not exist"); }

UINT dpi_of(HWND hwnd) {
  UINT dpi = hwnd ? GetDpiForWindow(hwnd) : 0;
  // GetDpiForWindow gives 0 for an invalid window; that case and a null window fall back to 96.
  return dpi ? dpi : USER_DEFAULT_SCREEN_DPI;
}

// MulDiv rounds to the nearest value: 800 logical pixels give 1200 at 144 dpi and 1000 at 120.
int scaled(int logical, UINT dpi) { return MulDiv(logical, static_cast<int>(dpi), 96); }

// The monitors' work areas, the primary monitor's first.
std::vector<app::WorkArea> work_areas() {
  std::vector<app::WorkArea> areas;
  EnumDisplayMonitors(
      nullptr, nullptr,
      [](HMONITOR monitor, HDC, LPRECT, LPARAM data) -> BOOL {
        auto* out = reinterpret_cast<std::vector<app::WorkArea>*>(data);
        MONITORINFO info{};
        info.cbSize = sizeof info;
        // A monitor whose information cannot be read is skipped, and enumeration goes on.
        if (!GetMonitorInfoW(monitor, &info)) return TRUE;
        app::WorkArea area{info.rcWork.left, info.rcWork.top, info.rcWork.right - info.rcWork.left,
                           info.rcWork.bottom - info.rcWork.top};
        if (info.dwFlags & MONITORINFOF_PRIMARY) {
          // The primary monitor's area is put first, so front() is always the primary work area
          // when it could be read.
          out->insert(out->begin(), area);
        } else {
          out->push_back(area);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&areas));
  return areas;
}

// Whether Windows' apps follow the dark theme (AppsUseLightTheme is 0).
bool system_prefers_dark() {
  // Starts at 1 (light), so a missing key or failed read means the light theme.
  DWORD value = 1;
  DWORD size = sizeof value;
  LSTATUS rc = RegGetValueW(HKEY_CURRENT_USER,
                            L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                            L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &value, &size);
  return rc == ERROR_SUCCESS && value == 0;
}

// DWMWA_USE_IMMERSIVE_DARK_MODE (Windows 10 20H1 and later).
constexpr DWORD kImmersiveDarkMode = 20;

Status apply_theme(HWND hwnd, platform::Theme theme) {
  // Light, and System while Windows uses the light theme, give FALSE, which turns dark mode off
  // again.
  BOOL dark =
      theme == platform::Theme::Dark || (theme == platform::Theme::System && system_prefers_dark());
  HRESULT hr = DwmSetWindowAttribute(hwnd, kImmersiveDarkMode, &dark, sizeof dark);
  if (FAILED(hr)) return hresult_error("the window's dark mode could not be set", hr);
  return {};
}

void remember_geometry(HWND hwnd) {
  auto& s = state();
  // A window started hidden and never shown has no geometry of the user's:
  // what was remembered (maximised, the size) stays as it was.
  if (!s.shown_once) return;
  auto& ws = s.window_states[s.spec.label];
  WINDOWPLACEMENT placement{};
  placement.length = sizeof placement;
  if (!GetWindowPlacement(hwnd, &placement)) return;
  // Either source is enough to count the window as maximised.
  ws.maximized = placement.showCmd == SW_SHOWMAXIMIZED || IsZoomed(hwnd);
  ws.fullscreen = false;
  // A hidden, minimised or maximised window keeps the last normal size and position, so restoring
  // returns to them.
  if (!IsWindowVisible(hwnd) || IsIconic(hwnd) || ws.maximized) return;
  RECT r{};
  if (!GetWindowRect(hwnd, &r)) return;
  ws.width = r.right - r.left;
  ws.height = r.bottom - r.top;
  // prev_x and prev_y change only on a real move: moving from 100,100 to 300,120 leaves prev at
  // 100,100.
  if (r.left != ws.x || r.top != ws.y) {
    ws.prev_x = ws.x;
    ws.prev_y = ws.y;
    ws.x = r.left;
    ws.y = r.top;
  }
  // Only from here on may save_window_state write the file.
  s.geometry_known = true;
}

void send_window_event(platform::WindowEvent event) {
  auto& s = state();
  if (s.window_event_handler) s.window_event_handler(s.spec.label, event);
}

// Declared ahead because overlay uses it.
HICON icon_from_image(const platform::Image& image);

// The taskbar overlay of `main` (no badge removes it), remembered so that a
// new taskbar button gets it again.
Status overlay(const std::optional<platform::Image>& badge, std::uint32_t count) {
  auto& s = state();
  HWND w = s.window;
  if (!w) return no_window();
  // Remembered before anything can fail, so a later TaskbarButtonCreated tries again even after a
  // failed call.
  s.overlay_set = true;
  s.overlay_badge = badge;
  s.overlay_count = count;
  HICON icon = nullptr;
  if (badge) {
    icon = icon_from_image(*badge);
    if (!icon) return fail("the badge image could not be made into an icon");
  }
  // The description is the count as text, e.g. 3 gives L"3"; without a badge both icon and text
  // are null.
  std::wstring description = badge ? std::to_wstring(count) : std::wstring();
  const wchar_t* text = badge ? description.c_str() : nullptr;
  HRESULT hr = S_OK;
  // When set_overlay_icon is provided it takes the place of the taskbar COM object.
  if (s.set_overlay_icon) {
    hr = s.set_overlay_icon(w, icon, text);
  } else {
    ITaskbarList3* taskbar = nullptr;
    hr = CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3,
                          reinterpret_cast<void**>(&taskbar));
    if (SUCCEEDED(hr)) {
      hr = taskbar->HrInit();
      if (FAILED(hr)) taskbar->Release();
    }
    if (FAILED(hr)) {
      if (icon) DestroyIcon(icon);
      return hresult_error("ITaskbarList3 is not available", hr);
    }
    hr = taskbar->SetOverlayIcon(w, icon, text);
    taskbar->Release();
  }
  // The icon is destroyed on every path once the call has returned.
  if (icon) DestroyIcon(icon);
  if (FAILED(hr)) return hresult_error("ITaskbarList3::SetOverlayIcon failed", hr);
  return {};
}

// Sent when the window's taskbar button is made, also again after Explorer restarts.
UINT taskbar_button_created() {
  // Registered once and then reused; every process asking for this name gets the same value.
  static const UINT message = RegisterWindowMessageW(L"TaskbarButtonCreated");
  return message;
}

LRESULT CALLBACK main_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto& s = state();
  // RegisterWindowMessageW gives 0 on failure; the check keeps WM_NULL from being taken for it.
  if (message != 0 && message == taskbar_button_created()) {
    // A new button has no overlay: the last one asked for goes on it again.
    if (s.overlay_set) (void)overlay(s.overlay_badge, s.overlay_count);
    return 0;
  }
  switch (message) {
    case WM_CLOSE:
      // The window is never destroyed by the user; the lifecycle decides.
      send_window_event(platform::WindowEvent::CloseRequested);
      // Returning without DefWindowProcW keeps the window from being destroyed.
      return 0;
    case WM_ACTIVATE:
      send_window_event(LOWORD(wparam) == WA_INACTIVE ? platform::WindowEvent::FocusLost
                                                      : platform::WindowEvent::FocusGained);
      // break lets DefWindowProcW still do the usual activation.
      break;
    case WM_SIZE:
      // The webview is resized first, so it follows the new client area before the geometry is
      // recorded.
      resize_webview();
      remember_geometry(hwnd);
      return 0;
    case WM_MOVE:
      remember_geometry(hwnd);
      break;
    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      UINT dpi = dpi_of(hwnd);
      // The logical minimum is scaled, then the frame is added: a min_width of 400 at 144 dpi
      // gives a 600-pixel client area plus the borders.
      RECT r{0, 0, scaled(s.spec.min_width, dpi), scaled(s.spec.min_height, dpi)};
      AdjustWindowRectExForDpi(&r, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
      info->ptMinTrackSize.x = r.right - r.left;
      info->ptMinTrackSize.y = r.bottom - r.top;
      return 0;
    }
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      // The rectangle Windows suggests for the new DPI is applied as given.
      SetWindowPos(hwnd, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SETTINGCHANGE:
      // Only a window that follows the system reacts, and only to the ImmersiveColorSet change.
      if (s.theme == platform::Theme::System && lparam &&
          std::wcscmp(reinterpret_cast<const wchar_t*>(lparam), L"ImmersiveColorSet") == 0) {
        (void)apply_theme(hwnd, s.theme);
      }
      break;
    case WM_SETFOCUS:
      // Keyboard focus goes on to the webview inside the frame.
      focus_webview();
      break;
    // A session ending (sign-out, shutdown) counts as leaving: the geometry is
    // kept, as when the loop ends. Windows may end the process without a
    // further message, so it is written as soon as the session asks.
    case WM_QUERYENDSESSION:
      save_window_state();
      // TRUE agrees to end the session.
      return TRUE;
    case WM_ENDSESSION:
      // A zero wparam means the session is not ending after all, so nothing is written.
      if (wparam) save_window_state();
      return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// A 32-bit icon from a straight-alpha RGBA image.
HICON icon_from_image(const platform::Image& image) {
  // Empty images and short buffers give no icon; a 16x16 image needs 1024 bytes.
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() < static_cast<std::size_t>(image.width) * image.height * 4) {
    return nullptr;
  }
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = image.width;
  header.bV5Height = -image.height;  // top-down rows
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  // With these masks each pixel is one 32-bit value, stored in memory as blue, green, red, alpha.
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP colour = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                    &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (!colour || !bits) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  // Red and blue swap places: RGBA in, BGRA out.
  for (std::size_t i = 0; i < static_cast<std::size_t>(image.width) * image.height; ++i) {
    out[i * 4 + 0] = image.rgba[i * 4 + 2];
    out[i * 4 + 1] = image.rgba[i * 4 + 1];
    out[i * 4 + 2] = image.rgba[i * 4 + 0];
    out[i * 4 + 3] = image.rgba[i * 4 + 3];
  }
  HBITMAP mask = CreateBitmap(image.width, image.height, 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = colour;
  info.hbmMask = mask;
  // CreateIconIndirect copies the bitmaps, so both are deleted right after.
  HICON icon = CreateIconIndirect(&info);
  DeleteObject(colour);
  if (mask) DeleteObject(mask);
  return icon;
}

class Win32Shell final : public platform::Shell {
 public:
  // Makes the job window on the thread that constructs the shell.
  Win32Shell() { job_window(); }

  Status create_main_window(const platform::MainWindowSpec& spec) override {
    return on_main([&]() -> Status { return create(spec); });
  }
  bool has_main_window() override {
    return on_main([] { return state().window != nullptr; });
  }

  Status show() override {
    return with_window([](HWND w) {
      auto& s = state();
      bool maximise = false;
      // Only the first showing restores a remembered maximised state; later calls show the window
      // as it stands.
      if (!s.shown_once) {
        auto it = s.window_states.find(s.spec.label);
        maximise = it != s.window_states.end() && it->second.maximized;
      }
      s.shown_once = true;
      ShowWindow(w, maximise ? SW_SHOWMAXIMIZED : SW_SHOW);
    });
  }
  Status hide() override {
    return with_window([](HWND w) { ShowWindow(w, SW_HIDE); });
  }
  Status minimise() override {
    return with_window([](HWND w) { ShowWindow(w, SW_MINIMIZE); });
  }
  Status unminimise() override {
    return with_window([](HWND w) {
      // Restores only a minimised window, so a maximised one stays maximised.
      if (IsIconic(w)) ShowWindow(w, SW_RESTORE);
    });
  }
  Status focus() override {
    return on_main([]() -> Status {
      HWND w = state().window;
      if (!w) return no_window();
      if (IsIconic(w)) ShowWindow(w, SW_RESTORE);
      // Windows may refuse to bring the window forward; then it at least gets keyboard focus.
      if (!SetForegroundWindow(w)) SetFocus(w);
      return {};
    });
  }

  Result<bool> is_visible() override {
    return query([](HWND w) -> bool { return IsWindowVisible(w); });
  }
  Result<bool> is_focused() override {
    return query([](HWND w) -> bool { return GetForegroundWindow() == w; });
  }
  Result<bool> is_minimised() override {
    return query([](HWND w) -> bool { return IsIconic(w); });
  }

  Status set_theme(platform::Theme theme) override {
    return on_main([&]() -> Status {
      auto& s = state();
      // Kept before the window check, so a window or webview made later starts in this theme.
      s.theme = theme;
      if (!s.window) return no_window();
      Status applied = apply_theme(s.window, theme);
      if (!applied)
        log::warn(log::kTarget, fmt::format("тема окна не применена: {}", applied.error()));
      // Without the control yet, its start applies the theme kept above.
      if (!s.view) return applied;
      Status page = apply_page_theme(theme);
      if (!page)
        log::warn(log::kTarget, fmt::format("тема страницы не применена: {}", page.error()));
      // A window failure is reported first; otherwise the page's result is returned.
      return applied ? page : applied;
    });
  }

  Status set_overlay(const std::optional<platform::Image>& badge, std::uint32_t count) override {
    return on_main([&]() -> Status {
      Status done = overlay(badge, count);
      if (!done)
        log::warn(log::kTarget,
                  fmt::format("значок на панели задач не обновлён: {}", done.error()));
      return done;
    });
  }

  Result<std::string> current_address() override {
    return on_main([]() -> Result<std::string> {
      auto& s = state();
      if (!s.view) return no_window();
      // committed_address stays empty until the first content has loaded.
      if (s.committed_address.empty()) return fail("the webview has no address");
      return s.committed_address;
    });
  }

  Status navigate(const std::string& address) override { return navigate_main(address); }
  Status evaluate_script(const std::string& script) override { return evaluate_main(script); }

  void set_command_handler(platform::CommandHandler handler) override {
    state().command_handler = std::move(handler);
  }
  void set_window_event_handler(
      std::function<void(const std::string&, platform::WindowEvent)> handler) override {
    state().window_event_handler = std::move(handler);
  }

  // Always a later iteration of the loop, also when called on the main thread.
  Status post(std::function<void()> job) override { return post_job(std::move(job)); }
  // The timer belongs to the main thread's job window, so it is set there.
  Status post_after(std::chrono::milliseconds delay, std::function<void()> job) override {
    return on_main([&]() -> Status { return post_job_after(delay, std::move(job)); });
  }

  void exit(int code) override {
    HWND jobs = state().jobs;
    if (!jobs) return;
    if (GetCurrentThreadId() == state().main_thread) {
      // On the main thread the loop's end is handled at once; from another thread it is queued.
      SendMessageW(jobs, kEndLoop, static_cast<WPARAM>(code), 0);
    } else {
      PostMessageW(jobs, kEndLoop, static_cast<WPARAM>(code), 0);
    }
  }

 private:
  template <class F>
  static Status with_window(F f) {
    // Every window call runs on the main thread and fails with no_window when there is no window.
    return on_main([&]() -> Status {
      if (!state().window) return no_window();
      f(state().window);
      return {};
    });
  }
  template <class F>
  static Result<bool> query(F f) {
    return on_main([&]() -> Result<bool> {
      if (!state().window) return no_window();
      return f(state().window);
    });
  }

  static Status create(const platform::MainWindowSpec& spec) {
    auto& s = state();
    if (s.window) return fail("the window main already exists");
    Status webview = create_webview(spec, [&spec]() -> Result<HWND> {
      // The frame is built inside create_webview, which receives the frame's handle from this
      // function.
      if (Status frame = create_main_frame(spec); !frame) return Error{frame.error()};
      return state().window;
    });
    if (!webview) {
      // After a failed setup any frame already made is destroyed, so a later create can start
      // again.
      if (s.window) DestroyWindow(s.window);
      s.window = nullptr;
      return webview;
    }
    // A visible window is shown from the loop, once the setup has gone
    // through: a start that stops in the setup never flashes a window.
    if (spec.visible) {
      (void)post_job([] {
        // The window may be gone by the time the loop reaches this job.
        if (!state().window) return;
        auto it = state().window_states.find(state().spec.label);
        bool maximise = it != state().window_states.end() && it->second.maximized;
        state().shown_once = true;
        ShowWindow(state().window, maximise ? SW_SHOWMAXIMIZED : SW_SHOW);
      });
    }
    return {};
  }
};

}  // namespace

Status create_main_frame(const platform::MainWindowSpec& spec) {
  auto& s = state();
  if (s.window) return fail("the window main already exists");
  // The spec is stored before the window exists, since main_proc reads it from the first messages.
  s.spec = spec;
  s.theme = spec.theme;
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = main_proc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = kMainClass;
  // The icon resource of the executable (app.rc), when there is one.
  wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
  wc.hIconSm = wc.hIcon;
  // An existing class is accepted, so the frame can be made again after it was destroyed.
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return last_error("the window class could not be registered");
  }

  // The size and position: remembered ones fitted to today's monitors, else
  // the given inner size centred on the primary work area.
  int x = CW_USEDEFAULT, y = CW_USEDEFAULT, width = CW_USEDEFAULT, height = CW_USEDEFAULT;
  auto remembered = s.window_states.find(spec.label);
  auto areas = work_areas();
  if (remembered != s.window_states.end()) {
    // The fitted geometry replaces the remembered one, so a later save starts from it.
    remembered->second = app::fit_to_work_areas(remembered->second, areas);
    const auto& ws = remembered->second;
    x = ws.x;
    y = ws.y;
    width = ws.width;
    height = ws.height;
    s.geometry_known = true;
  } else {
    // No window exists yet, so the system DPI scales the default size.
    UINT dpi = GetDpiForSystem();
    RECT r{0, 0, scaled(spec.width, dpi), scaled(spec.height, dpi)};
    AdjustWindowRectExForDpi(&r, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
    width = r.right - r.left;
    height = r.bottom - r.top;
    if (spec.centred && !areas.empty()) {
      const auto& a = areas.front();
      // A 1920x1040 work area at 0,0 and a 1216-pixel outer width give x = 352.
      x = a.x + (a.width - width) / 2;
      y = a.y + (a.height - height) / 2;
    }
    // An entry is made for the label, but geometry_known stays false until the geometry is first
    // recorded.
    auto& ws = s.window_states[spec.label];
    ws.width = width;
    ws.height = height;
    ws.x = x;
    ws.y = y;
  }
  HWND hwnd = CreateWindowExW(0, kMainClass, widen(spec.title).c_str(), WS_OVERLAPPEDWINDOW, x, y,
                              width, height, nullptr, nullptr, instance, nullptr);
  if (!hwnd) return last_error("the main window could not be created");
  s.window = hwnd;
  (void)apply_theme(hwnd, spec.theme);
  return {};
}

void save_window_state() {
  auto& s = state();
  // Nothing is written without a file, a window, or geometry known from the user or the saved
  // file.
  if (s.state_file.empty() || !s.window || !s.geometry_known) return;
  remember_geometry(s.window);
  auto& ws = s.window_states[s.spec.label];
  ws.visible = IsWindowVisible(s.window);
  ws.decorated = true;
  app::save_window_states(s.state_file, s.window_states);
}

void setup_window_state(const std::filesystem::path& config_dir) {
  state().state_file = config_dir / app::kWindowStateFile;
  state().window_states = app::load_window_states(state().state_file);
}

int run_main_loop() {
  auto& s = state();
  s.loop_ended = false;
  MSG msg{};
  while (!s.loop_ended) {
    // GetMessageW gives 0 for WM_QUIT and -1 on error; either one ends the loop.
    BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0 || got == -1) break;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // The code set by kEndLoop, which exit passes on.
  return s.exit_code;
}

std::unique_ptr<platform::Shell> make_shell() { return std::make_unique<Win32Shell>(); }

}  // namespace velmora::win32
