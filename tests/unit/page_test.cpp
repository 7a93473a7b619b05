/*
 * Unit tests for the page bridge. They check that js_string turns text into a JSON-style string
 * literal, that fill_template and the script builders produce exact JavaScript expressions, and
 * that run_page_script, current_page_address, navigate_main and open_in_page act on the window as
 * fake::FakePlatform records it. Each test builds its own FakePlatform and opens a window when a
 * page is needed. It then inspects the recorded scripts, navigations, shell calls and log records.
 * The builder tests compare whole output strings, so any change in quoting, guards or punctuation
 * fails a comparison.
 */
#include "bridge/page.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/launch.hpp"
#include "app/lifecycle.hpp"
#include "fake/fake_platform.hpp"

namespace velmora::bridge {
namespace {

// If the text does not parse, the failure names the text and the helper returns
// app::portal_origin(). This keeps the test running instead of reading an empty optional.
url::Url parse(std::string_view text) {
  auto u = url::Url::parse(text);
  EXPECT_TRUE(u.has_value()) << text;
  return u.value_or(app::portal_origin());
}

TEST(JsString, EscapesExactlyTheJsonSet) {
  struct Case {
    std::string text, literal;
  };
  // The NUL case is built with an explicit length of 1, because a plain literal would stop at the
  // NUL and give an empty string.
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {R"(C:\dir\)", R"("C:\\dir\\")"},
      {"a\nb", R"("a\nb")"},
      {"a\tb", R"("a\tb")"},
      {"\b\f\r", R"("\b\f\r")"},
      {"\x01", R"("\u0001")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x0b\x1f\x1b", R"("\u000b\u001f\u001b")"},
      {"</script>", R"("</script>")"},
      {"\x7f", "\"\x7f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\xe2\x80\xa8\xe2\x80\xa9\""},  // U+2028, U+2029 unchanged
      {"Ссылка скопирована", R"("Ссылка скопирована")"},
      {"Keçid kopyalandı 🙂", R"("Keçid kopyalandı 🙂")"},
      {"'single' `back`", R"("'single' `back`")"},
  };
  for (const auto& c : cases) {
    // The expected literal is streamed as the failure message so that a failing case can be told
    // apart from the others.
    EXPECT_EQ(js_string(c.text), c.literal) << c.literal;
  }
}

// An empty optional becomes the bare JavaScript null. A present value is always quoted, even the
// text "null" or an empty string, so the page can tell absence from content.
TEST(JsString, AbsentIsNullAndPresentIsQuoted) {
  EXPECT_EQ(js_string(std::optional<std::string>{}), "null");
  EXPECT_EQ(js_string(std::optional<std::string>{"null"}), R"("null")");
  EXPECT_EQ(js_string(std::optional<std::string>{""}), R"("")");
}

// Every byte from 0 to 127, multi-byte UTF-8 including a four-byte character, and runs of
// backslashes and quotes go through js_string. The literal is then parsed back with nlohmann::json
// and must equal the input, so the escaping loses nothing for a standard JSON reader.
TEST(JsString, RoundTripsThroughAJsonReader) {
  std::string all_ascii;
  for (int c = 0; c < 128; ++c) all_ascii.push_back(static_cast<char>(c));
  for (const std::string& text :
       {all_ascii, std::string("Ünïcödé — 日本語 \xF0\x9F\x98\x80"), std::string("\\\"\\\"")}) {
    auto literal = js_string(text);
    EXPECT_EQ(nlohmann::json::parse(literal).get<std::string>(), text);
  }
}

// Each ill-formed piece becomes U+FFFD (EF BF BD). A stray 0xFF or a truncated lead byte gives one
// replacement. The three-byte encoded surrogate gives three, one per byte. The two-byte overlong
// form gives two. Well-formed text passes valid_utf8 unchanged.
TEST(JsString, IllFormedUtf8BecomesReplacementCharacters) {
  EXPECT_EQ(js_string("a\xff"
                      "b"),
            "\"a\xEF\xBF\xBD"
            "b\"");
  EXPECT_EQ(js_string("\xc3"), "\"\xEF\xBF\xBD\"");  // truncated sequence
  EXPECT_EQ(js_string("\xed\xa0\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");  // surrogate
  EXPECT_EQ(js_string("\xc0\xaf"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\"");                  // overlong
  EXPECT_EQ(valid_utf8("ok \xd0\xb4\xd0\xb0"), "ok да");
}

// Each {} is filled in order with the next argument, and inserted text is not scanned again. So
// with {"{}", "x"}, "f({},{})" gives "f({},x)": the first place takes "{}" literally and the
// second takes "x". Places beyond the last argument stay as they are, and a {} inside other braces
// still counts as a place.
TEST(FillTemplate, FillsPlacesInOrderWithoutRescanningArguments) {
  EXPECT_EQ(fill_template("f({},{})", {"{}", "x"}), "f({},x)");
  EXPECT_EQ(fill_template("a{}b{}c", {"1"}), "a1b{}c");
  EXPECT_EQ(fill_template("{title:{}}", {"\"t\""}), "{title:\"t\"}");
}

// The call is guarded by the existence of window.__vlBridge. On a page without the bridge, the
// expression evaluates to a falsy value instead of throwing.
TEST(Scripts, BridgeNotifyCall) {
  EXPECT_EQ(bridge_notify_call("{title:\"x\"}"),
            "window.__vlBridge&&window.__vlBridge.invoke(\"notify\",{title:\"x\"})");
}

// The page router receives only the target's path, query and fragment, not its origin, followed by
// the data or null. Without a router, the page falls back to location.assign with the full
// fallback address. The second call shows that quotes inside the data are escaped.
TEST(Scripts, OpenPassesPathQueryFragmentDataAndFallback) {
  auto target = parse("https://velmora.com/tasks/42?tab=files#c7");
  auto fallback = parse("https://velmora.com/dashboard");
  EXPECT_EQ(open_script(target, std::nullopt, fallback),
            "window.__vlDesktop&&window.__vlDesktop.open?window.__vlDesktop.open("
            "\"/tasks/42?tab=files#c7\",null):location.assign(\"https://velmora.com/dashboard\")");
  EXPECT_EQ(open_script(target, std::string("n-\"17\""), target),
            "window.__vlDesktop&&window.__vlDesktop.open?window.__vlDesktop.open("
            "\"/tasks/42?tab=files#c7\",\"n-\\\"17\\\"\"):location.assign("
            "\"https://velmora.com/tasks/42?tab=files#c7\")");
}

// mark_read falls back to navigation, and send_log falls back to alert with the given message. The
// newline inside the log text arrives as \n. lite_command_script emits the bare boolean literal.
TEST(Scripts, MarkReadSendLogAndLite) {
  EXPECT_EQ(mark_read_script("n1", parse("https://velmora.com/inbox?id=n1")),
            "window.__vlDesktop?window.__vlDesktop.markRead(\"n1\"):location.assign("
            "\"https://velmora.com/inbox?id=n1\")");
  EXPECT_EQ(send_log_script("line 1\nline 2", "Войдите в портал."),
            "window.__vlDesktop?window.__vlDesktop.sendLog(\"line 1\\nline 2\"):alert("
            "\"Войдите в портал.\");");
  EXPECT_EQ(lite_command_script(true), "window.__vlLite&&window.__vlLite(true);");
  EXPECT_EQ(lite_command_script(false), "window.__vlLite&&window.__vlLite(false);");
}

// When the page has no linkCopied, the fallback is exactly the bridge_notify_call expression, with
// the title escaped through js_string.
TEST(Scripts, LinkCopiedFallsBackToTheBridgeNotify) {
  EXPECT_EQ(link_copied_script("Ссылка \"скопирована\""),
            "window.__vlDesktop&&window.__vlDesktop.linkCopied?window.__vlDesktop.linkCopied():"
            "window.__vlBridge&&window.__vlBridge.invoke(\"notify\",{title:\"Ссылка "
            "\\\"скопирована\\\"\"})");
}

// reply passes the room, the text and the thread, or null when there is no thread. The fallback
// runs two expressions joined by the comma operator inside parentheses. First a notify whose link
// is the target's path alone (query and fragment dropped, so "/chat/r1"), then a navigation to the
// full target.
TEST(Scripts, ReplyWithAndWithoutThread) {
  auto target = parse("https://velmora.com/chat/r1?m=5#last");
  EXPECT_EQ(reply_script("r1", "hi \"you\"", std::string("t9"), "Не отправлено", target),
            "window.__vlDesktop?window.__vlDesktop.reply(\"r1\",\"hi \\\"you\\\"\",\"t9\"):("
            "window.__vlBridge&&window.__vlBridge.invoke(\"notify\",{title:\"Не отправлено\","
            "link:\"/chat/r1\"}),location.assign(\"https://velmora.com/chat/r1?m=5#last\"))");
  EXPECT_EQ(reply_script("r1", "ok", std::nullopt, "x", target),
            "window.__vlDesktop?window.__vlDesktop.reply(\"r1\",\"ok\",null):("
            "window.__vlBridge&&window.__vlBridge.invoke(\"notify\",{title:\"x\","
            "link:\"/chat/r1\"}),location.assign(\"https://velmora.com/chat/r1?m=5#last\"))");
}

// A script runs only when the current address uses https on the default port (an explicit :443
// counts as default) and its host is one of the four portal hosts. Any other scheme, port or host,
// a data: or about: address, an empty address or an unreadable one gives false, evaluates nothing
// and logs nothing.
TEST(RunPageScript, EvaluatesOnlyOnPortalPages) {
  struct Case {
    std::optional<std::string> address;
    bool runs;
  };
  const Case cases[] = {
      {"https://velmora.com/dashboard", true},
      {"https://www.velmora.com/chat#x", true},
      {"https://velcargo.az/tasks", true},  // wider than the pages that may call commands
      {"https://www.velcargo.az/", true},
      {"https://velmora.com:443/a", true},
      {"https://velmora.com:8443/dashboard", false},
      {"http://velmora.com/dashboard", false},
      {"https://login.live.com/", false},
      {"https://example.com/", false},
      {"data:text/html,offline", false},
      {"about:blank", false},
      {"", false},
      {std::nullopt, false},  // the address cannot be read
  };
  for (const auto& c : cases) {
    // A fresh FakePlatform per case keeps scripts and log records from earlier cases out of the
    // counts.
    fake::FakePlatform fake;
    fake.open_window("https://velmora.com/");
    // The address is overridden after the window opens, so the case's address is what
    // run_page_script reads.
    fake.shell.address = c.address;
    EXPECT_EQ(run_page_script("go()"), c.runs) << c.address.value_or("(unreadable)");
    EXPECT_EQ(fake.shell.scripts.size(), c.runs ? 1u : 0u);
    EXPECT_TRUE(fake.logs->records.empty());
  }
}

// The document may change between reading the address and the evaluation:
// the page's own location decides once more, inside the page.
TEST(RunPageScript, ScriptChecksInThePageThatItRunsInAPortalDocument) {
  // The guard compares location.protocol, an empty location.port and location.hostname against the
  // same hosts. It closes the block with a newline before the brace, so that a trailing // comment
  // in the script cannot swallow the closing brace.
  EXPECT_EQ(portal_guarded("go()"),
            "if(location.protocol===\"https:\"&&location.port===\"\"&&("
            "location.hostname===\"velmora.com\"||location.hostname===\"www.velmora.com\"||"
            "location.hostname===\"velcargo.az\"||location.hostname===\"www.velcargo.az\"))"
            "{go()\n}");
  fake::FakePlatform fake;
  fake.open_window("https://velmora.com/");
  // This script ends in a line comment. Without the newline that portal_guarded inserts, the
  // comment would hide the closing brace.
  EXPECT_TRUE(run_page_script("go() // a comment ends at the line's end"));
  // The fake takes the check off again: what is left ran inside it.
  EXPECT_EQ(fake.shell.scripts,
            std::vector<std::string>{"go() // a comment ends at the line's end"});
}

// Without an open window the call gives false and evaluates nothing, even though the address is a
// portal page.
TEST(RunPageScript, NoWindowMeansFalse) {
  fake::FakePlatform fake;
  fake.shell.address = "https://velmora.com/";
  EXPECT_FALSE(run_page_script("go()"));
  EXPECT_TRUE(fake.shell.scripts.empty());
}

// An evaluation error makes the call return false and produces exactly one Warn record under the
// target velmora_desktop. Its message ends with the platform's error text after a colon.
TEST(RunPageScript, FailedEvaluationIsLoggedOnce) {
  fake::FakePlatform fake;
  fake.open_window("https://velmora.com/");
  fake.shell.eval_error = "web process gone";
  EXPECT_FALSE(run_page_script("go()"));
  ASSERT_EQ(fake.logs->records.size(), 1u);
  EXPECT_EQ(fake.logs->records[0].level, log::Level::Warn);
  EXPECT_EQ(fake.logs->records[0].target, "velmora_desktop");
  EXPECT_EQ(fake.logs->records[0].message, "страница не выполнила команду: web process gone");
}

// The result is empty when there is no window, when the address cannot be read, or when it does
// not parse. Otherwise it is the parsed Url, whose href comes back normalised: here the host is
// lower-cased.
TEST(CurrentPageAddress, ParsedAddressOrNothing) {
  fake::FakePlatform fake;
  EXPECT_EQ(current_page_address(), std::nullopt);  // no window
  fake.open_window("https://Velmora.com/a?b#c");
  ASSERT_TRUE(current_page_address().has_value());
  EXPECT_EQ(current_page_address()->href(), "https://velmora.com/a?b#c");
  fake.shell.address = std::nullopt;
  EXPECT_EQ(current_page_address(), std::nullopt);
  fake.shell.address = "not an address";
  EXPECT_EQ(current_page_address(), std::nullopt);
}

// With no window, not even a shell call is recorded. With a window, exactly one navigation to the
// given href is recorded.
TEST(NavigateMain, NavigatesOnlyAnExistingWindow) {
  fake::FakePlatform fake;
  navigate_main(parse("https://velmora.com/chat"));
  EXPECT_TRUE(fake.shell.calls.empty());
  fake.open_window("https://velmora.com/");
  navigate_main(parse("https://velmora.com/chat"));
  EXPECT_EQ(fake.shell.navigations, std::vector<std::string>{"https://velmora.com/chat"});
}

// The window starts hidden, unfocused and minimised on a portal page. The target is handed to the
// page router through exactly the script open_script builds, and no navigation happens.
TEST(OpenInPage, AsksThePageRouterOnAPortalPage) {
  fake::FakePlatform fake;
  fake.open_window("https://velmora.com/dashboard", /*visible=*/false, /*focused=*/false);
  fake.shell.minimised = true;
  auto target = parse("https://velmora.com/tasks/42");
  open_in_page(target, std::nullopt, target);
  ASSERT_EQ(fake.shell.scripts.size(), 1u);
  EXPECT_EQ(fake.shell.scripts[0], open_script(target, std::nullopt, target));
  EXPECT_NE(fake.shell.scripts[0].find("open(\"/tasks/42\",null)"), std::string::npos);
  EXPECT_TRUE(fake.shell.navigations.empty());
  // The window came forward first.
  ASSERT_GE(fake.shell.calls.size(), 3u);
  // Only the first three calls are compared, so whatever open_in_page records after bringing the
  // window forward is left unchecked.
  EXPECT_EQ(std::vector<std::string>(fake.shell.calls.begin(), fake.shell.calls.begin() + 3),
            (std::vector<std::string>{"unminimise", "show", "focus"}));
  EXPECT_TRUE(fake.shell.visible);
  EXPECT_FALSE(fake.shell.minimised);
}

// On a busy page whose path is /meet or lies below it, nothing is opened, with or without a
// target. "/meeting" does not count as a match, and a page that is not busy gets the script. A
// non-portal page, a missing target or a failed evaluation falls back to navigating to the
// fallback.
TEST(OpenInPage, MeetingGuardAndFallbacks) {
  struct Case {
    std::string page;
    bool busy;
    bool has_target;
    std::optional<std::string> eval_error;
    enum { Script, Navigate, Nothing } expected;
  };
  const Case cases[] = {
      {"https://velmora.com/meet/room-7", true, true, std::nullopt, Case::Nothing},
      {"https://velmora.com/meet", true, false, std::nullopt, Case::Nothing},
      {"https://velmora.com/meeting", true, true, std::nullopt, Case::Script},
      {"https://velmora.com/meet/room-7", false, true, std::nullopt, Case::Script},
      {"https://velmora.com:8443/meet/room-7", true, true, std::nullopt, Case::Navigate},
      {"data:text/html,offline", false, true, std::nullopt, Case::Navigate},
      {"https://login.live.com/", false, true, std::nullopt, Case::Navigate},
      {"https://velmora.com/dashboard", false, false, std::nullopt, Case::Navigate},
      {"https://velmora.com/dashboard", false, true, "posting failed", Case::Navigate},
  };
  for (const auto& c : cases) {
    fake::FakePlatform fake;
    fake.open_window(c.page);
    fake.shell.eval_error = c.eval_error;
    // app::page_busy is shared state that open_in_page consults, so each case sets it before the
    // call.
    app::page_busy = c.busy;
    auto target = parse("https://velmora.com/chat/r1");
    auto fallback = parse("https://velmora.com/chat");
    // When has_target is false, only the fallback is available to open_in_page.
    open_in_page(c.has_target ? std::optional(target) : std::nullopt, std::nullopt, fallback);
    SCOPED_TRACE(c.page);
    // In every case the second shell call is "show", so the window comes forward even when nothing
    // else happens. at() throws if fewer than two calls were recorded, which fails the case.
    EXPECT_EQ(fake.shell.calls.at(1), "show");
    EXPECT_EQ(fake.shell.scripts.size(), c.expected == Case::Script ? 1u : 0u);
    if (c.expected == Case::Navigate) {
      EXPECT_EQ(fake.shell.navigations, std::vector<std::string>{"https://velmora.com/chat"});
    } else {
      EXPECT_TRUE(fake.shell.navigations.empty());
    }
  }
}

}  // namespace
}  // namespace velmora::bridge
