#include "bridge/navigation.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/lifecycle.hpp"
#include "bridge/page.hpp"
#include "fake/fake_platform.hpp"
#include "platform/clock.hpp"
#include "webview/offline.hpp"

namespace velmora::bridge {
namespace {

using platform::NavigationSource;

bool page_navigation(const std::string& address) {
  return navigation_decision(address, NavigationSource::Page);
}
bool client_navigation(const std::string& address) {
  return navigation_decision(address, NavigationSource::Client);
}

// A new-window request of the page itself, made by script.
void page_window(const std::string& address) {
  handle_new_window({.address = address, .top_page = true, .user_gesture = false});
}

std::vector<std::string> warn_messages(const fake::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.records) {
    EXPECT_EQ(r.level, log::Level::Warn);
    EXPECT_EQ(r.target, "velmora_desktop");
    out.push_back(r.message);
  }
  return out;
}

TEST(NavigationDecision, PolicyTable) {
  struct Case {
    std::string address;
    bool allowed;
    std::vector<std::string> opened;  // handed to the desktop
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"https://velmora.com/dashboard", true, {}, {}},
      {"https://www.velcargo.az/x?y#z", true, {}, {}},
      {"https://velmora.com:8443/chat", true, {}, {}},  // the port is not looked at
      {"https://login.microsoftonline.com/common/oauth2/v2.0/authorize", true, {}, {}},
      {"https://login.live.com/", true, {}, {}},
      {"about:blank", true, {}, {}},
      {"about:srcdoc", true, {}, {}},
      {"http://velmora.com/dashboard", false, {"http://velmora.com/dashboard"}, {}},
      {"https://example.com/page", false, {"https://example.com/page"}, {}},
      {"https://velmora.com.example.net/", false, {"https://velmora.com.example.net/"}, {}},
      {"mailto:help@velmora.com", false, {"mailto:help@velmora.com"}, {}},
      {"tel:+994125550000", false, {"tel:+994125550000"}, {}},
      {"data:text/html,hi", false, {}, {"не открыта ссылка со схемой «data»"}},
      {"blob:https://velmora.com/3f1c", false, {}, {"не открыта ссылка со схемой «blob»"}},
      {"file:///etc/hosts", false, {}, {"не открыта ссылка со схемой «file»"}},
      {"msteams:/l/meetup", false, {}, {"не открыта ссылка со схемой «msteams»"}},
      {"javascript:alert(1)", false, {}, {"не открыта ссылка со схемой «javascript»"}},
      {"https://exa mple.com/", false, {}, {"не открыта ссылка со схемой «https»"}},
      {"", false, {}, {"не открыта ссылка со схемой «»"}},
  };
  for (const auto& c : cases) {
    fake::FakePlatform fake;
    EXPECT_EQ(page_navigation(c.address), c.allowed) << c.address;
    EXPECT_EQ(fake.opener.opened, c.opened) << c.address;
    EXPECT_EQ(warn_messages(*fake.logs), c.warnings) << c.address;
  }
}

TEST(NavigationDecision, DataPermitAdmitsOneNavigation) {
  fake::FakePlatform fake;
  webview::data_url_permit = unix_millis() + 3000;
  EXPECT_TRUE(client_navigation("data:text/html;charset=utf-8,offline"));
  EXPECT_EQ(webview::data_url_permit, 0u);
  EXPECT_TRUE(fake.logs->records.empty());
  // A second data navigation in the same window of time is refused and logged.
  EXPECT_FALSE(client_navigation("data:text/html;charset=utf-8,offline"));
  EXPECT_EQ(warn_messages(*fake.logs),
            std::vector<std::string>{"не открыта ссылка со схемой «data»"});
  EXPECT_TRUE(fake.opener.opened.empty());
}

TEST(NavigationDecision, ExpiredOrZeroPermitIsRefusedAndConsumed) {
  for (std::uint64_t permit : {std::uint64_t{0}, unix_millis() - 1000, std::uint64_t{1}}) {
    fake::FakePlatform fake;
    webview::data_url_permit = permit;
    EXPECT_FALSE(client_navigation("data:text/html,x")) << permit;
    EXPECT_EQ(webview::data_url_permit, 0u);
    EXPECT_EQ(fake.logs->records.size(), 1u);
  }
}

