#include "app/single_instance.hpp"

#include <gtest/gtest.h>

#include "app/launch.hpp"
#include "app/lifecycle.hpp"
#include "bridge/page.hpp"
#include "fake/fake_platform.hpp"
#include "platform/handover.hpp"
#include "tray/strings.hpp"
#include "webview/downloads.hpp"

namespace velmora::app {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;
using Reader = platform::HandOverReader;

// ------------------------------------------------------------- payload ---

TEST(LaunchPayload, DirectoryThenEachArgumentAfterABarThenOneNul) {
  struct Case {
    std::string directory;
    std::vector<std::string> args;
    std::string payload;
  };
  const Case cases[] = {
      {"/home/u", {"/usr/bin/velmora"}, "/home/u|/usr/bin/velmora\0"s},
      {"/home/u",
       {"/usr/bin/velmora", "--open=/chat", "--hidden"},
       "/home/u|/usr/bin/velmora|--open=/chat|--hidden\0"s},
      {"", {"velmora", ""}, "|velmora|\0"s},
      {"/tmp/a|b", {"v", "--open=/x|y"}, "/tmp/a|b|v|--open=/x|y\0"s},  // not escaped
      {"/home/Юля", {"v", "--open=/поиск"}, "/home/Юля|v|--open=/поиск\0"s},
      {"/", {}, "/\0"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(launch_payload(c.directory, c.args), c.payload) << c.payload;
  }
}

TEST(ReadLaunchPayload, SplitsAtEveryBarAndReplacesIllFormedText) {
  struct Case {
    std::string data;
    std::string directory;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"/home/u|/usr/bin/velmora|--open=/chat\0"s, "/home/u", {"/usr/bin/velmora", "--open=/chat"}},
      // A bar inside an argument (or the directory) splits it.
      {"/tmp/a|b|v|--open=/x|y\0"s, "/tmp/a", {"b", "v", "--open=/x", "y"}},
      {"|v||\0"s, "", {"v", "", ""}},
      {"/only-a-directory\0"s, "/only-a-directory", {}},
      {"\0"s, "", {}},
      {"", "", {}},
      // The text ends at the first NUL; without one, at the end of the data.
      {"/d|v|--copy-link\0|--open=/chat\0"s, "/d", {"v", "--copy-link"}},
      {"/d|v|--hidden", "/d", {"v", "--hidden"}},
      // Ill-formed UTF-8 becomes U+FFFD, one per maximal ill-formed part.
      {"/d\xFF|v|--open=/\xE2\x82|\xC0\xAF\0"s,
       "/d\xEF\xBF\xBD",
       {"v", "--open=/\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"/home/Юля|v|--open=/поиск\0"s, "/home/Юля", {"v", "--open=/поиск"}},
  };
  for (const auto& c : cases) {
    const ForwardedLaunch launch = read_launch_payload(c.data);
    EXPECT_EQ(launch.working_directory, c.directory) << c.data;
    EXPECT_EQ(launch.args, c.args) << c.data;
  }
}

TEST(ReadLaunchPayload, ReadsBackWhatWasBuiltWhenNothingHoldsABar) {
  const std::vector<std::string> args = {"/opt/Velmora/velmora", "--open=/tasks/new?x=1#y", "",
                                         "--copy-link"};
  const ForwardedLaunch launch = read_launch_payload(launch_payload("/srv/Юля", args));
  EXPECT_EQ(launch.working_directory, "/srv/Юля");
  EXPECT_EQ(launch.args, args);
}

// ---------------------------------------------------- forwarded launches ---

constexpr const char* kPage = "https://velmora.com/feed?x=1";

bool came_forward(const fake::FakeShell& shell) {
  for (const auto& call : shell.calls)
    if (call == "show") return true;
  return false;
}

std::string open_call(const std::string& path) {
  return "window.__vlDesktop.open(" + bridge::js_string(path) + ",null)";
}

TEST(HandleForwardedLaunch, CopyOpenOrBringForward) {
  struct Case {
    std::vector<std::string> args;
    bool copies;
    bool forward;
    std::optional<std::string> opens;  // the fallback address of the open script
  };
  const std::string dashboard = "https://velmora.com/dashboard";
  const Case cases[] = {
      {{"velmora"}, false, true, std::nullopt},
      // "--hidden" is not looked at: the window comes forward even then.
      {{"velmora", "--hidden"}, false, true, std::nullopt},
      {{"velmora", "--copy-link"}, true, false, std::nullopt},
      // Copying wins over opening, wherever it stands.
      {{"velmora", "--copy-link", "--open=/chat"}, true, false, std::nullopt},
      {{"velmora", "--open=/chat", "--copy-link"}, true, false, std::nullopt},
      {{"velmora", "--COPY-LINK"}, false, true, std::nullopt},
      {{"velmora", "--open=/tasks/new"}, false, true, "https://velmora.com/tasks/new"},
      {{"velmora", "--open=chat", "--hidden"}, false, true, "https://velmora.com/chat"},
      // An empty or refused target opens the dashboard.
      {{"velmora", "--open="}, false, true, dashboard},
      {{"velmora", "--open=https://example.com/chat"}, false, true, dashboard},
      {{"velmora", "--open=https://velmora.com:8443/chat"}, false, true, dashboard},
      {{"velmora", "--open=mailto:a@b.c"}, false, true, dashboard},
      // Only the first target counts, even when it is refused.
      {{"velmora", "--open=http://velmora.com/x", "--open=/chat"}, false, true, dashboard},
      {{"velmora", "--open=/calendar", "--open=/chat"},
       false,
       true,
       "https://velmora.com/calendar"},
      {{}, false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.args);
    fake::FakePlatform fake;
    fake.open_window(kPage, /*visible=*/false, /*focused=*/false);
    handle_forwarded_launch(c.args, "/home/u");

    EXPECT_EQ(fake.clipboard.text, c.copies ? std::optional<std::string>(kPage) : std::nullopt)
        << label;
    EXPECT_EQ(came_forward(fake.shell), c.forward) << label;
    EXPECT_EQ(fake.shell.visible, c.forward) << label;
    if (c.opens) {
      const auto target = parse_address(*c.opens);
      ASSERT_EQ(fake.shell.scripts.size(), 1u) << label;
      EXPECT_EQ(fake.shell.scripts[0], bridge::open_script(*target, std::nullopt, *target))
          << label;
      EXPECT_NE(fake.shell.scripts[0].find(open_call(std::string(target->path()))),
                std::string::npos)
          << label;
    } else if (!c.copies) {
      EXPECT_TRUE(fake.shell.scripts.empty()) << label;
    }
    EXPECT_TRUE(fake.shell.navigations.empty()) << label;
    if (c.copies) {
      // The window is hidden: a notice with the address tells the user.
      ASSERT_EQ(fake.notifier.shown.size(), 1u) << label;
      EXPECT_EQ(fake.notifier.shown[0].toast.title, tray::ui_text(tray::UiText::LinkCopied));
      EXPECT_EQ(fake.notifier.shown[0].toast.body, std::optional<std::string>(kPage));
    }
  }
}

// "--quit" (the uninstallers) ends the client through its normal exit, at
// once and before anything else in the launch: no question even while the
// page is busy or downloads run, no window, no copy, no page opened.
TEST(HandleForwardedLaunch, QuitExitsAtOnceWithoutTheBusyQuestion) {
  struct Case {
    std::vector<std::string> args;
    bool busy;
    unsigned downloads;
  };
  const Case cases[] = {
      {{"velmora", "--quit"}, false, 0},
      {{"velmora", "--quit"}, true, 0},
      {{"velmora", "--quit"}, false, 2},
      {{"velmora", "--copy-link", "--open=/chat", "--quit"}, true, 1},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.args) + (c.busy ? " busy" : "") +
                              " downloads " + std::to_string(c.downloads);
    fake::FakePlatform fake;
    fake.open_window(kPage, /*visible=*/false, /*focused=*/false);
    page_busy = c.busy;
    webview::active_downloads = c.downloads;
    handle_forwarded_launch(c.args, "/home/u");
    EXPECT_EQ(fake.shell.exit_code, 0) << label;
    EXPECT_TRUE(fake.dialogs.questions.empty()) << label;
    EXPECT_FALSE(came_forward(fake.shell)) << label;
    EXPECT_EQ(fake.clipboard.text, std::nullopt) << label;
    EXPECT_TRUE(fake.shell.scripts.empty()) << label;
    EXPECT_TRUE(fake.shell.navigations.empty()) << label;
    ASSERT_EQ(fake.logs->records.size(), 1u) << label;
    EXPECT_EQ(fake.logs->records[0].level, log::Level::Info) << label;
    EXPECT_EQ(fake.logs->records[0].target, "velmora_desktop") << label;
    EXPECT_EQ(fake.logs->records[0].message, "выход по запросу другого запуска (--quit)") << label;
  }
}

// Any other launch leaves the client running.
TEST(HandleForwardedLaunch, OnlyTheWholeQuitArgumentEndsTheClient) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"velmora"},
                                               {"velmora", "--QUIT"},
                                               {"velmora", "--quit=1"},
                                               {"velmora", "--open=--quit"},
                                               {"velmora", "-quit"}}) {
    fake::FakePlatform fake;
    fake.open_window(kPage, false, false);
    handle_forwarded_launch(args, "");
    EXPECT_EQ(fake.shell.exit_code, std::nullopt) << ::testing::PrintToString(args);
  }
}

