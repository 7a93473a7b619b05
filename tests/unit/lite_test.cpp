#include "webview/lite.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake/fake_platform.hpp"
#include "platform/clock.hpp"
#include "store/prefs.hpp"

namespace velmora {
namespace {

std::string expected_script(const std::string& token, const char* on) {
  const std::vector<std::string> lines = {
      R"((function(){)",
      R"(if(!/^(?:[^.]+\.)*(?:velmora\.com|velcargo\.az)$/.test(location.hostname))return;)",
      R"(var css="*,*::before,*::after{-webkit-backdrop-filter:none!important;backdrop-filter:none!important}.app-orbs{display:none!important}",run=")" +
          token + R"(";)",
      R"(function apply(on){)",
      R"(  var el=document.getElementById("vl-lite");)",
      R"(  if(on&&!el){el=document.createElement("style");el.id="vl-lite";el.textContent=css;document.head.appendChild(el);})",
      R"(  if(!on&&el)el.remove();)",
      R"(})",
      R"(window.__vlLite=function(on){try{localStorage.setItem("vl-lite",run+":"+(on?1:0))}catch(e){}apply(on);};)",
      R"(var saved=null;try{saved=localStorage.getItem("vl-lite")}catch(e){})",
      R"(var on=saved&&saved.indexOf(run+":")===0?saved.slice(-1)==="1":)" + std::string(on) + ";",
      R"(if(document.head)apply(on);else document.addEventListener("DOMContentLoaded",function(){apply(on)});)",
      R"(})();)",
  };
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) out += '\n';
    out += lines[i];
  }
  return out;
}

TEST(LiteGraphics, StyleSheetIsTheFixedText) { EXPECT_EQ(webview::kLiteCss.size(), 124u); }

TEST(LiteGraphics, RunTokenIsProcessIdAndStartTime) {
  const std::uint64_t now = unix_millis();
  const std::string& token = webview::run_token();
  const auto dash = token.find('-');
  ASSERT_NE(dash, std::string::npos);
  EXPECT_EQ(token.substr(0, dash), std::to_string(::getpid()));
  const std::string millis = token.substr(dash + 1);
  ASSERT_FALSE(millis.empty());
  ASSERT_EQ(millis.find_first_not_of("0123456789"), std::string::npos);
  // Fixed on first use, which was at most now (possibly earlier in this process).
  EXPECT_LE(std::stoull(millis), now);
  EXPECT_GT(std::stoull(millis), 1'600'000'000'000ull);
}

TEST(LiteGraphics, RunTokenIsComputedOnceForAllThreads) {
  std::vector<const std::string*> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &webview::run_token(); });
  for (auto& t : threads) t.join();
  for (const auto* p : seen) {
    EXPECT_EQ(p, &webview::run_token());
    EXPECT_EQ(*p, webview::run_token());
  }
}

TEST(LiteGraphics, ScriptMatchesTheTemplate) {
  const std::string& token = webview::run_token();
  EXPECT_EQ(webview::lite_script(true), expected_script(token, "true"));
  EXPECT_EQ(webview::lite_script(false), expected_script(token, "false"));
}

// The guard's regular expression, tried with the same semantics as in the page.
TEST(LiteGraphics, HostGuardPassesTheTwoDomainsAndTheirSubdomainsOnly) {
  const std::string script = webview::lite_script(true);
  const auto begin = script.find("if(!/") + 5;
  const auto end = script.find("/.test(location.hostname))return;");
  ASSERT_LT(begin, end);
  const std::regex guard(script.substr(begin, end - begin), std::regex::ECMAScript);

  struct Case {
    const char* host;
    bool passes;
  };
  const Case cases[] = {
      {"velmora.com", true},      {"www.velmora.com", true},
      {"velcargo.az", true},      {"www.velcargo.az", true},
      {"cdn.velmora.com", true},  {"a.b.velcargo.az", true},
      {"xvelmora.com", false},    {"velmora.com.evil.org", false},
      {"velmoraxcom", false},     {"velmora.co", false},
      {"evil.org", false},        {"velcargo.az.", false},
      {".velmora.com", false},    {"", false},
      {"VELMORA.COM", false},     {"login.microsoftonline.com", false},
      {"velmora-com.net", false}, {"velcargo.azz", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::regex_match(std::string(c.host), guard), c.passes) << c.host;
  }
}

TEST(LiteGraphics, SwitchStoresStatePreferenceAndTellsThePage) {
  fake::FakePlatform fake;
  fake.open_window("https://velmora.com/dashboard");

  webview::set_lite_graphics(true);
  EXPECT_TRUE(webview::lite_graphics.load());
  EXPECT_EQ(store::read_pref("lite-graphics"), std::optional<std::string>("on"));
  ASSERT_EQ(fake.shell.scripts.size(), 1u);
  EXPECT_EQ(fake.shell.scripts[0], "window.__vlLite&&window.__vlLite(true);");

  webview::set_lite_graphics(false);
  EXPECT_FALSE(webview::lite_graphics.load());
  EXPECT_EQ(store::read_pref("lite-graphics"), std::optional<std::string>("off"));
  ASSERT_EQ(fake.shell.scripts.size(), 2u);
  EXPECT_EQ(fake.shell.scripts[1], "window.__vlLite&&window.__vlLite(false);");
}

TEST(LiteGraphics, SwitchOutsideThePortalChangesOnlyTheHost) {
  fake::FakePlatform fake;
  fake.open_window("data:text/html,offline");
  webview::set_lite_graphics(true);
  EXPECT_TRUE(webview::lite_graphics.load());
  EXPECT_EQ(store::read_pref("lite-graphics"), std::optional<std::string>("on"));
  EXPECT_TRUE(fake.shell.scripts.empty());
}

}  // namespace
}  // namespace velmora