TEST(NavigationDecision, OtherNavigationsLeaveThePermitArmed) {
  fake::FakePlatform fake;
  const auto deadline = unix_millis() + 3000;
  webview::data_url_permit = deadline;
  EXPECT_TRUE(page_navigation("https://velmora.com/"));
  EXPECT_TRUE(page_navigation("about:blank"));
  EXPECT_FALSE(page_navigation("mailto:a@b.example"));
  EXPECT_EQ(webview::data_url_permit, deadline);
}

// The permit is the client's: a page's own data: navigation inside the window
// of time is refused with its Warn line and leaves the permit to the screen.
TEST(NavigationDecision, PagesDataNavigationNeitherUsesNorGetsThePermit) {
  fake::FakePlatform fake;
  const auto deadline = unix_millis() + 3000;
  webview::data_url_permit = deadline;
  EXPECT_FALSE(page_navigation("data:text/html;charset=utf-8;base64,PHA+"));
  EXPECT_EQ(warn_messages(*fake.logs),
            std::vector<std::string>{"не открыта ссылка со схемой «data»"});
  EXPECT_EQ(webview::data_url_permit, deadline);
  EXPECT_TRUE(client_navigation("data:text/html;charset=utf-8;base64,PHA+"));
  EXPECT_EQ(webview::data_url_permit, 0u);
  EXPECT_TRUE(fake.opener.opened.empty());
}

TEST(OpenExternal, HandsOnlyFourSchemesToTheDesktop) {
  struct Case {
    std::string address;
    std::optional<std::string> opened;  // the text the opener receives
    std::optional<std::string> scheme;  // the scheme in the Warn line
  };
  const Case cases[] = {
      {"http://example.com/a b", "http://example.com/a%20b", std::nullopt},
      {"https://example.com/", "https://example.com/", std::nullopt},
      {"HTTPS://Example.COM", "https://example.com/", std::nullopt},
      {"mailto:someone@example.com?subject=Hi", "mailto:someone@example.com?subject=Hi",
       std::nullopt},
      {"MAILTO:x@example.com", "mailto:x@example.com", std::nullopt},
      {"tel:+994501234567", "tel:+994501234567", std::nullopt},
      {"ftp://example.com/file", std::nullopt, "ftp"},
      {"ws://example.com/", std::nullopt, "ws"},
      {"data:text/plain,x", std::nullopt, "data"},
      {"vbscript:x", std::nullopt, "vbscript"},
      {"sms:+99450", std::nullopt, "sms"},
      {"https://[::1/", std::nullopt, "https"},  // does not parse: scheme as far as it reads
      {"  Tel:12 34", "tel:12 34", std::nullopt},
      {"/relative/path", std::nullopt, ""},
      {"1http://x", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    fake::FakePlatform fake;
    open_external(c.address);
    if (c.opened) {
      EXPECT_EQ(fake.opener.opened, std::vector<std::string>{*c.opened}) << c.address;
      EXPECT_TRUE(fake.logs->records.empty()) << c.address;
    } else {
      EXPECT_TRUE(fake.opener.opened.empty()) << c.address;
      EXPECT_EQ(warn_messages(*fake.logs),
                std::vector<std::string>{"не открыта ссылка со схемой «" + *c.scheme + "»"})
          << c.address;
    }
  }
}

TEST(OpenExternal, FailedHandOverIsLoggedWithAddressAndError) {
  fake::FakePlatform fake;
  fake.opener.error = "no handler for mailto";
  open_external("mailto:a@example.com");
  EXPECT_EQ(
      warn_messages(*fake.logs),
      std::vector<std::string>{"не открылась ссылка mailto:a@example.com: no handler for mailto"});
}

TEST(OpenExternal, MissingOpenerIsAFailedHandOver) {
  fake::FakePlatform fake;
  platform::services().opener = nullptr;
  open_external("https://example.com/");
  auto warnings = warn_messages(*fake.logs);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("не открылась ссылка https://example.com/: ", 0), 0u);
}

