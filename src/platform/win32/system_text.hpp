// Text helpers of the Win32 backend: UTF-8 and UTF-16 conversions and the
// readable text of a Win32 error or an HRESULT.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace velmora::win32 {

// UTF-8 to UTF-16 and back; ill-formed input becomes U+FFFD. (Also declared
// in internal.hpp.)
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

// "<system message> (0x0000000N)" for a Win32 error code.
std::string error_text(DWORD code);
// "<context>: <system message> (0x...)".
std::string error_text(std::string_view context, DWORD code);
// Same for an HRESULT.
std::string hresult_text(std::string_view context, HRESULT hr);

}  // namespace velmora::win32

namespace velmora::win32 {

// The native handle of this process's main window (the top-level window
// titled with the product name), or null when it does not exist yet.
HWND find_main_window();

}  // namespace velmora::win32