TEST(AsksToQuit, WholeElementOnly) {
  EXPECT_TRUE(asks_to_quit({"velmora", "--quit"}));
  EXPECT_TRUE(asks_to_quit({"--quit"}));
  EXPECT_TRUE(asks_to_quit({"velmora", "--hidden", "--quit", "--open=/x"}));
  EXPECT_FALSE(asks_to_quit({}));
  EXPECT_FALSE(asks_to_quit({"velmora", "--Quit", "--quit ", " --quit", "--quit=yes"}));
}

TEST(HandleForwardedLaunch, OpenNavigatesWhenThePageCannotBeAsked) {
  fake::FakePlatform fake;
  fake.open_window("data:text/html,offline", /*visible=*/false, /*focused=*/false);
  handle_forwarded_launch({"velmora", "--open=/search"}, "");
  EXPECT_TRUE(fake.shell.visible);
  EXPECT_TRUE(fake.shell.scripts.empty());
  EXPECT_EQ(fake.shell.navigations, std::vector<std::string>{"https://velmora.com/search"});
}

TEST(HandleForwardedLaunch, OpenLeavesARunningMeetingAlone) {
  fake::FakePlatform fake;
  fake.open_window("https://velmora.com/meet/room-7", /*visible=*/false, /*focused=*/false);
  fake.shell.minimised = true;
  page_busy = true;
  handle_forwarded_launch({"velmora", "--open=/chat"}, "");
  EXPECT_TRUE(fake.shell.visible);
  EXPECT_FALSE(fake.shell.minimised);
  EXPECT_TRUE(fake.shell.scripts.empty());
  EXPECT_TRUE(fake.shell.navigations.empty());
}