TEST(NewWindowRoute, RoutesTable) {
  using R = NewWindowRoute;
  struct Case {
    std::string address;
    R route;
  };
  const Case cases[] = {
      {"https://velmora.com/tasks/42", R::InPage},
      {"https://velmora.com/", R::InPage},
      {"https://www.velmora.com/chat?room=1", R::InPage},
      {"https://velcargo.az/calendar", R::InPage},
      {"https://velmora.com/files/", R::InPage},     // empty last segment
      {"https://velmora.com/v1.2/page", R::InPage},  // the dot is not in the last segment
      {"https://velmora.com/search?q=report.pdf", R::InPage},
      {"https://velmora.com/doc#part.2", R::InPage},
      {"https://velmora.com/api", R::InPage},  // shorter than the prefix
      {"https://velmora.com/app", R::InPage},
      {"https://velmora.com/apis/x", R::InPage},
      {"https://velmora.com/_next", R::InPage},
      {"https://velmora.com/_nex/x", R::InPage},
      {"https://velmora.com/x/api/y", R::InPage},
      {"https://velmora.com/API/export", R::InPage},  // case-sensitive
      {"https://velmora.com/files/report.pdf", R::MainWindow},
      {"https://velmora.com/.well-known", R::MainWindow},
      {"https://velmora.com/api/", R::MainWindow},
      {"https://velmora.com/api/export", R::MainWindow},
      {"https://velmora.com/app/windows/latest.json", R::MainWindow},
      {"https://velmora.com/app/", R::MainWindow},
      {"https://velmora.com/_next/", R::MainWindow},
      {"https://velmora.com/_next/static/chunk", R::MainWindow},
      {"https://velmora.com:8443/tasks/42", R::MainWindow},
      {"https://login.live.com/oauth20_authorize.srf", R::MainWindow},
      {"https://login.windows.net/common", R::MainWindow},
      {"http://velmora.com/tasks/42", R::System},
      {"https://example.com/tasks/42", R::System},
      {"https://sub.velmora.com/", R::System},
      {"mailto:a@velmora.com", R::System},
      {"about:blank", R::System},
  };
  for (const auto& c : cases) {
    auto parsed = url::Url::parse(c.address);
    ASSERT_TRUE(parsed.has_value()) << c.address;
    EXPECT_EQ(new_window_route(*parsed), c.route) << c.address;
  }
}

TEST(HandleNewWindow, CarriesOutTheRoute) {
  {
    fake::FakePlatform fake;
    fake.open_window("https://velmora.com/dashboard");
    page_window("https://velmora.com/tasks/42?x=1");
    ASSERT_EQ(fake.shell.scripts.size(), 1u);
    EXPECT_NE(
        fake.shell.scripts[0].find(
            "open(\"/tasks/42?x=1\",null):location.assign(\"https://velmora.com/tasks/42?x=1\")"),
        std::string::npos);
    EXPECT_TRUE(fake.shell.navigations.empty());
    EXPECT_TRUE(fake.opener.opened.empty());
  }
  for (std::string address :
       {"https://velmora.com/files/report.pdf", "https://velmora.com/api/export",
        "https://login.live.com/", "https://velmora.com:8443/tasks"}) {
    fake::FakePlatform fake;
    fake.open_window("https://velmora.com/dashboard");
    page_window(address);
    EXPECT_EQ(fake.shell.navigations, std::vector<std::string>{address});
    EXPECT_TRUE(fake.shell.scripts.empty());
    EXPECT_TRUE(fake.opener.opened.empty());
  }
  {
    fake::FakePlatform fake;
    fake.open_window("https://velmora.com/dashboard");
    page_window("https://example.com/");
    page_window("tel:+1");
    page_window("custom-app:open");
    EXPECT_EQ(fake.opener.opened, (std::vector<std::string>{"https://example.com/", "tel:+1"}));
    EXPECT_EQ(warn_messages(*fake.logs),
              std::vector<std::string>{"не открыта ссылка со схемой «custom-app»"});
    EXPECT_TRUE(fake.shell.navigations.empty());
    EXPECT_TRUE(fake.shell.scripts.empty());
  }
}

TEST(HandleNewWindow, InPageRouteOnOfflineScreenNavigates) {
  fake::FakePlatform fake;
  fake.open_window("data:text/html,offline");
  page_window("https://velmora.com/tasks/42");
  EXPECT_TRUE(fake.shell.scripts.empty());
  EXPECT_EQ(fake.shell.navigations, std::vector<std::string>{"https://velmora.com/tasks/42"});
}

