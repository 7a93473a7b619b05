/*
 * Checks command-line parsing, the mapping of an open target to the start address, and the
 * predicates that classify an address as portal, internal, portal page or meeting page.
 * read_launch_options matches whole arguments exactly and case-sensitively, including the first
 * one. start_address keeps only https portal addresses on the default port and relative paths, and
 * falls back to the dashboard for anything else.
 */
#include "app/launch.hpp"

#include <gtest/gtest.h>

namespace velmora::app {
namespace {

TEST(LaunchOptions, ReadsWholeElementsExactly) {
  struct Case {
    std::vector<std::string> args;
    bool hidden;
    std::optional<std::string> target;
    bool copy_link;
    bool quit = false;
  };
  // Only the exact forms --hidden, --copy-link, --quit and --open=<target> count. --open followed
  // by a separate argument is ignored, the first --open= wins, and an empty --open= gives an empty
  // target rather than none. "--open=--quit" sets the target, not quit.
  const Case cases[] = {
      {{"velmora"}, false, std::nullopt, false},
      {{"velmora", "--hidden"}, true, std::nullopt, false},
      {{"velmora", "--open=/chat", "--hidden"}, true, "/chat", false},
      {{"velmora", "--open="}, false, "", false},
      {{"velmora", "--open=http://x", "--open=/chat"}, false, "http://x", false},
      {{"velmora", "--HIDDEN", "--hidden=1", "-hidden", "--open", "/chat"},
       false,
       std::nullopt,
       false},
      {{"velmora", "--copy-link"}, false, std::nullopt, true},
      {{"--hidden"}, true, std::nullopt, false},  // the program path counts too
      {{"velmora", "--quit"}, false, std::nullopt, false, true},
      {{"velmora", "--hidden", "--quit", "--copy-link"}, true, std::nullopt, true, true},
      {{"velmora", "--QUIT", "--quit=1", "-quit", "--open=--quit"}, false, "--quit", false},
  };
  for (const auto& c : cases) {
    auto options = read_launch_options(c.args);
    // The last argument labels a failing case.
    EXPECT_EQ(options.hidden, c.hidden) << c.args.back();
    EXPECT_EQ(options.open_target, c.target) << c.args.back();
    EXPECT_EQ(options.copy_link, c.copy_link) << c.args.back();
    EXPECT_EQ(options.quit, c.quit) << c.args.back();
  }
}

TEST(StartAddress, ResolvesPortalTargetsAndFallsBackToDashboard) {
  struct Case {
    std::optional<std::string> target;
    std::string expected;
  };
  // A relative path, with or without a leading slash, is joined to the portal. The host is
  // lowercased, the default port 443 is dropped, and a scheme-relative address gets https. http,
  // another site, a non-default port, a host ending in a dot, a non-web scheme and a sign-in host
  // outside the portal all give the dashboard.
  const Case cases[] = {
      {std::nullopt, "https://velmora.com/dashboard"},
      {"", "https://velmora.com/dashboard"},
      {"/chat", "https://velmora.com/chat"},
      {"chat", "https://velmora.com/chat"},
      {"/tasks/new", "https://velmora.com/tasks/new"},
      {"https://www.velmora.com/tasks/42?x=1#c3", "https://www.velmora.com/tasks/42?x=1#c3"},
      {"https://WWW.Velmora.com:443/a", "https://www.velmora.com/a"},
      {"//velcargo.az/x", "https://velcargo.az/x"},
      {"http://www.velmora.com/tasks/42", "https://velmora.com/dashboard"},
      {"https://example.com/", "https://velmora.com/dashboard"},
      {"https://velmora.com:8443/chat", "https://velmora.com/dashboard"},
      {"https://velmora.com./chat", "https://velmora.com/dashboard"},
      {"mailto:a@velmora.com", "https://velmora.com/dashboard"},
      {"data:text/html,hi", "https://velmora.com/dashboard"},
      {"https://login.live.com/", "https://velmora.com/dashboard"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(start_address(c.target).href(), c.expected) << c.target.value_or("(none)");
  }
}

TEST(AddressTests, PortalInternalAndMeetingPages) {
  struct Case {
    const char* address;
    bool portal, internal, page, meeting;
  };
  // Portal means https on a portal host, on any port; internal adds the sign-in hosts, on any
  // port; page also requires the default port. Meeting requires the first path segment to be
  // exactly meet in lower case, with or without further segments. about:blank parses but matches
  // none of these.
  const Case cases[] = {
      {"https://velmora.com/meet", true, true, true, true},
      {"https://velmora.com/meet/room-7#x", true, true, true, true},
      {"https://velmora.com/meeting", true, true, true, false},
      {"https://velmora.com/Meet/x", true, true, true, false},
      {"https://velcargo.az:8443/meet", true, true, false, false},
      {"https://www.velcargo.az/", true, true, true, false},
      {"http://velmora.com/meet", false, false, false, false},
      {"https://sub.velmora.com/", false, false, false, false},
      {"https://login.microsoftonline.com/common", false, true, false, false},
      {"https://login.live.com:444/", false, true, false, false},
      {"about:blank", false, false, false, false},
  };
  for (const auto& c : cases) {
    auto address = parse_address(c.address);
    ASSERT_TRUE(address) << c.address;
    EXPECT_EQ(is_portal_address(address), c.portal) << c.address;
    EXPECT_EQ(is_internal_address(address), c.internal) << c.address;
    EXPECT_EQ(is_portal_page(address), c.page) << c.address;
    EXPECT_EQ(is_meeting_page(address), c.meeting) << c.address;
  }
  // An absent address is neither portal nor internal.
  EXPECT_FALSE(is_portal_address(std::nullopt));
  EXPECT_FALSE(is_internal_address(std::nullopt));
}

}  // namespace
}  // namespace velmora::app
