/*
 * Checks the toast code: escaping, whole-document building, record making and text clipping. Each
 * generated document is compared byte for byte against a literal expected string. plain() wraps
 * the text part in the fixed kHead/kTail frame, so each case spells out only what differs.
 * captions() fills only the four caption slots that buttons and the reply field read, each with
 * recognisable text.
 */
#include "notify/toast.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::notify {
namespace {

using tray::UiText;

// Every document starts with this prefix, whatever its title, body or actions.
constexpr std::string_view kHead =
    R"(<toast launch="open"><visual><binding template="ToastGeneric">)";
// Only documents without actions end this way; with actions, the binding and visual close first,
// then the actions element follows before the toast closes.
constexpr std::string_view kTail = "</binding></visual></toast>";

// A table whose four toast captions are recognisable and need escaping.
tray::UiTable captions(std::string_view open, std::string_view read, std::string_view send,
                       std::string_view placeholder) {
  tray::UiTable table{};
  table[static_cast<std::size_t>(UiText::ToastOpen)] = open;
  table[static_cast<std::size_t>(UiText::ToastMarkRead)] = read;
  table[static_cast<std::size_t>(UiText::ToastSend)] = send;
  table[static_cast<std::size_t>(UiText::ToastReplyPlaceholder)] = placeholder;
  return table;
}

std::string plain(std::string_view inner) {
  return std::string(kHead) + std::string(inner) + std::string(kTail);
}

TEST(ToastEscape, ReplacesTheFiveCharactersOnly) {
  struct Case {
    std::string in, out;
  };
  // Escaping replaces each character on its own, so an existing entity such as "&lt;" is escaped
  // again to "&amp;lt;". Newlines, tabs and non-ASCII text pass through unchanged.
  const Case cases[] = {
      {"a & b", "a &amp; b"},
      {"<b>\"x\"</b>", "&lt;b&gt;&quot;x&quot;&lt;/b&gt;"},
      {"it's", "it&apos;s"},
      {"&lt;", "&amp;lt;"},
      {"&amp;", "&amp;amp;"},
      {"line\nbreak\ttab", "line\nbreak\ttab"},
      {"Привет — «мир» …", "Привет — «мир» …"},
      {"", ""},
      {"&&", "&amp;&amp;"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_toast_text(c.in), c.out) << c.in;
}

TEST(ToastXml, TitleOnlyGoldenDocuments) {
  const auto table = captions("O", "R", "S", "P");
  EXPECT_EQ(
      build_toast_xml("a & b", std::nullopt, ToastActions::None, table),
      R"(<toast launch="open"><visual><binding template="ToastGeneric"><text>a &amp; b</text></binding></visual></toast>)");
  // An empty title still gives an empty text element rather than none.
  EXPECT_EQ(build_toast_xml("", std::nullopt, ToastActions::None, table), plain("<text></text>"));
  EXPECT_EQ(build_toast_xml("<\">'", std::nullopt, ToastActions::None, table),
            plain("<text>&lt;&quot;&gt;&apos;</text>"));
  // Input that is already escaped is escaped once more in the title.
  EXPECT_EQ(build_toast_xml("x &amp; y", std::nullopt, ToastActions::None, table),
            plain("<text>x &amp;amp; y</text>"));
}

TEST(ToastXml, BodyLineOnlyWhenNotBlank) {
  const auto table = captions("O", "R", "S", "P");
  struct Case {
    std::optional<std::string> body;
    std::string inner;
  };
  // A body counts as blank when it holds only ASCII or Unicode whitespace. A non-blank body is
  // written as given, keeping its outer spaces and line breaks, and is escaped like the title.
  const Case cases[] = {
      {std::nullopt, "<text>T</text>"},
      {"", "<text>T</text>"},
      {"   ", "<text>T</text>"},
      {" \t\r\n ", "<text>T</text>"},
      {"\u00A0\u2003", "<text>T</text>"},  // Unicode spaces are blank too
      {" x ", "<text>T</text><text> x </text>"},
      {"a<b", "<text>T</text><text>a&lt;b</text>"},
      {"two\nlines", "<text>T</text><text>two\nlines</text>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_toast_xml("T", c.body, ToastActions::None, table), plain(c.inner))
        << c.body.value_or("(none)");
  }
}

TEST(ToastXml, ReadAndOpenButtonsInOrderWithEscapedCaptions) {
  // The quoted caption shows that captions are escaped inside their content attribute.
  const auto table = captions("Open \"it\"", "Mark as read", "Send", "Reply…");
  EXPECT_EQ(
      build_toast_xml("T", std::nullopt, ToastActions::ReadAndOpen, table),
      std::string(kHead) +
          R"(<text>T</text></binding></visual><actions><action content="Mark as read" arguments="read"/><action content="Open &quot;it&quot;" arguments="open"/></actions></toast>)");
}

TEST(ToastXml, ReplyInputThenSendThenOpen) {
  // The placeholder shows attribute escaping of apostrophes and angle brackets. The expected order
  // is the input, then the send action tied to it through hint-inputId, then open.
  const auto table = captions("Aç", "Oxundu", "Göndər", "Cavab's <yazın>…");
  EXPECT_EQ(
      build_toast_xml("T", std::string("hi"), ToastActions::ReplyAndOpen, table),
      std::string(kHead) +
          R"(<text>T</text><text>hi</text></binding></visual><actions><input id="reply" type="text" placeHolderContent="Cavab&apos;s &lt;yazın&gt;…"/><action content="Göndər" arguments="reply" hint-inputId="reply"/><action content="Aç" arguments="open"/></actions></toast>)");
}

TEST(ToastXml, OnlyCaptionsDependOnTheTable) {
  const auto first = captions("Open", "Mark as read", "Send", "Reply…");
  const auto second = captions("Открыть", "Прочитано", "Отправить", "Ответить…");
  // The two tables must give different documents, yet equal ones once the captions are swapped.
  // This shows that only caption text depends on the table.
  for (auto actions : {ToastActions::ReadAndOpen, ToastActions::ReplyAndOpen}) {
    std::string a = build_toast_xml("Title", std::string("Body"), actions, first);
    std::string b = build_toast_xml("Title", std::string("Body"), actions, second);
    EXPECT_NE(a, b);
    // Replacing the captions turns one document into the other.
    for (std::size_t i : {8u, 9u, 10u, 11u}) {
      // The search includes the closing quote, so it matches only where an attribute value ends.
      // Captions unused by the action set, such as Send and Reply… for ReadAndOpen, find nothing
      // and are skipped.
      const auto pos = a.find(std::string(first[i]) + "\"");
      if (pos == std::string::npos) continue;
      a.replace(pos, first[i].size(), second[i]);
    }
    EXPECT_EQ(a, b);
  }
  // With no actions no caption is used, so both tables give the same document.
  EXPECT_EQ(build_toast_xml("Title", std::nullopt, ToastActions::None, first),
            build_toast_xml("Title", std::nullopt, ToastActions::None, second));
}

TEST(ToastXml, LongTitlePassesWhole) {
  // 5000 characters pass unclipped, and an empty table is enough when no action is asked for.
  const std::string title(5000, 'x');
  const auto xml = build_toast_xml(title, std::nullopt, ToastActions::None, tray::UiTable{});
  EXPECT_EQ(xml, plain("<text>" + title + "</text>"));
}

TEST(ToastXml, UnknownActionByteGivesNoActionArea) {
  // An action value outside the enumerators is handled like ToastActions::None.
  const auto xml = build_toast_xml("T", std::nullopt, static_cast<ToastActions>(7),
                                   captions("O", "R", "S", "P"));
  EXPECT_EQ(xml, plain("<text>T</text>"));
}

TEST(ToastRecord, CarriesTheSameContentAsTheDocument) {
  const auto table = captions("Open", "Mark as read", "Send", "Reply…");
  // make_toast keeps the raw, unescaped title and body next to the built document, and copies the
  // four captions out of the table.
  const auto toast = make_toast("T & U", std::string(" body "), ToastActions::ReplyAndOpen, table);
  EXPECT_EQ(toast.xml,
            build_toast_xml("T & U", std::string(" body "), ToastActions::ReplyAndOpen, table));
  EXPECT_EQ(toast.title, "T & U");
  EXPECT_EQ(toast.body, std::optional<std::string>(" body "));
  EXPECT_EQ(toast.actions, ToastActions::ReplyAndOpen);
  EXPECT_EQ(toast.buttons.open, "Open");
  EXPECT_EQ(toast.buttons.mark_read, "Mark as read");
  EXPECT_EQ(toast.buttons.send, "Send");
  EXPECT_EQ(toast.buttons.reply_placeholder, "Reply…");

  // A blank body becomes nullopt in the record as well, so the document has only the title line.
  const auto blank = make_toast("T", std::string(" \n "), ToastActions::None, table);
  EXPECT_EQ(blank.body, std::nullopt);
  EXPECT_EQ(blank.xml, plain("<text>T</text>"));
}

TEST(ClipText, CutsAtACharacterAndSaysSo) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  // max counts characters, not bytes, and includes the ellipsis. A longer text keeps max − 1
  // characters plus "…": "abcd" with 3 gives "ab…", and "abc" with 1 gives only "…". With 0
  // nothing is kept, not even the ellipsis.
  const std::vector<Case> cases = {
      {"", 3, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "ab\u2026"},
      {"Жжжж", 3, "Жж\u2026"},  // two bytes each: never half a letter
      {"a😀😀😀", 3, "a😀\u2026"},  // four bytes each
      {"Жж", 2, "Жж"},
      {"abc", 1, "\u2026"},
      {"abc", 0, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(clip_text(c.text, c.max), c.expected) << c.text << " " << c.max;
}

}  // namespace
}  // namespace velmora::notify