TEST(ReceiveHandOver, OnlyTheLaunchTagIsActedOn) {
  const std::string payload = launch_payload("/d", {"velmora", "--open=/chat|--copy-link"});
  {
    fake::FakePlatform fake;
    fake.open_window(kPage, false, false);
    receive_hand_over(kHandOverTag, payload);
    // The bar split the argument: "--copy-link" arrived on its own and won.
    EXPECT_EQ(fake.clipboard.text, std::optional<std::string>(kPage));
    EXPECT_FALSE(came_forward(fake.shell));
  }
  for (std::uint32_t tag : {0u, 1541u, 1543u, 0xFFFFFFFFu}) {
    fake::FakePlatform fake;
    fake.open_window(kPage, false, false);
    receive_hand_over(tag, payload);
    EXPECT_TRUE(fake.shell.calls.empty()) << tag;
    EXPECT_EQ(fake.clipboard.text, std::nullopt) << tag;
    EXPECT_TRUE(fake.notifier.shown.empty()) << tag;
  }
  fake::FakePlatform fake;  // garbage is a launch without arguments: the window comes forward
  fake.open_window(kPage, false, false);
  receive_hand_over(kHandOverTag, "\xFF\xFE\0\x01"s);
  EXPECT_TRUE(came_forward(fake.shell));
}

// -------------------------------------------------------------- message ---

std::string header(std::uint32_t tag, std::uint32_t token_size, std::uint32_t payload_size) {
  std::string out;
  for (std::uint32_t v : {tag, token_size, payload_size})
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xFF);
  return out;
}

