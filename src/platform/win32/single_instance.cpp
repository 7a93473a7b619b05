// Single instance: a named mutex marks the running client; a second launch
// finds the running client's hand-over window by class and title and sends it
// its launch with WM_COPYDATA, then ends. The hand-over window never shows and
// never takes focus.
//
// Any process of the desktop session may send WM_COPYDATA to the window, so
// the window procedure reads only messages carrying the hand-over tag and at
// most kMaxHandOverBytes; what a launch can do is bounded by the handler
// (portal addresses only).
#include "platform/win32/single_instance.hpp"

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "app/single_instance.hpp"
#include "platform/win32/backend.hpp"
#include "platform/win32/internal.hpp"
#include "platform/win32/system_text.hpp"
#include "velmora/config.hpp"

namespace velmora::win32 {
namespace {

constexpr std::string_view kWindowClassSuffix = "-sic";

struct Instance {
  bool checked = false;
  std::string check_error;  // why the check could not be made
  HANDLE mutex = nullptr;
  HWND window = nullptr;
  HandOverReceiver receiver;
};

Instance& instance() {
  static Instance state;  // lives as long as the process, with the mutex
  return state;
}

LRESULT CALLBACK hand_over_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_COPYDATA) {
    const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
    if (data == nullptr || data->dwData != app::kHandOverTag) return TRUE;
    if (data->cbData > kMaxHandOverBytes || (data->cbData > 0 && data->lpData == nullptr)) {
      return TRUE;
    }
    // The sender waits only for the copy: what the launch does (COM calls
    // among it) runs after the reply, outside the sender's call.
    std::string bytes(static_cast<const char*>(data->lpData), data->cbData);
    ReplyMessage(TRUE);
    auto deliver = [bytes = std::move(bytes)] {
      if (instance().receiver) instance().receiver(app::kHandOverTag, bytes);
    };
    // A launch that arrives while the window's page is still being made waits for it.
    if (!wait_for_page(deliver)) deliver();
    return TRUE;
  }
  if (message == WM_DESTROY) {
    instance().window = nullptr;
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// The working directory, empty when it cannot be read or is not valid UTF-16.
std::string working_directory() {
  const DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return {};
  std::wstring buffer(n, L'\0');
  const DWORD written = GetCurrentDirectoryW(n, buffer.data());
  if (written == 0 || written >= n) return {};
  buffer.resize(written);
  return narrow_strict(buffer).value_or(std::string());
}

[[noreturn]] void hand_over_and_end(HWND window, const std::vector<std::string>& args) {
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  if (process != 0) AllowSetForegroundWindow(process);
  // A launch that asks the client to quit waits for it to end. The handle is
  // taken before the message, so the id cannot name another process by then.
  HANDLE running = nullptr;
  if (app::asks_to_quit(args) && process != 0) {
    running = OpenProcess(SYNCHRONIZE, FALSE, process);
  }
  std::string payload = app::launch_payload(working_directory(), args);
  COPYDATASTRUCT data{};
  data.dwData = app::kHandOverTag;
  data.cbData = static_cast<DWORD>(payload.size());
  data.lpData = payload.data();
  SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
  if (running != nullptr) {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(app::kQuitWait);
    WaitForSingleObject(running, static_cast<DWORD>(wait.count()));
    CloseHandle(running);
  }
  std::exit(0);
}

}  // namespace

Status check_single_instance(const std::string& identifier, const std::vector<std::string>& args) {
  Instance& state = instance();
  state.checked = true;
  const std::wstring mutex_name = widen(identifier + std::string(app::kInstanceLockSuffix));
  HANDLE mutex = CreateMutexW(nullptr, TRUE, mutex_name.c_str());
  const DWORD created = GetLastError();
  if (mutex == nullptr) {
    state.check_error = error_text("CreateMutexW", created);
    return fail(state.check_error);
  }
  if (created == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    const std::wstring class_name = widen(identifier + std::string(kWindowClassSuffix));
    const std::wstring title = widen(identifier + std::string(app::kHandOverChannelSuffix));
    if (HWND window = FindWindowW(class_name.c_str(), title.c_str())) {
      hand_over_and_end(window, args);
    }
    // The running client is still starting or already ending: this process
    // carries on as a client of its own, without a hand-over window.
    return Status::success();
  }
  state.mutex = mutex;
  return Status::success();
}

Status setup_single_instance(const std::string& identifier, const std::vector<std::string>& args,
                             HandOverReceiver receiver) {
  Instance& state = instance();
  if (!state.checked) {
    if (Status checked = check_single_instance(identifier, args); !checked) return checked;
  } else if (!state.check_error.empty()) {
    return fail(state.check_error);
  }
  if (state.mutex == nullptr) return Status::success();

  state.receiver = std::move(receiver);
  const std::wstring class_name = widen(identifier + std::string(kWindowClassSuffix));
  const std::wstring title = widen(identifier + std::string(app::kHandOverChannelSuffix));
  const HINSTANCE module = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = hand_over_procedure;
  window_class.hInstance = module;
  window_class.lpszClassName = class_name.c_str();
  if (RegisterClassExW(&window_class) == 0) {
    return fail(error_text("RegisterClassExW", GetLastError()));
  }
  state.window = CreateWindowExW(
      WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TRANSPARENT, class_name.c_str(),
      title.c_str(), WS_POPUP | WS_VISIBLE, 0, 0, 0, 0, nullptr, nullptr, module, nullptr);
  if (state.window == nullptr) return fail(error_text("CreateWindowExW", GetLastError()));
  return Status::success();
}

Status check_single_instance(const std::vector<std::string>& args) {
  return check_single_instance(std::string(config::kIdentifier), args);
}

Status setup_single_instance(const std::vector<std::string>& args) {
  return setup_single_instance(std::string(config::kIdentifier), args, &app::receive_hand_over);
}

}  // namespace velmora::win32
