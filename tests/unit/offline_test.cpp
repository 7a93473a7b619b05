#include "webview/offline.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/page.hpp"
#include "fake/fake_platform.hpp"
#include "platform/clock.hpp"
#include "tray/strings.hpp"

namespace velmora {
namespace {

using platform::NavigationCompleted;

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// The screen's document, line by line, with the values already escaped.
std::string expected_page(const std::string& lang, const std::string& title,
                          const std::string& body, const std::string& retry,
                          const std::string& target_literal) {
  return join_lines({
      R"(<!doctype html><html lang=")" + lang +
          R"("><head><meta charset="utf-8"><title>Velmora</title>)",
      R"(<style>)",
      R"(html,body{height:100%;margin:0})",
      R"(body{display:flex;align-items:center;justify-content:center;background:#0b1220;color:#e6ebf2;font:15px/1.5 "Segoe UI",system-ui,sans-serif})",
      R"(main{max-width:420px;padding:32px;text-align:center})",
      R"(h1{font-size:20px;font-weight:600;margin:0 0 8px})",
      R"(p{margin:0 0 24px;color:#9aa7b8})",
      R"(button{font:inherit;padding:10px 20px;border-radius:10px;border:1px solid rgba(175,228,255,.45);background:rgba(90,140,220,.25);color:#e6ebf2;cursor:pointer})",
      R"(button:hover{background:rgba(90,140,220,.4)})",
      R"(</style></head><body><main>)",
      "<h1>" + title + "</h1><p>" + body + R"(</p><button id="retry">)" + retry + "</button>",
      R"(</main><script>)",
      "var target=" + target_literal + ";",
      R"(function go(){location.replace(target)})",
      R"(// Картинкой, а не fetch no-cors: тот проходит и на HTML-странице 502 от nginx. Значок —)",
      R"(// статика Next без входа; /favicon.ico на портале нет (404), с ним проверка не прошла бы никогда.)",
      R"(function probe(){)",
      R"(  var img=new Image();)",
      R"(  img.onload=go;)",
      R"(  img.onerror=function(){setTimeout(probe,5000)};)",
      R"(  img.src=new URL("/brand/icon-32.png?"+Date.now(),target).href;)",
      R"(})",
      R"(document.getElementById("retry").onclick=go;)",
      R"(setTimeout(probe,5000);)",
      R"(</script></body></html>)",
  });
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// ------------------------------------------------------------ the decision ---

struct WantedCase {
  const char* name;
  bool is_success;
  int web_error_status;
  int http_status;
  const char* source;
  bool wanted;
};

class OfflineWantedTest : public ::testing::TestWithParam<WantedCase> {};

TEST_P(OfflineWantedTest, DecidesFromStatusesAndSource) {
  const auto& c = GetParam();
  const NavigationCompleted event{c.is_success, c.web_error_status, c.http_status, c.source};
  EXPECT_EQ(webview::offline_screen_wanted(event), c.wanted);
}

constexpr const char* kDashboard = "https://velmora.com/dashboard";

INSTANTIATE_TEST_SUITE_P(
    StatusTable, OfflineWantedTest,
    ::testing::Values(
        // The six connection failures show the screen.
        WantedCase{"unreachable_6", false, 6, 0, kDashboard, true},
        WantedCase{"timeout_7", false, 7, 0, kDashboard, true},
        WantedCase{"reset_10", false, 10, 0, kDashboard, true},
        WantedCase{"disconnected_11", false, 11, 0, kDashboard, true},
        WantedCase{"cannot_connect_12", false, 12, 0, kDashboard, true},
        WantedCase{"not_resolved_13", false, 13, 0, kDashboard, true},
        // Other statuses do not, unless the gateway failed.
        WantedCase{"unknown_0", false, 0, 0, kDashboard, false},
        WantedCase{"certificate_5", false, 5, 0, kDashboard, false},
        WantedCase{"invalid_response_8", false, 8, 0, kDashboard, false},
        WantedCase{"aborted_9", false, 9, 0, kDashboard, false},
        WantedCase{"cancelled_14", false, 14, 0, kDashboard, false},
        WantedCase{"unexpected_16", false, 16, 0, kDashboard, false},
        WantedCase{"invalid_response_8_http_502", false, 8, 502, kDashboard, true},
        WantedCase{"aborted_9_http_503", false, 9, 503, kDashboard, true},
        WantedCase{"cancelled_14_http_504", false, 14, 504, kDashboard, true},
        WantedCase{"aborted_9_http_500", false, 9, 500, kDashboard, false},
        // A connection status only counts for a failed navigation.
        WantedCase{"success_with_status_13", true, 13, 200, kDashboard, false},
        // Gateway failures count whatever the success flag says.
        WantedCase{"success_http_502", true, 0, 502, kDashboard, true},
        WantedCase{"success_http_503", true, 0, 503, kDashboard, true},
        WantedCase{"success_http_504", true, 0, 504, kDashboard, true},
        WantedCase{"success_http_500", true, 0, 500, kDashboard, false},
        WantedCase{"success_http_501", true, 0, 501, kDashboard, false},
        WantedCase{"success_http_505", true, 0, 505, kDashboard, false},
        WantedCase{"success_http_200", true, 0, 200, kDashboard, false},
        WantedCase{"http_502_on_root", true, 0, 502, "https://velmora.com/", true},
        // The portal's programming interface is exempt for gateway failures only.
        WantedCase{"api_http_503", true, 0, 503, "https://velmora.com/api/tasks", false},
        WantedCase{"api_failed_http_502", false, 9, 502, "https://velmora.com/api/", false},
        WantedCase{"api_connection_13", false, 13, 0, "https://velmora.com/api/tasks", true},
        WantedCase{"api_connection_13_http_503", false, 13, 503, "https://velmora.com/api/x", true},
        WantedCase{"api_without_slash_http_503", true, 0, 503, "https://velmora.com/api", true},
        WantedCase{"apix_http_503", true, 0, 503, "https://velmora.com/apix/y", true},
        WantedCase{"api_upper_case_http_503", true, 0, 503, "https://velmora.com/API/y", true},
        // Every portal host; nothing else.
        WantedCase{"www_portal", false, 12, 0, "https://www.velmora.com/chat", true},
        WantedCase{"sister", false, 12, 0, "https://velcargo.az/chat", true},
        WantedCase{"www_sister", false, 12, 0, "https://www.velcargo.az/chat", true},
        WantedCase{"upper_case_host", false, 12, 0, "https://VELMORA.com/chat", true},
        WantedCase{"sign_in_host", false, 13, 0, "https://login.microsoftonline.com/x", false},
        WantedCase{"portal_subdomain", false, 13, 0, "https://cdn.velmora.com/x", false},
        WantedCase{"foreign_host", false, 13, 0, "https://example.com/", false},
        WantedCase{"plain_http", false, 13, 0, "http://velmora.com/dashboard", false},
        WantedCase{"explicit_port", false, 13, 0, "https://velmora.com:8443/dashboard", false},
        WantedCase{"default_port", false, 13, 0, "https://velmora.com:443/dashboard", true},
        WantedCase{"gateway_explicit_port", true, 0, 502, "https://velmora.com:8443/", false},
        WantedCase{"unparsable", false, 13, 0, "https://velmora.com:99999/", false},
        WantedCase{"relative", false, 13, 0, "/dashboard", false},
        WantedCase{"empty", false, 13, 0, "", false},
        WantedCase{"data_screen", true, 0, 0, "data:text/html,<p>x</p>", false},
        WantedCase{"data_screen_failed", false, 13, 0, "data:text/html,<p>x</p>", false}),
    [](const ::testing::TestParamInfo<WantedCase>& info) { return std::string(info.param.name); });

// --------------------------------------------------------------- the page ---

TEST(OfflinePage, MatchesTheDocumentLineByLine) {
  const std::string page = webview::build_offline_page(
      {"en", "No connection", "Check it.", "Retry"}, "https://velmora.com/chat?room=1#last");
  EXPECT_EQ(page, expected_page("en", "No connection", "Check it.", "Retry",
                                R"("https://velmora.com/chat?room=1#last")"));
  EXPECT_EQ(count_of(page, "\n"), 24u);
  EXPECT_NE(page.back(), '\n');
}

TEST(OfflinePage, UsesTheLocaleTextsAndCode) {
  struct Case {
    tray::Locale locale;
    const char *lang, *title, *body, *retry;
  };
  const Case cases[] = {
      {tray::Locale::Ru, "ru", "Нет связи с порталом",
       "Проверьте интернет. Как только связь появится, страница откроется сама.", "Повторить"},
      {tray::Locale::Az, "az", "Portalla əlaqə yoxdur",
       "İnterneti yoxlayın. Əlaqə bərpa olunan kimi səhifə özü açılacaq.", "Yenidən cəhd et"},
      {tray::Locale::En, "en", "No connection to the portal",
       "Check your internet connection. The page will reopen as soon as it is back.", "Retry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    EXPECT_EQ(
        webview::offline_page(c.locale, "https://velmora.com/dashboard"),
        expected_page(c.lang, c.title, c.body, c.retry, R"("https://velmora.com/dashboard")"));
  }
}

TEST(OfflinePage, EscapesTheTextsAsMarkup) {
  const std::string page = webview::build_offline_page(
      {"ru", "<&>", "a &lt; b > \"c\" 'd'", "<b>Retry</b>"}, "https://velmora.com/");
  EXPECT_EQ(page, expected_page("ru", "&lt;&amp;&gt;", "a &amp;lt; b &gt; \"c\" 'd'",
                                "&lt;b&gt;Retry&lt;/b&gt;", R"("https://velmora.com/")"));
}

TEST(OfflinePage, TargetCannotCloseTheScript) {
  const std::string target = "https://velmora.com/</script><script>alert(1)</script>";
  const std::string page = webview::build_offline_page({"en", "t", "b", "r"}, target);
  EXPECT_EQ(page, expected_page("en", "t", "b", "r",
                                R"("https://velmora.com/<\/script><script>alert(1)<\/script>")"));
  EXPECT_EQ(count_of(page, "</script>"), 1u);
}

TEST(OfflinePage, EncodesTheTargetAsJsonString) {
  struct Case {
    std::string text, json, script;
  };
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {"plain", R"("plain")", R"("plain")"},
      {"a\"b", R"("a\"b")", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")", R"("back\\slash")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")", R"("\u0001\u001f\u0000")"},
      {"ünï €", "\"ünï €\"", "\"ünï €\""},
      {"\x7f/", "\"\x7f/\"", "\"\x7f/\""},
      {"</a></", R"("</a></")", R"("<\/a><\/")"},
      {"<\\/", R"("<\\/")", R"("<\\/")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(bridge::js_string(c.text), c.json);
    EXPECT_EQ(webview::script_string(c.text), c.script);
  }
}

TEST(OfflinePage, EscapesAmpersandFirst) {
  EXPECT_EQ(webview::escape_page_text("&amp;"), "&amp;amp;");
  EXPECT_EQ(webview::escape_page_text("<<>>&&"), "&lt;&lt;&gt;&gt;&amp;&amp;");
  EXPECT_EQ(webview::escape_page_text("\"quoted\" 'single'"), "\"quoted\" 'single'");
  EXPECT_EQ(webview::escape_page_text(""), "");
}

// ----------------------------------------------------------- the reaction ---

TEST(OfflineScreen, ShowsThePageAndArmsThePermit) {
  fake::FakePlatform fake;
  tray::store_locale(tray::Locale::Az);
  const std::uint64_t before = unix_millis();
  webview::handle_navigation_completed({false, 13, 0, "https://VELMORA.com/chat?room=1#x"});
  const std::uint64_t after = unix_millis();

  ASSERT_EQ(fake.webview.html_shown.size(), 1u);
  EXPECT_EQ(fake.webview.html_shown[0],
            webview::offline_page(tray::Locale::Az, "https://velmora.com/chat?room=1#x"));
  EXPECT_NE(fake.webview.html_shown[0].find(R"(<html lang="az">)"), std::string::npos);
  EXPECT_GE(webview::data_url_permit.load(), before + 3000);
  EXPECT_LE(webview::data_url_permit.load(), after + 3000);
  ASSERT_EQ(fake.logs->records.size(), 1u);
  const auto& record = fake.logs->records[0];
  EXPECT_EQ(record.level, log::Level::Warn);
  EXPECT_EQ(record.target, "velmora_desktop::offline");
  EXPECT_EQ(record.message,
            "нет связи с порталом (COREWEBVIEW2_WEB_ERROR_STATUS(13), HTTP 0) — экран ожидания");
}

TEST(OfflineScreen, LogsTheStatusesOfAGatewayFailure) {
  fake::FakePlatform fake;
  webview::handle_navigation_completed({true, 0, 503, "https://www.velcargo.az/dashboard"});
  ASSERT_EQ(fake.webview.html_shown.size(), 1u);
  EXPECT_EQ(fake.logs->lines(),
            std::vector<std::string>{"WARN velmora_desktop::offline: нет связи с порталом "
                                     "(COREWEBVIEW2_WEB_ERROR_STATUS(0), HTTP 503) — экран "
                                     "ожидания"});
  webview::handle_navigation_completed({false, 9, 502, "https://velmora.com/"});
  ASSERT_EQ(fake.logs->records.size(), 2u);
  EXPECT_EQ(fake.logs->records[1].message,
            "нет связи с порталом (COREWEBVIEW2_WEB_ERROR_STATUS(9), HTTP 502) — экран ожидания");
}

TEST(OfflineScreen, ClearsThePermitWhenThePageCannotBeShown) {
  fake::FakePlatform fake;
  fake.webview.navigate_string_error = "navigation refused";
  webview::data_url_permit = 42;
  webview::handle_navigation_completed({false, 12, 0, kDashboard});
  EXPECT_EQ(webview::data_url_permit.load(), 0u);
  EXPECT_TRUE(fake.webview.html_shown.empty());
  // Only the reason for the screen is logged, not the failure to show it.
  ASSERT_EQ(fake.logs->records.size(), 1u);
  EXPECT_EQ(fake.logs->records[0].message.rfind("нет связи с порталом (", 0), 0u);
}

TEST(OfflineScreen, IgnoresNavigationsThatNeedNoScreen) {
  fake::FakePlatform fake;
  webview::data_url_permit = 77;
  const NavigationCompleted events[] = {
      {true, 0, 200, kDashboard},
      {false, 14, 0, kDashboard},
      {true, 0, 503, "https://velmora.com/api/export"},
      {false, 13, 0, "https://login.live.com/"},
      {false, 13, 0, "https://velmora.com:8080/"},
      {false, 13, 0, "::not an address::"},
  };
  for (const auto& event : events) webview::handle_navigation_completed(event);
  EXPECT_TRUE(fake.webview.html_shown.empty());
  EXPECT_TRUE(fake.logs->records.empty());
  EXPECT_EQ(webview::data_url_permit.load(), 77u);
}

TEST(OfflineScreen, AttachRegistersTheHandler) {
  fake::FakePlatform fake;
  webview::attach_offline_screen();
  ASSERT_TRUE(fake.webview.nav_completed);
  EXPECT_TRUE(fake.logs->records.empty());
  fake.webview.nav_completed({false, 6, 0, kDashboard});
  EXPECT_EQ(fake.webview.html_shown.size(), 1u);
  EXPECT_NE(webview::data_url_permit.load(), 0u);
}

TEST(OfflineScreen, AttachFailureIsLogged) {
  fake::FakePlatform fake;
  fake.webview.nav_completed_error = "no such event";
  webview::attach_offline_screen();
  EXPECT_FALSE(fake.webview.nav_completed);
  EXPECT_EQ(fake.logs->lines(),
            std::vector<std::string>{
                "WARN velmora_desktop::offline: экран «нет связи» не подключён: no such event"});
}

TEST(OfflineScreen, AbsentWebviewMeansNoFeature) {
  fake::FakePlatform fake;
  platform::services().webview = nullptr;
  webview::attach_offline_screen();
  webview::handle_navigation_completed({false, 13, 0, kDashboard});
  EXPECT_TRUE(fake.logs->records.empty());
  EXPECT_TRUE(fake.webview.html_shown.empty());
  EXPECT_EQ(webview::data_url_permit.load(), 0u);
}

}  // namespace
}  // namespace velmora
