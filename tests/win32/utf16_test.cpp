// The UTF-8 <-> UTF-16 conversions every Windows file uses: well-formed text
// both ways (including characters outside the BMP), ill-formed input as
// U+FFFD in the lenient forms and as no result in the strict ones, and empty
// or null input.
#include "platform/win32/utf16.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora::win32 {
namespace {

struct WellFormed {
  const char* name;
  std::string utf8;
  std::wstring utf16;
};

TEST(Utf16, WellFormedTextConvertsBothWays) {
  const WellFormed cases[] = {
      {"empty", "", L""},
      {"ascii", "Velmora 1.0", L"Velmora 1.0"},
      {"latin",
       "Gr\xC3\xBC\xC3\x9F"
       "e",
       L"Gr\u00FC\u00DFe"},
      {"euro", "\xE2\x82\xAC 5", L"\u20AC 5"},
      {"outside the BMP", "a\xF0\x9F\x98\x80z", L"a\xD83D\xDE00z"},
      {"embedded NUL", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(widen(c.utf8), c.utf16);
    EXPECT_EQ(narrow(c.utf16), c.utf8);
    EXPECT_EQ(widen_strict(c.utf8), c.utf16);
    EXPECT_EQ(narrow_strict(c.utf16), c.utf8);
  }
}

TEST(Utf16, IllFormedUtf8BecomesReplacementOrNothing) {
  const struct {
    const char* name;
    std::string utf8;
    std::wstring lenient;
  } cases[] = {
      {"stray continuation byte", "a\x80z", L"a\uFFFDz"},
      {"invalid byte", "\xFF", L"\uFFFD"},
      {"truncated sequence at the end", "ab\xE2\x82", L"ab\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(widen(c.utf8), c.lenient);
    EXPECT_EQ(widen_strict(c.utf8), std::nullopt);
  }
}

TEST(Utf16, LoneSurrogatesBecomeReplacementOrNothing) {
  const struct {
    const char* name;
    std::wstring utf16;
    std::string lenient;
  } cases[] = {
      {"lone high surrogate", std::wstring(L"a") + wchar_t(0xD800) + L"z", "a\xEF\xBF\xBDz"},
      {"lone low surrogate at the end", std::wstring(L"a") + wchar_t(0xDC00), "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(narrow(c.utf16), c.lenient);
    EXPECT_EQ(narrow_strict(c.utf16), std::nullopt);
  }
}

TEST(Utf16, NullPointerNarrowsToEmpty) {
  EXPECT_EQ(narrow(static_cast<const wchar_t*>(nullptr)), "");
  EXPECT_EQ(narrow(L"t\u00E9st"), "t\xC3\xA9st");
}

}  // namespace
}  // namespace velmora::win32