TEST(HandOverMessage, LayoutIsTagSizesTokenPayload) {
  const std::string payload = launch_payload("/d", {"v", "--copy-link"});
  EXPECT_EQ(platform::hand_over_message(kHandOverTag, "tok_TIME123", payload),
            header(1542, 11, static_cast<std::uint32_t>(payload.size())) + "tok_TIME123" + payload);
  // A token that could not be one is not sent.
  for (std::string_view token : {""sv, "a b"sv, "tok\n"sv, "т"sv}) {
    EXPECT_EQ(platform::hand_over_message(kHandOverTag, token, payload),
              header(1542, 0, static_cast<std::uint32_t>(payload.size())) + payload);
  }
  EXPECT_EQ(platform::hand_over_message(kHandOverTag, std::string(1025, 'x'), "p"),
            header(1542, 0, 1) + "p");
}

TEST(HandOverReader, ReadsAWholeMessageHoweverItIsCut) {
  const std::string payload = launch_payload("/d", {"v", "--open=/chat"});
  const std::string message = platform::hand_over_message(kHandOverTag, "id-1_TIME5", payload);
  for (std::size_t piece : {message.size(), std::size_t{1}, std::size_t{5}, std::size_t{12}}) {
    Reader reader(kHandOverTag);
    Reader::State state = Reader::State::NeedMore;
    for (std::size_t at = 0; at < message.size(); at += piece) {
      EXPECT_EQ(state, Reader::State::NeedMore) << piece;
      state = reader.feed(std::string_view(message).substr(at, piece));
    }
    EXPECT_EQ(state, Reader::State::Complete) << piece;
    EXPECT_EQ(reader.tag(), kHandOverTag);
    EXPECT_EQ(reader.token(), "id-1_TIME5");
    EXPECT_EQ(reader.payload(), payload);
  }
}

TEST(HandOverReader, DecidesOnOtherTagsLimitsAndStrayBytes) {
  struct Case {
    std::string name;
    std::string bytes;
    Reader::State state;
  };
  const std::string big(64 * 1024, 'a');
  const Case cases[] = {
      {"nothing yet", "", Reader::State::NeedMore},
      {"half a header", header(1542, 0, 4).substr(0, 7), Reader::State::NeedMore},
      {"header only", header(1542, 0, 4), Reader::State::NeedMore},
      {"payload cut short", header(1542, 0, 4) + "ab", Reader::State::NeedMore},
      // Another tag is decided by the header alone.
      {"other tag", header(1541, 0, 4), Reader::State::Ignored},
      {"zero tag with body", header(0, 0, 1) + "x", Reader::State::Ignored},
      {"payload at the limit", header(1542, 0, 64 * 1024) + big, Reader::State::Complete},
      {"payload over the limit", header(1542, 0, 64 * 1024 + 1), Reader::State::Bad},
      {"huge payload size", header(1542, 0, 0xFFFFFFFF), Reader::State::Bad},
      {"token over the limit", header(1542, 1025, 1), Reader::State::Bad},
      {"bytes after the message", header(1542, 0, 1) + "xy", Reader::State::Bad},
      {"empty payload", header(1542, 0, 0), Reader::State::Complete},
  };
  for (const auto& c : cases) {
    Reader reader(kHandOverTag);
    EXPECT_EQ(reader.feed(c.bytes), c.state) << c.name;
    EXPECT_EQ(reader.state(), c.state) << c.name;
  }
  // Once decided the state stays, except that more bytes spoil a complete message.
  Reader ignored(kHandOverTag);
  ignored.feed(header(7, 0, 0));
  EXPECT_EQ(ignored.feed(header(1542, 0, 0)), Reader::State::Ignored);
  Reader complete(kHandOverTag);
  ASSERT_EQ(complete.feed(header(1542, 0, 0)), Reader::State::Complete);
  EXPECT_EQ(complete.feed(""), Reader::State::Complete);
  EXPECT_EQ(complete.feed("x"), Reader::State::Bad);
}

TEST(HandOverReader, AnUnusableTokenIsDroppedButTheLaunchStands) {
  Reader reader(kHandOverTag);
  ASSERT_EQ(reader.feed(header(1542, 4, 2) + "a\nb " + "x\0"s), Reader::State::Complete);
  EXPECT_EQ(reader.token(), "");
  EXPECT_EQ(reader.payload(), "x\0"s);
}

}  // namespace
}  // namespace velmora::app
