/*
 * Formats Win32 errors and HRESULTs as readable text on top of system_message, falling back to
 * "unknown error" when the system has no message, and finds this process's main window by its
 * product-name title.
 */
#include "platform/win32/system_text.hpp"

#include <fmt/format.h>

#include "platform/win32/system_message.hpp"

namespace velmora::win32 {

namespace {

std::string message_or_unknown(DWORD code) {
  std::string text = system_message(code);
  return text.empty() ? std::string("unknown error") : text;
}

}  // namespace

std::string error_text(DWORD code) {
  // The code is always printed as eight upper-case hex digits after the message, so code 5 ends in
  // "(0x00000005)".
  return fmt::format("{} (0x{:08X})", message_or_unknown(code), static_cast<unsigned>(code));
}

std::string error_text(std::string_view context, DWORD code) {
  return fmt::format("{}: {}", context, error_text(code));
}

std::string hresult_text(std::string_view context, HRESULT hr) {
  // The HRESULT is looked up by the same 32 bits as a DWORD.
  return fmt::format("{}: {} (0x{:08X})", context, message_or_unknown(static_cast<DWORD>(hr)),
                     static_cast<unsigned>(hr));
}

}  // namespace velmora::win32

#include "velmora/config.hpp"

namespace velmora::win32 {

HWND find_main_window() {
  struct Search {
    DWORD process;
    std::wstring title;
    HWND found;
  } search{GetCurrentProcessId(), widen(config::kProductName), nullptr};
  // The callback returns FALSE to stop at the first window of this process whose whole title
  // matches; search.found stays null otherwise.
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner != s->process) return TRUE;
        wchar_t title[64] = {};
        const int n = GetWindowTextW(window, title, 64);
        if (n > 0 && s->title == std::wstring_view(title, static_cast<std::size_t>(n))) {
          s->found = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

}  // namespace velmora::win32