// A frame's request counts only with the user's input in it; the page itself
// keeps its script-started requests.
TEST(HandleNewWindow, FramesNeedTheUsersInput) {
  struct Case {
    bool top_page, user_gesture, admitted;
  };
  const Case cases[] = {
      {true, false, true},
      {true, true, true},
      {false, true, true},
      {false, false, false},
  };
  const std::string addresses[] = {"https://velmora.com/tasks/42", "https://velmora.com:8443/chat",
                                   "https://example.com/", "mailto:a@b.c"};
  for (const auto& c : cases) {
    fake::FakePlatform fake;
    fake.open_window("https://velmora.com/dashboard");
    for (const auto& address : addresses) {
      handle_new_window(
          {.address = address, .top_page = c.top_page, .user_gesture = c.user_gesture});
    }
    SCOPED_TRACE(::testing::Message() << c.top_page << c.user_gesture);
    EXPECT_EQ(new_window_admitted(
                  {.address = "", .top_page = c.top_page, .user_gesture = c.user_gesture}),
              c.admitted);
    if (c.admitted) {
      EXPECT_EQ(fake.shell.scripts.size(), 1u);
      EXPECT_EQ(fake.shell.navigations, std::vector<std::string>{"https://velmora.com:8443/chat"});
      EXPECT_EQ(fake.opener.opened,
                (std::vector<std::string>{"https://example.com/", "mailto:a@b.c"}));
      EXPECT_TRUE(fake.logs->records.empty());
    } else {
      EXPECT_TRUE(fake.shell.scripts.empty());
      EXPECT_TRUE(fake.shell.navigations.empty());
      EXPECT_TRUE(fake.opener.opened.empty());
      std::vector<std::string> warned;
      for (const auto& address : addresses) {
        warned.push_back("окно из фрейма без действия пользователя не открыто: " + address);
      }
      EXPECT_EQ(warn_messages(*fake.logs), warned);
      EXPECT_FALSE(std::count(fake.shell.calls.begin(), fake.shell.calls.end(), "show"));
    }
  }
}

// No route replaces a meeting that reports itself busy; the desktop still
// gets what is its own.
TEST(HandleNewWindow, BusyMeetingIsNeverReplaced) {
  for (bool busy : {true, false}) {
    fake::FakePlatform fake;
    fake.open_window("https://velmora.com/meet/room-7");
    app::page_busy = busy;
    page_window("https://velmora.com/tasks/42");
    page_window("https://velmora.com:8443/chat");
    page_window("https://login.live.com/");
    page_window("https://velmora.com/files/report.pdf");
    page_window("https://example.com/");
    app::page_busy = false;
    EXPECT_EQ(fake.opener.opened, std::vector<std::string>{"https://example.com/"}) << busy;
    if (busy) {
      EXPECT_TRUE(fake.shell.scripts.empty());
      EXPECT_TRUE(fake.shell.navigations.empty());
    } else {
      EXPECT_EQ(fake.shell.scripts.size(), 1u);
      EXPECT_EQ(
          fake.shell.navigations,
          (std::vector<std::string>{"https://velmora.com:8443/chat", "https://login.live.com/",
                                    "https://velmora.com/files/report.pdf"}));
    }
  }
}

TEST(OpenExternal, MailAddressesLoseTheirAttachments) {
  struct Case {
    std::string address, opened;
  };
  const Case cases[] = {
      {"mailto:a@b.c?subject=Hi&attach=/etc/passwd", "mailto:a@b.c?subject=Hi"},
      {"mailto:a@b.c?attachment=file:///home/u/.ssh/id_rsa&body=x", "mailto:a@b.c?body=x"},
      {"mailto:a@b.c?ATTACH=%2Fetc%2Fshadow", "mailto:a@b.c"},
      {"mailto:a@b.c?%61ttach=/x&cc=d@e.f", "mailto:a@b.c?cc=d@e.f"},
      {"mailto:a@b.c?attachments=/x&Attachment=/y&subject=s#frag", "mailto:a@b.c?subject=s#frag"},
      {"mailto:a@b.c?attach", "mailto:a@b.c"},
      {"mailto:a@b.c?subject=attach%3D/x", "mailto:a@b.c?subject=attach%3D/x"},
      {"mailto:a@b.c?body=1&&cc=x", "mailto:a@b.c?body=1&cc=x"},
      {"mailto:a@b.c", "mailto:a@b.c"},
      {"mailto:a@b.c?", "mailto:a@b.c"},
      {"https://example.com/?attach=/etc/passwd", "https://example.com/?attach=/etc/passwd"},
  };
  for (const auto& c : cases) {
    fake::FakePlatform fake;
    open_external(c.address);
    EXPECT_EQ(fake.opener.opened, std::vector<std::string>{c.opened}) << c.address;
  }
}

}  // namespace
}  // namespace velmora::bridge
