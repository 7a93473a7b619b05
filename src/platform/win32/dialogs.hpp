// Questions in a system message box, each on a thread of its own.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "platform/result.hpp"

namespace velmora::win32 {

// Style of a Yes/No question: Yes and No, warning icon, No preselected,
// brought to the foreground (0x10134).
inline constexpr UINT kQuestionStyle = MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2 | MB_SETFOREGROUND;

// Shows one message box on a new thread and hands its result to `answered`
// on that thread. While a box of this facility is open, a second one is
// refused.
Status show_message_box(HWND owner, const std::string& caption, const std::string& text, UINT style,
                        std::function<void(int result)> answered);

}  // namespace velmora::win32
