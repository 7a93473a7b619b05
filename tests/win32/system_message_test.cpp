// The system's error messages and the error texts the Win32 backend builds
// from them: each family of callers keeps its own form and fallback.
#include <windows.h>
// Needs windows.h before it:
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/win32/internal.hpp"
#include "platform/win32/shell_common.hpp"
#include "platform/win32/system_message.hpp"
#include "platform/win32/system_text.hpp"

namespace velmora::win32 {
namespace {

// A customer-defined code (bit 29): the system has no message for it.
constexpr DWORD kNoMessage = 0x2000ABCDu;
const HRESULT kFileNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

TEST(SystemMessage, KnownCodesWithoutTrailingPunctuationUnknownEmpty) {
  for (const DWORD code :
       {static_cast<DWORD>(ERROR_FILE_NOT_FOUND), static_cast<DWORD>(ERROR_ACCESS_DENIED),
        static_cast<DWORD>(ERROR_INVALID_PARAMETER)}) {
    SCOPED_TRACE(code);
    const std::string text = system_message(code);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(std::string("\r\n .").find(text.back()), std::string::npos) << text;
  }
  EXPECT_EQ(system_message(kNoMessage), "");
  // No message table in the test program itself.
  EXPECT_EQ(module_message(GetModuleHandleW(nullptr), ERROR_FILE_NOT_FOUND), "");
}

TEST(SystemMessage, EachCallerKeepsItsForm) {
  const std::string file = system_message(static_cast<DWORD>(kFileNotFound));
  ASSERT_FALSE(file.empty());
  struct Case {
    const char* name;
    std::function<std::string()> text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"error_text", [] { return error_text(ERROR_FILE_NOT_FOUND); },
       system_message(ERROR_FILE_NOT_FOUND) + " (0x00000002)"},
      {"error_text with context", [] { return error_text("open", ERROR_FILE_NOT_FOUND); },
       "open: " + system_message(ERROR_FILE_NOT_FOUND) + " (0x00000002)"},
      {"hresult_text", [] { return hresult_text("open", kFileNotFound); },
       "open: " + file + " (0x80070002)"},
      {"backend hresult_error", [] { return hresult_error("open", kFileNotFound).message; },
       "open: " + file + " (0x80070002)"},
      {"shell hresult_error", [] { return shell::hresult_error("open", kFileNotFound).message; },
       "open: HRESULT 0x80070002 (" + file + ")"},
      // Without a system message each form has its own fallback.
      {"error_text, no message", [] { return error_text(kNoMessage); },
       "unknown error (0x2000ABCD)"},
      {"hresult_text, no message",
       [] { return hresult_text("open", static_cast<HRESULT>(kNoMessage)); },
       "open: unknown error (0x2000ABCD)"},
      {"backend hresult_error, no message",
       [] { return hresult_error("open", static_cast<HRESULT>(kNoMessage)).message; },
       "open: error (0x2000ABCD)"},
      {"shell hresult_error, no message",
       [] { return shell::hresult_error("open", static_cast<HRESULT>(kNoMessage)).message; },
       "open: HRESULT 0x2000ABCD"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text(), c.expected) << c.name;
}

}  // namespace
}  // namespace velmora::win32
