// Text helpers of the Win32 backend: the readable text of a Win32 error or an
// HRESULT (and, through utf16.hpp, the UTF-8 and UTF-16 conversions).
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/win32/utf16.hpp"

namespace velmora::win32 {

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
