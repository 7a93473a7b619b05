#include "bridge/commands.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/lifecycle.hpp"
#include "fake/fake_platform.hpp"
#include "notify/badge.hpp"
#include "tray/strings.hpp"

namespace velmora::bridge {
namespace {

constexpr const char* kPortalPage = "https://velmora.com/dashboard";

platform::CommandReply call(const std::string& command, const std::string& args,
                            const std::string& address = kPortalPage,
                            const std::string& label = "main") {
  return dispatch_command(label, address, command, args);
}

std::string not_allowed(const std::string& command) {
  return "Command " + command + " not allowed by ACL";
}

// A valid argument object for each of the five commands.
struct ValidCall {
  std::string command, args;
};
const ValidCall kValidCalls[] = {
    {"notify", R"({"title":"t"})"},       {"set_unread", R"({"count":3})"},
    {"set_locale", R"({"locale":"en"})"}, {"set_busy", R"({"busy":true})"},
    {"set_theme", R"({"theme":"dark"})"},
};

TEST(HostCommandAccess, GrantsOnlyMainWindowOnPortalDomainAndItsWwwForm) {
  struct Case {
    std::string label, address;
    bool allowed;
  };
  const Case cases[] = {
      {"main", "https://velmora.com/dashboard", true},
      {"main", "https://velmora.com/", true},
      {"main", "https://www.velmora.com/chat/room?x=1#m", true},
      {"main", "https://VELMORA.com/tasks", true},          // the parser lower-cases hosts
      {"main", "https://velmora.com:443/tasks", true},      // the default port disappears
      {"main", "https://user:pw@velmora.com/tasks", true},  // credentials are not in the pattern
      {"main", "https://velmora.com:8443/tasks", false},    // no port in the pattern
      {"main", "https://www.velmora.com:444/", false},
      {"main", "https://velcargo.az/dashboard", false},
      {"main", "https://www.velcargo.az/dashboard", false},
      {"main", "http://velmora.com/dashboard", false},
      {"main", "http://www.velmora.com/dashboard", false},
      {"main", "https://app.velmora.com/", false},
      {"main", "https://www.www.velmora.com/", false},
      {"main", "https://velmora.com./", false},
      {"main", "https://velmora.com.evil.example/", false},
      {"main", "https://evilvelmora.com/", false},
      {"main", "https://login.live.com/oauth20_authorize.srf", false},
      {"main", "https://login.microsoftonline.com/common/oauth2", false},
      {"main", "about:blank", false},
      {"main", "data:text/html,<p>offline</p>", false},
      {"main", "file:///usr/share/velmora/index.html", false},
      {"main", "", false},
      {"main", "velmora.com/dashboard", false},
      {"settings", "https://velmora.com/dashboard", false},
      {"Main", "https://velmora.com/dashboard", false},
      {"", "https://velmora.com/dashboard", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(command_allowed(c.label, c.address), c.allowed) << c.label << " " << c.address;
    for (const auto& v : kValidCalls) {
      fake::FakePlatform fake;
      auto reply = dispatch_command(c.label, c.address, v.command, v.args);
      if (c.allowed) {
        EXPECT_EQ(reply, std::nullopt) << c.label << " " << c.address << " " << v.command;
      } else {
        EXPECT_EQ(reply, not_allowed(v.command)) << c.label << " " << c.address;
      }
    }
  }
}

TEST(HostCommandAccess, RefusedCallHasNoEffect) {
  fake::FakePlatform fake;
  EXPECT_EQ(call("set_busy", R"({"busy":true})", "https://velcargo.az/"), not_allowed("set_busy"));
  EXPECT_FALSE(app::page_busy);
  EXPECT_EQ(call("set_busy", R"({"busy":true})", kPortalPage, "other"), not_allowed("set_busy"));
  EXPECT_FALSE(app::page_busy);
  EXPECT_EQ(call("set_busy", R"({"busy":true})"), std::nullopt);
  EXPECT_TRUE(app::page_busy);
}

TEST(HostCommandAccess, RefusesEveryOtherNameEvenFromAllowedPage) {
  fake::FakePlatform fake;
  for (std::string name : {"set_title", "Notify", "SET_BUSY", "set_busy ", " notify", "",
                           "plugin:window|close", "notify\n"}) {
    EXPECT_EQ(call(name, R"({"busy":true,"title":"t"})"), not_allowed(name)) << name;
  }
  EXPECT_FALSE(app::page_busy);
}

TEST(HostCommandAccess, CheckedBeforeArguments) {
  fake::FakePlatform fake;
  EXPECT_EQ(call("set_unread", "not json", "http://velmora.com/"), not_allowed("set_unread"));
  EXPECT_EQ(call("set_unread", "{}", "https://velmora.com/", "other"), not_allowed("set_unread"));
}

TEST(HostCommandAccess, RejectionTextIsValidUtf8ForAnyName) {
  fake::FakePlatform fake;
  EXPECT_EQ(call("set\xff\xc3", "{}"), "Command set\xEF\xBF\xBD\xEF\xBF\xBD not allowed by ACL");
  EXPECT_EQ(call("уведомить", "{}"), not_allowed("уведомить"));
}

TEST(SetUnreadArguments, AcceptsUnsigned32BitIntegersWrittenAsIntegers) {
  struct Case {
    std::string count;
    std::uint32_t expected;
  };
  const Case cases[] = {{"0", 0}, {"1", 1}, {"4294967295", 4294967295u}, {"42", 42}, {"-0", 0}};
  for (const auto& c : cases) {
    fake::FakePlatform fake;
    notify::unread_count = 99;
    EXPECT_EQ(call("set_unread", R"({"count":)" + c.count + "}"), std::nullopt) << c.count;
    EXPECT_EQ(notify::unread_count, c.expected) << c.count;
  }
}

TEST(SetUnreadArguments, RejectsEverythingElseWithTheReaderDescription) {
  const std::string prefix = "invalid args `count` for command `set_unread`: ";
  struct Case {
    std::string count, problem;
  };
  const Case cases[] = {
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"-4294967296", "invalid value: integer `-4294967296`, expected u32"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected u32"},
      {"18446744073709551616", "invalid value: integer `18446744073709551616`, expected u32"},
      {"2.5", "invalid type: floating point `2.5`, expected u32"},
      {"2.0", "invalid type: floating point `2.0`, expected u32"},
      {"1e3", "invalid type: floating point `1e3`, expected u32"},
      {"1E3", "invalid type: floating point `1E3`, expected u32"},
      {"0.0", "invalid type: floating point `0.0`, expected u32"},
      {"-0.0", "invalid type: floating point `-0.0`, expected u32"},
      {R"("3")", R"(invalid type: string "3", expected u32)"},
      {"true", "invalid type: boolean `true`, expected u32"},
      {"false", "invalid type: boolean `false`, expected u32"},
      {"null", "invalid type: null, expected u32"},
      {"[3]", "invalid type: sequence, expected u32"},
      {R"({"n":3})", "invalid type: map, expected u32"},
  };
  for (const auto& c : cases) {
    fake::FakePlatform fake;
    notify::unread_count = 7;
    EXPECT_EQ(call("set_unread", R"({"count":)" + c.count + "}"), prefix + c.problem) << c.count;
    EXPECT_EQ(notify::unread_count, 7u) << c.count;
  }
}

TEST(SetUnreadArguments, MissingCountIsAMissingKey) {
  fake::FakePlatform fake;
  EXPECT_EQ(call("set_unread", "{}"), "command set_unread missing required key count");
  EXPECT_EQ(call("set_unread", R"({"Count":1,"unread":1})"),
            "command set_unread missing required key count");
}

TEST(NotifyArguments, TitleIsRequiredAndMustBeAString) {
  fake::FakePlatform fake;
  const std::string prefix = "invalid args `title` for command `notify`: ";
  EXPECT_EQ(call("notify", "{}"), "command notify missing required key title");
  EXPECT_EQ(call("notify", R"({"body":"b"})"), "command notify missing required key title");
  EXPECT_EQ(call("notify", R"({"title":3})"),
            prefix + "invalid type: integer `3`, expected a string");
  EXPECT_EQ(call("notify", R"({"title":null})"), prefix + "invalid type: null, expected a string");
  EXPECT_EQ(call("notify", R"({"title":["t"]})"),
            prefix + "invalid type: sequence, expected a string");
  EXPECT_EQ(call("notify", R"({"title":true})"),
            prefix + "invalid type: boolean `true`, expected a string");
  EXPECT_TRUE(fake.notifier.shown.empty());
}

TEST(NotifyArguments, OptionalStringsRejectOtherTypesInTableOrder) {
  fake::FakePlatform fake;
  for (std::string key : {"body", "link", "kind", "id", "roomId", "threadRootId", "href"}) {
    EXPECT_EQ(call("notify", R"({"title":"t",")" + key + R"(":1.5})"),
              "invalid args `" + key +
                  "` for command `notify`: invalid type: floating point "
                  "`1.5`, expected a string");
  }
  // The first bad key in table order is reported, not the first in the text.
  EXPECT_EQ(call("notify", R"({"href":1,"title":"t","link":false,"body":{}})"),
            "invalid args `body` for command `notify`: invalid type: map, expected a string");
  // A missing title is found before a mistyped optional argument.
  EXPECT_EQ(call("notify", R"({"body":1})"), "command notify missing required key title");
  EXPECT_TRUE(fake.notifier.shown.empty());
}

TEST(NotifyArguments, TitleAloneIsEnoughAndNullEqualsAbsent) {
  fake::FakePlatform fake;
  fake.open_window(kPortalPage, /*visible=*/false, /*focused=*/false);
  const std::string chat = R"("title":"Новое сообщение","kind":"chat","roomId":"r1")";
  ASSERT_EQ(call("notify", "{" + chat + "}"), std::nullopt);
  ASSERT_EQ(call("notify", "{" + chat + R"(,"body":null,"link":null,"threadRootId":null})"),
            std::nullopt);
  ASSERT_EQ(call("notify", "{" + chat + R"(,"body":"Привет"})"), std::nullopt);
  ASSERT_EQ(call("notify", R"({"title":"only"})"), std::nullopt);
  ASSERT_EQ(fake.notifier.shown.size(), 4u);
  const auto& absent = fake.notifier.shown[0].toast;
  const auto& null = fake.notifier.shown[1].toast;
  EXPECT_EQ(absent.xml, null.xml);
  EXPECT_EQ(absent.body, null.body);
  EXPECT_NE(fake.notifier.shown[2].toast.xml, absent.xml);  // a present body does show
  EXPECT_EQ(fake.notifier.shown[3].toast.title, "only");
}

TEST(OtherCommandArguments, TypeRules) {
  struct Case {
    std::string command, args;
    platform::CommandReply reply;
  };
  const Case cases[] = {
      {"set_busy", R"({"busy":false})", std::nullopt},
      {"set_busy", R"({"busy":"true"})",
       R"(invalid args `busy` for command `set_busy`: invalid type: string "true", expected a boolean)"},
      {"set_busy", R"({"busy":1})",
       "invalid args `busy` for command `set_busy`: invalid type: integer `1`, expected a boolean"},
      {"set_busy", R"({"busy":null})",
       "invalid args `busy` for command `set_busy`: invalid type: null, expected a boolean"},
      {"set_busy", "{}", "command set_busy missing required key busy"},
      {"set_locale", R"({"locale":"az"})", std::nullopt},
      {"set_locale", R"({"locale":"xx-YY"})", std::nullopt},  // unknown tags are ignored
      {"set_locale", R"({"locale":2})",
       "invalid args `locale` for command `set_locale`: invalid type: integer `2`, expected a "
       "string"},
      {"set_locale", R"({"lang":"en"})", "command set_locale missing required key locale"},
      {"set_theme", R"({"theme":"Dark"})", std::nullopt},
      {"set_theme", R"({"theme":"solarized"})", std::nullopt},
      {"set_theme", R"({"theme":false})",
       "invalid args `theme` for command `set_theme`: invalid type: boolean `false`, expected a "
       "string"},
      {"set_theme", R"({"Theme":"dark"})", "command set_theme missing required key theme"},
  };
  for (const auto& c : cases) {
    fake::FakePlatform fake;
    EXPECT_EQ(call(c.command, c.args), c.reply) << c.command << " " << c.args;
  }
}

TEST(OtherCommandArguments, HandlersRunWithTheExtractedValues) {
  fake::FakePlatform fake;
  fake.open_window(kPortalPage);
  EXPECT_EQ(call("set_busy", R"({"busy":true,"extra":[1,2]})"), std::nullopt);
  EXPECT_TRUE(app::page_busy);
  EXPECT_EQ(call("set_busy", R"({"busy":true,"busy":false})"), std::nullopt);  // last one wins
  EXPECT_FALSE(app::page_busy);
  EXPECT_EQ(call("set_theme", R"({"theme":"dark"})"), std::nullopt);
  EXPECT_EQ(fake.shell.theme, platform::Theme::Dark);
  EXPECT_EQ(call("set_theme", R"({"theme":"Light"})"), std::nullopt);
  EXPECT_EQ(fake.shell.theme, platform::Theme::Dark);
  EXPECT_EQ(call("set_locale", R"({"locale":"en"})"), std::nullopt);
  EXPECT_EQ(tray::current_locale(), tray::Locale::En);
}

TEST(ArgumentText, NotAnObjectOrNotJsonIsInvalidArgsNamingTheFirstKey) {
  fake::FakePlatform fake;
  struct Case {
    std::string command, args, problem_prefix;
  };
  const Case cases[] = {
      {"set_unread", "[]", "invalid type: sequence, expected an object of arguments"},
      {"set_unread", "3", "invalid type: integer `3`, expected an object of arguments"},
      {"notify", "null", "invalid type: null, expected an object of arguments"},
      {"notify", R"("title")", R"(invalid type: string "title", expected an object of arguments)"},
      {"set_busy", "", "parse error"},
      {"set_busy", "{", "parse error"},
      {"set_busy", R"({"busy":true} x)", "parse error"},
      {"set_busy", R"({"busy":tru})", "parse error"},
      {"set_theme", "{'theme':'dark'}", "parse error"},
      {"set_locale", "{\"locale\":\"\xff\"}", "parse error"},
      {"set_unread", R"({"count":1e400})", "number overflow"},
  };
  const std::pair<std::string, std::string> first_keys[] = {{"notify", "title"},
                                                            {"set_unread", "count"},
                                                            {"set_locale", "locale"},
                                                            {"set_busy", "busy"},
                                                            {"set_theme", "theme"}};
  for (const auto& c : cases) {
    std::string key;
    for (const auto& [command, k] : first_keys)
      if (command == c.command) key = k;
    auto reply = call(c.command, c.args);
    ASSERT_TRUE(reply.has_value()) << c.args;
    const std::string prefix = "invalid args `" + key + "` for command `" + c.command + "`: ";
    EXPECT_EQ(reply->rfind(prefix + c.problem_prefix, 0), 0u) << *reply;
    EXPECT_EQ(reply->find("last read"), std::string::npos) << *reply;
  }
  EXPECT_FALSE(app::page_busy);
}

TEST(ArgumentText, DeepNestingIsReadWithoutRecursion) {
  fake::FakePlatform fake;
  const std::size_t depth = 200000;
  std::string deep =
      R"({"busy":true,"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  EXPECT_EQ(call("set_busy", deep), std::nullopt);
  EXPECT_TRUE(app::page_busy);
  std::string nested_busy = R"({"busy":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  EXPECT_EQ(call("set_busy", nested_busy),
            "invalid args `busy` for command `set_busy`: invalid type: sequence, expected a "
            "boolean");
}

}  // namespace
}  // namespace velmora::bridge
