/*
 * Tests the webview media-permission code. portal_origins gives the four portal origins in host
 * order. media_grant_test and decide_permission judge camera and microphone requests from the
 * frame's address and the top page's address. attach_media_permissions registers that decision as
 * the fake webview's handler and resets stored decisions for each portal origin. The attach tests
 * build a FakePlatform first so its webview and log records exist before attach runs, then check
 * the resets and warning lines it leaves.
 */
#include "webview/media.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake/fake_platform.hpp"

namespace velmora {
namespace {

using platform::PermissionDecision;
using platform::PermissionKind;
using platform::PermissionRequest;

TEST(MediaPermissions, PortalOriginsFollowTheHostOrder) {
  const std::array<std::string, 4> expected = {"https://velmora.com", "https://www.velmora.com",
                                               "https://velcargo.az", "https://www.velcargo.az"};
  EXPECT_EQ(webview::portal_origins(), expected);
}

// One table row: name becomes the test-name suffix through the lambda at the instantiation,
// requesting is the frame's address, top is the page's address, and granted is the expected answer
// of media_grant_test.
struct GrantCase {
  const char* name;
  const char* requesting;
  const char* top;
  bool granted;
};

class MediaGrantTest : public ::testing::TestWithParam<GrantCase> {};

// A granted row must give Allow for camera and microphone alike, and a refused row gives Default
// rather than a denial.
TEST_P(MediaGrantTest, GrantsOnlyPortalFramesOfMeetingPages) {
  const auto& c = GetParam();
  EXPECT_EQ(webview::media_grant_test(c.requesting, c.top), c.granted);
  // Both kinds follow the same test; other kinds never get an answer.
  for (const PermissionKind kind : {PermissionKind::Camera, PermissionKind::Microphone}) {
    EXPECT_EQ(webview::decide_permission({kind, c.requesting, c.top}),
              c.granted ? PermissionDecision::Allow : PermissionDecision::Default);
  }
  EXPECT_EQ(webview::decide_permission({PermissionKind::Other, c.requesting, c.top}),
            PermissionDecision::Default);
}

constexpr const char* kMeeting = "https://velmora.com/meet/room-7";

// Per the rows, a grant needs an https frame on one of the four portal hosts, at the default port
// written or omitted, and an https portal top page whose path is exactly /meet or starts with
// /meet/, compared case-sensitively. The frame's path does not matter ("/embed" is granted), but a
// meet path only in the frame does not count; subdomains, other ports and unparsable or empty
// addresses are refused.
INSTANTIATE_TEST_SUITE_P(
    GrantTable, MediaGrantTest,
    ::testing::Values(
        GrantCase{"meeting_page", kMeeting, kMeeting, true},
        GrantCase{"meet_exactly", "https://velmora.com/meet", "https://velmora.com/meet", true},
        GrantCase{"meet_with_query", kMeeting, "https://velmora.com/meet?x=1#y", true},
        GrantCase{"frame_on_other_portal_host", "https://www.velcargo.az/embed", kMeeting, true},
        GrantCase{"meeting_on_sister_www", "https://www.velcargo.az/meet/a",
                  "https://www.velcargo.az/meet/a", true},
        GrantCase{"default_port_dropped", "https://velmora.com:443/meet/a",
                  "https://velmora.com:443/meet/a", true},
        GrantCase{"meeting_prefix_only", "https://velmora.com/meeting",
                  "https://velmora.com/meeting", false},
        GrantCase{"meet_upper_case", "https://velmora.com/Meet/a", "https://velmora.com/Meet/a",
                  false},
        GrantCase{"chat_page", "https://velmora.com/chat", "https://velmora.com/chat", false},
        GrantCase{"meet_only_in_frame", "https://velmora.com/meet/a", "https://velmora.com/chat",
                  false},
        GrantCase{"foreign_frame", "https://meet.example.com/room", kMeeting, false},
        GrantCase{"portal_subdomain_frame", "https://media.velmora.com/x", kMeeting, false},
        GrantCase{"http_frame", "http://velmora.com/meet/a", kMeeting, false},
        GrantCase{"frame_with_port", "https://velmora.com:8443/meet/a", kMeeting, false},
        GrantCase{"top_with_port", kMeeting, "https://velmora.com:8443/meet/a", false},
        GrantCase{"top_foreign", kMeeting, "https://example.com/meet/a", false},
        GrantCase{"unparsable_frame", "https://velmora.com:99999/meet", kMeeting, false},
        GrantCase{"unparsable_top", kMeeting, "not an address", false},
        GrantCase{"empty_addresses", "", "", false}),
    [](const ::testing::TestParamInfo<GrantCase>& info) { return std::string(info.param.name); });

// Eight records in portal order, camera before microphone for each origin, written as "kind
// origin" the way the fake stores them.
std::vector<std::string> expected_resets() {
  std::vector<std::string> out;
  for (const char* origin : {"https://velmora.com", "https://www.velmora.com",
                             "https://velcargo.az", "https://www.velcargo.az"}) {
    out.push_back(std::string("2 ") + origin);  // camera
    out.push_back(std::string("1 ") + origin);  // microphone
  }
  return out;
}

// The handler the fake holds is the one under test: it allows a meeting page and leaves a chat
// page at Default, and a fully successful attach logs nothing.
TEST(MediaPermissions, AttachRegistersTheHandlerAndResetsEightDecisions) {
  fake::FakePlatform fake;
  webview::attach_media_permissions(webview::portal_origins());
  ASSERT_TRUE(fake.webview.permission);
  EXPECT_EQ(fake.webview.permission({PermissionKind::Camera, kMeeting, kMeeting}),
            PermissionDecision::Allow);
  EXPECT_EQ(fake.webview.permission(
                {PermissionKind::Camera, "https://velmora.com/chat", "https://velmora.com/chat"}),
            PermissionDecision::Default);
  EXPECT_EQ(fake.webview.permission_resets, expected_resets());
  EXPECT_TRUE(fake.logs->records.empty());
}

// A failed registration leaves the handler empty, yet all eight resets still run and one warning
// carries the fake's error text.
TEST(MediaPermissions, RegistrationFailureStillResets) {
  fake::FakePlatform fake;
  fake.webview.permission_error = "event unavailable";
  webview::attach_media_permissions(webview::portal_origins());
  EXPECT_FALSE(fake.webview.permission);
  EXPECT_EQ(fake.webview.permission_resets, expected_resets());
  EXPECT_EQ(fake.logs->lines(),
            std::vector<std::string>{
                "WARN velmora_desktop::media: разрешения камеры не подключены: event unavailable"});
}

// When the permission store cannot be reached, the handler is still registered but no reset is
// attempted, and a single warning is logged instead of eight.
TEST(MediaPermissions, AnUnreachableProfileIsLoggedOnceAndNothingIsReset) {
  fake::FakePlatform fake;
  fake.webview.permission_store_error = "ICoreWebView2_13 is not available";
  webview::attach_media_permissions(webview::portal_origins());
  EXPECT_TRUE(fake.webview.permission);
  EXPECT_TRUE(fake.webview.permission_resets.empty());
  EXPECT_EQ(fake.logs->lines(),
            std::vector<std::string>{"WARN velmora_desktop::media: сохранённые разрешения камеры "
                                     "не сброшены: ICoreWebView2_13 is not available"});
}

// One reset fails as it is called and two fail in their completions; each gives the same warning
// prefix, the lines follow the reset order, and all eight resets are still recorded.
TEST(MediaPermissions, EachFailedResetIsLoggedAndTheOthersStillRun) {
  fake::FakePlatform fake;
  fake.webview.reset_errors["2 https://www.velmora.com"] = "profile busy";
  fake.webview.reset_completion_errors["1 https://velcargo.az"] = "access denied";
  fake.webview.reset_completion_errors["2 https://www.velcargo.az"] = "not found";
  webview::attach_media_permissions(webview::portal_origins());
  EXPECT_EQ(fake.webview.permission_resets, expected_resets());
  const std::string prefix =
      "WARN velmora_desktop::media: сохранённое разрешение камеры не сброшено: ";
  EXPECT_EQ(fake.logs->lines(),
            (std::vector<std::string>{prefix + "profile busy", prefix + "access denied",
                                      prefix + "not found"}));
}

// With completions held, attach itself logs nothing, so the warning must come from inside the
// completion when it finally runs; running them backwards shows the order does not matter.
TEST(MediaPermissions, CompletionsAreLoggedWhenTheyArrive) {
  fake::FakePlatform fake;
  fake.webview.hold_reset_completions = true;
  fake.webview.reset_completion_errors["1 https://velmora.com"] = "late failure";
  webview::attach_media_permissions(webview::portal_origins());
  ASSERT_EQ(fake.webview.held_resets.size(), 8u);
  EXPECT_TRUE(fake.logs->records.empty());
  // Completions may arrive in any order.
  for (auto it = fake.webview.held_resets.rbegin(); it != fake.webview.held_resets.rend(); ++it) {
    (*it)();
  }
  EXPECT_EQ(fake.logs->lines(),
            std::vector<std::string>{"WARN velmora_desktop::media: сохранённое разрешение "
                                     "камеры не сброшено: late failure"});
}

// With no webview service, attach returns without resetting or logging anything.
TEST(MediaPermissions, AbsentWebviewMeansNoFeature) {
  fake::FakePlatform fake;
  platform::services().webview = nullptr;
  webview::attach_media_permissions(webview::portal_origins());
  EXPECT_TRUE(fake.webview.permission_resets.empty());
  EXPECT_TRUE(fake.logs->records.empty());
}

}  // namespace
}  // namespace velmora
