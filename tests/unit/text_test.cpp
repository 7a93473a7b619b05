#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora::text {
namespace {

TEST(TextTrim, TrimsWhiteSpacePropertyAtBothEndsOnly) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"en", "en"},
      {"en\n", "en"},
      {"\r\n en \r\n", "en"},
      {"\t\v\f\rx\x0B", "x"},
      {"   \n\t ", ""},
      {"a b\tc", "a b\tc"},                                // inner space stays
      {"\u0085\u00A0on\u1680", "on"},                      // NEL, NO-BREAK SPACE, OGHAM SPACE MARK
      {"\u2000\u2001\u2005\u200Aoff\u2028\u2029", "off"},  // EN QUAD..HAIR SPACE, separators
      {"\u202F\u205F\u3000dark\u3000", "dark"},            // NNBSP, MMSP, IDEOGRAPHIC SPACE
      {"\u200Bru\u200B", "\u200Bru\u200B"},                // ZERO WIDTH SPACE is not White_Space
      {"\uFEFFru", "\uFEFFru"},                            // nor is the byte-order mark
      {"\u180Eru", "\u180Eru"},                            // nor MONGOLIAN VOWEL SEPARATOR
      {"\u2000", ""},
      {" \xFF ", "\xFF"},  // an ill-formed byte is not space
      {"\xC2 ", "\xC2"},   // a lead byte without its trail
      {"\xC2\xA0", ""},    // ...but C2 A0 is NO-BREAK SPACE
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.in), c.out) << "input: " << testing::PrintToString(c.in);
  }
}

TEST(TextValidity, RejectsIllFormedSequences) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"ru", true},
      {"Çıxış", true},
      {"\u2192\U0001F600", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC0\xAF", false},          // overlong '/'
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x82", false},          // truncated
      {"\x80", false},              // lone continuation
      {"a\xFF", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid(c.text), c.valid) << testing::PrintToString(c.text);
  }
}

TEST(TextTrimEnd, KeepsLeadingSpaceAndCountsRuns) {
  EXPECT_EQ(trim_end("  ua 1.0 \u3000\t"), "  ua 1.0");
  EXPECT_EQ(trim_end("\xC2"), "\xC2");
  EXPECT_EQ(white_space_run("a \u2003\tb", 1), 5u);
  EXPECT_EQ(white_space_run("a \u2003\tb", 0), 0u);
}

TEST(TextDecodeLossy, ReplacesEachIllFormedSubpart) {
  EXPECT_EQ(decode_lossy("a\xFF"
                         "b"),
            "a\uFFFD"
            "b");
  EXPECT_EQ(decode_lossy("\xE2\x82x"), "\uFFFDx");
  EXPECT_EQ(decode_lossy("\xF0\x9F\x98\x80"), "\U0001F600");
}

}  // namespace
}  // namespace velmora::text

namespace velmora::text {
namespace {

TEST(TextReplaceAll, ReplacesLeftToRightWithoutRescanning) {
  struct Case {
    std::string in, from, to, out;
  };
  const Case cases[] = {
      {"a&b&", "&", "&amp;", "a&amp;b&amp;"},
      {"</a></", "</", "<\\/", "<\\/a><\\/"},
      {"aaa", "aa", "b", "ba"},
      {"xyz", "q", "r", "xyz"},
      {"", "&", "&amp;", ""},
  };
  for (auto c : cases) {
    replace_all(c.in, c.from, c.to);
    EXPECT_EQ(c.in, c.out) << c.from;
  }
}

}  // namespace
}  // namespace velmora::text
