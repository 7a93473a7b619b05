/*
 * Turns a Win32 error code or HRESULT into the system's message text, or into a message from a
 * loaded module's table, as UTF-8 with trailing break characters cut off; both public functions go
 * through one FormatMessageW call.
 */
#include "platform/win32/system_message.hpp"

#include <windows.h>

#include <string_view>
#include <type_traits>

#include "platform/win32/utf16.hpp"

namespace velmora::win32 {

// The header declares codes as unsigned long to stay free of Windows headers; this holds that type
// equal to DWORD.
static_assert(std::is_same_v<DWORD, unsigned long>);

namespace {

// FormatMessageW's text for `code` with the trailing characters in `trailing`
// removed; empty when there is none.
std::string format_message(DWORD source, HMODULE module, DWORD code, std::wstring_view trailing) {
  wchar_t* buffer = nullptr;
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | source | FORMAT_MESSAGE_IGNORE_INSERTS,
                     module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n > 0 && buffer != nullptr ? std::wstring(buffer, n) : std::wstring();
  // The system allocated the buffer, so it is freed here whether or not any text came back.
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && trailing.find(text.back()) != std::wstring_view::npos) text.pop_back();
  return narrow(text);
}

}  // namespace

std::string system_message(unsigned long code) {
  return format_message(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, L"\r\n .");
}

std::string module_message(void* module, unsigned long code) {
  return format_message(FORMAT_MESSAGE_FROM_HMODULE, static_cast<HMODULE>(module), code, L"\r\n");
}

}  // namespace velmora::win32
