// The clipboard writer of the Win32 backend, with its owner window chosen by
// the caller.
#pragma once

#include <windows.h>

#include <string>

#include "platform/result.hpp"

namespace velmora::win32 {

// Puts the text on the clipboard as CF_UNICODETEXT, owned by `owner` (may be
// null). A busy clipboard is tried 5 times, 25 ms apart.
Status write_clipboard_text(const std::string& text, HWND owner);

}  // namespace velmora::win32
