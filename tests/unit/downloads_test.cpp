/*
 * Checks the download helpers: cleaning a file name suggested by the server, the rule for a
 * download being complete, counting active downloads, the warnings logged on failures, the toast
 * for a finished download, and the check on who may start a download. Each tracking test builds a
 * FakePlatform and then calls attach_download_tracking, which installs download_starting and
 * download_requested callbacks on the fake web view. The start helper hands a FakeDownload to
 * download_starting, and FakeDownload::change sends state notifications to the handler registered
 * on that download. After each step the test reads the shared active_downloads counter and checks
 * the fake's log records for the expected warnings, or for none.
 */
#include "webview/downloads.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake/fake_platform.hpp"
#include "tray/strings.hpp"

namespace velmora {
namespace {

using platform::DownloadState;

// Creates a fake download already in the given state and passes it to the callback that
// attach_download_tracking installed, so the tracker reads that state at start; the download is
// returned so the test can drive later state changes.
std::shared_ptr<fake::FakeDownload> start(fake::FakePlatform& fake,
                                          DownloadState state = DownloadState::InProgress) {
  auto download = std::make_shared<fake::FakeDownload>();
  download->current = state;
  fake.webview.download_starting(download);
  return download;
}

TEST(SafeDownloadName, CleansTheServersSuggestion) {
  struct Case {
    std::string suggested, expected;
  };
  // The stem is 300 single-byte letters, beyond the limit the expected results imply: 251 bytes of
  // stem plus the four bytes of ".pdf" make 255.
  const std::string long_stem(300, 'a');
  // This stem is 400 bytes of two-byte UTF-8 letters. The expected cut is 250 bytes, one fewer
  // than for the ASCII stem, because 251 bytes would split a letter: 250 + 4 = 254.
  const std::string cyrillic_stem = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "ж";  // two bytes each
    return s;
  }();
  // The cases cover path parts removed up to the last slash or backslash, leading dots and
  // surrounding spaces stripped, and a trailing dot dropped. Control characters and the
  // right-to-left override are removed. Characters forbidden in file names become underscores, and
  // so does each invalid UTF-8 byte, so two bad bytes give two. A name left empty falls back to
  // "download".
  const std::vector<Case> cases = {
      {"report.pdf", "report.pdf"},
      {"Отчёт за март.xlsx", "Отчёт за март.xlsx"},
      {"__init__.py", "__init__.py"},
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\x\\evil.exe", "evil.exe"},
      {"dir/", "download"},
      {".bashrc", "bashrc"},
      {"...hidden.txt", "hidden.txt"},
      {"  spaced.txt  ", "spaced.txt"},
      {"trailing.", "trailing"},
      {"a\x01"
       "b\x1f"
       "c\x7f"
       ".txt",
       "abc.txt"},
      {"new\nline.txt", "newline.txt"},
      {"rtl\u202Efdp.exe", "rtlfdp.exe"},
      {"a<b>c:d\"e|f?g*h.txt", "a_b_c_d_e_f_g_h.txt"},
      {"bad\xff\xfe.txt", "bad__.txt"},
      {"", "download"},
      {".", "download"},
      {"..", "download"},
      {"\x01\x02", "download"},
      {" . ", "download"},
      {long_stem + ".pdf", std::string(251, 'a') + ".pdf"},
      {cyrillic_stem + ".doc", cyrillic_stem.substr(0, 250) + ".doc"},
  };
  for (const Case& c : cases) {
    // The suggestion is streamed into the failure message so that a broken case names itself.
    EXPECT_EQ(webview::safe_download_name(c.suggested), c.expected) << c.suggested;
  }
  // A smaller limit, for an engine that adds to the name while it writes.
  EXPECT_EQ(webview::safe_download_name(long_stem + ".pdf", 238), std::string(234, 'a') + ".pdf");
  // With a limit of 238 bytes, the ASCII stem keeps 234 bytes (234 + 4 = 238). The two-byte stem
  // also keeps 234, an even count that ends on a letter boundary.
  EXPECT_EQ(webview::safe_download_name(cyrillic_stem + ".doc", 238),
            cyrillic_stem.substr(0, 234) + ".doc");
}

TEST(DownloadComplete, AllAnnouncedBytesOrNoLength) {
  struct Case {
    std::uint64_t expected, received;
    bool complete;
  };
  // A download counts as complete when the received bytes reach the announced length, or when the
  // length is 0 (none announced). Receiving more than announced also counts as complete.
  const std::vector<Case> cases = {
      {1000, 1000, true}, {1000, 999, false}, {1000, 0, false},
      {0, 0, true},       {0, 500, true},     {1000, 4000, true},  // decoded beyond the length
  };
  for (const Case& c : cases) {
    EXPECT_EQ(webview::download_complete(c.expected, c.received), c.complete)
        << c.expected << " " << c.received;
  }
}

// Each download raises the shared counter when it starts and lowers it once on its first finishing
// state, whether Completed or Interrupted. Repeated finishing notifications leave the counter at
// zero instead of taking it below zero, and nothing is logged.
TEST(DownloadTracking, TwoDownloadsCountUpAndDown) {
  fake::FakePlatform fake;
  webview::attach_download_tracking();
  ASSERT_TRUE(fake.webview.download_starting);

  auto first = start(fake);
  EXPECT_EQ(webview::active_downloads.load(), 1u);
  auto second = start(fake);
  EXPECT_EQ(webview::active_downloads.load(), 2u);
  first->change(DownloadState::Completed);
  EXPECT_EQ(webview::active_downloads.load(), 1u);
  second->change(DownloadState::Interrupted);  // cancelled by the user
  EXPECT_EQ(webview::active_downloads.load(), 0u);
  // Later notifications of a finished download change nothing.
  first->change(DownloadState::Completed);
  second->change(DownloadState::Interrupted);
  EXPECT_EQ(webview::active_downloads.load(), 0u);
  EXPECT_TRUE(fake.logs->records.empty());
}

TEST(DownloadTracking, FollowsStateSequences) {
  struct Case {
    const char* name;
    DownloadState initial;
    std::vector<DownloadState> changes;
    // Interrupted is not counted as active because the download may resume. A start in InProgress,
    // or a move from Interrupted to InProgress, adds one; a move from InProgress to Interrupted or
    // Completed takes one away; repeating the same state changes nothing. For example,
    // paused_and_resumed goes 1, then 0 on I, 1 on P, still 1 on the second P, 0 on I, 1 on P and
    // 0 on C.
    std::vector<std::uint32_t> counts;  // the count at start, then after each change
  };
  const auto P = DownloadState::InProgress, I = DownloadState::Interrupted,
             C = DownloadState::Completed;
  const Case cases[] = {
      {"completes", P, {C}, {1, 0}},
      {"paused_and_resumed", P, {I, P, P, I, P, C}, {1, 0, 1, 1, 0, 1, 0}},
      {"interrupted_at_start_then_resumed", I, {P, C}, {0, 1, 0}},
      {"interrupted_at_start_stays", I, {I, I}, {0, 0, 0}},
      {"completed_at_start", C, {C}, {0, 0}},
      {"repeated_in_progress", P, {P, P}, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds its own fake and attaches again, and expects the counter to begin at that
    // case's own first count.
    fake::FakePlatform fake;
    webview::attach_download_tracking();
    auto download = start(fake, c.initial);
    // A download that starts Interrupted or Completed still gets a handler, so a later InProgress
    // can be counted.
    ASSERT_TRUE(download->handler);
    EXPECT_EQ(webview::active_downloads.load(), c.counts[0]);
    for (std::size_t i = 0; i < c.changes.size(); ++i) {
      download->change(c.changes[i]);
      EXPECT_EQ(webview::active_downloads.load(), c.counts[i + 1]) << "after change " << i;
    }
  }
}

// When registering the state handler fails, the download is never counted and keeps no handler.
// One warning is logged under the downloads target, carrying the registration error text.
TEST(DownloadTracking, FailedRegistrationNeverHoldsTheCount) {
  fake::FakePlatform fake;
  webview::attach_download_tracking();
  auto download = std::make_shared<fake::FakeDownload>();
  download->register_fails = true;
  fake.webview.download_starting(download);
  EXPECT_EQ(webview::active_downloads.load(), 0u);
  EXPECT_FALSE(download->handler);
  EXPECT_EQ(fake.logs->lines(),
            std::vector<std::string>{
                "WARN velmora_desktop::downloads: скачивание не отслеживается: cannot register"});

  // A tracked download alongside is unaffected.
  auto other = start(fake);
  EXPECT_EQ(webview::active_downloads.load(), 1u);
  other->change(DownloadState::Completed);
  EXPECT_EQ(webview::active_downloads.load(), 0u);
}

// When the state cannot be read at start, the download stays untracked without a word: no count,
// no handler and no log record, unlike a failed registration.
TEST(DownloadTracking, UnreadableStateAtStartIsNotObserved) {
  fake::FakePlatform fake;
  webview::attach_download_tracking();
  auto download = std::make_shared<fake::FakeDownload>();
  download->state_fails = true;
  fake.webview.download_starting(download);
  EXPECT_EQ(webview::active_downloads.load(), 0u);
  EXPECT_FALSE(download->handler);
  EXPECT_TRUE(fake.logs->records.empty());
}

// A change whose state cannot be read is dropped without touching the count or the log. The
// tracker still holds InProgress as the counted state, so the next readable Completed takes one
// away.
TEST(DownloadTracking, UnreadableStateChangeIsIgnored) {
  fake::FakePlatform fake;
  webview::attach_download_tracking();
  auto download = start(fake);
  ASSERT_EQ(webview::active_downloads.load(), 1u);

  download->state_fails = true;
  download->change(DownloadState::Completed);
  EXPECT_EQ(webview::active_downloads.load(), 1u);

  // The next readable change is judged against what was counted.
  download->state_fails = false;
  download->change(DownloadState::Completed);
  EXPECT_EQ(webview::active_downloads.load(), 0u);
  EXPECT_TRUE(fake.logs->records.empty());
}

// The registered handler must not hold a strong reference to its download. Once the test's shared
// pointer leaves scope the download is destroyed, as the expired weak pointer shows.
TEST(DownloadTracking, HandlerDoesNotKeepTheDownloadAlive) {
  fake::FakePlatform fake;
  webview::attach_download_tracking();
  std::weak_ptr<fake::FakeDownload> weak;
  {
    auto download = start(fake);
    weak = download;
  }
  EXPECT_TRUE(weak.expired());
}

// When the web view refuses download events, no starting callback is installed and one warning is
// logged with the refusal text.
TEST(DownloadTracking, AttachFailureIsLogged) {
  fake::FakePlatform fake;
  fake.webview.download_error = "no download events";
  webview::attach_download_tracking();
  EXPECT_FALSE(fake.webview.download_starting);
  EXPECT_EQ(fake.logs->lines(),
            std::vector<std::string>{
                "WARN velmora_desktop::downloads: скачивания не считаются: no download events"});
}

// With no web view service at all, one record is logged under the downloads target. Only its
// prefix is checked, because the reason text that follows is not fixed here.
TEST(DownloadTracking, AbsentWebviewIsLogged) {
  fake::FakePlatform fake;
  platform::services().webview = nullptr;
  webview::attach_download_tracking();
  ASSERT_EQ(fake.logs->records.size(), 1u);
  EXPECT_EQ(fake.logs->records[0].target, "velmora_desktop::downloads");
  EXPECT_EQ(fake.logs->records[0].message.rfind("скачивания не считаются: ", 0), 0u);
}

// track_download accepts a null download and does nothing, not even log.
TEST(DownloadTracking, NullDownloadIsIgnored) {
  fake::FakePlatform fake;
  webview::track_download(nullptr);
  EXPECT_EQ(webview::active_downloads.load(), 0u);
  EXPECT_TRUE(fake.logs->records.empty());
}

// The toast appears only while the main window is not visible. With the English locale its title
// is the English text and its body is the file name. The locale is set back to Russian at the end
// so that later tests find the locale they expect.
TEST(DownloadTracking, FinishedDownloadIsAnnouncedOnlyWhileTheWindowIsNotShown) {
  fake::FakePlatform fake;
  tray::store_locale(tray::Locale::En);
  fake.open_window("https://velmora.com/dashboard", /*visible=*/true);
  webview::announce_finished_download("report.pdf");
  EXPECT_TRUE(fake.notifier.shown.empty());

  fake.shell.visible = false;
  webview::announce_finished_download("report.pdf");
  ASSERT_EQ(fake.notifier.shown.size(), 1u);
  EXPECT_EQ(fake.notifier.shown[0].toast.title, "Download finished");
  EXPECT_EQ(fake.notifier.shown[0].toast.body, std::optional<std::string>("report.pdf"));
  tray::store_locale(tray::Locale::Ru);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// The page's own downloads go ahead; a frame of another site saves a file only
// after the user's click or key press in it.
TEST(DownloadOrigin, WhoMayStartADownload) {
  // referrer is the page that asked for the file, top_document says whether the top document
  // itself became the file, and user_gesture says whether a click or key press started the
  // download.
  struct Case {
    std::string referrer;
    bool top_document, user_gesture, admitted;
  };
  const std::string top = "https://velmora.com/dashboard";
  // A request is admitted when it comes from the top document, when it carries a user gesture, or
  // when its referrer has exactly the top page's scheme, host and port. Without a gesture, an
  // empty, opaque or unparsable referrer is refused.
  const Case cases[] = {
      {"", true, false, true},                                 // the page became the file
      {"https://outside.example/embed", false, true, true},    // the user clicked in a frame
      {"https://velmora.com/dashboard", false, false, true},   // the page's <a download>
      {"https://velmora.com/", false, false, true},            // ... with an origin referrer
      {"https://outside.example/embed", false, false, false},  // a frame of another site
      {"https://www.velmora.com/chat", false, false, false},   // another origin of the portal
      {"https://velmora.com:8443/chat", false, false, false},  // another port
      {"http://velmora.com/chat", false, false, false},        // another scheme
      {"", false, false, false},                               // no referrer sent
      {"data:text/html,x", false, false, false},               // an opaque origin
      {"not an address", false, false, false},
  };
  for (const auto& c : cases) {
    fake::FakePlatform fake;
    webview::attach_download_tracking();
    // attach_download_tracking also installs a request callback, and the case checks that it gives
    // the same verdict as download_admitted.
    ASSERT_TRUE(fake.webview.download_requested);
    platform::DownloadOrigin origin{"https://velmora.com/files/report.pdf", c.referrer, top,
                                    c.top_document, c.user_gesture};
    EXPECT_EQ(webview::download_admitted(origin), c.admitted) << c.referrer;
    EXPECT_EQ(fake.webview.download_requested(origin), c.admitted) << c.referrer;
    // Only a refusal logs, and then exactly one warning naming the requested file; an admitted
    // download logs nothing.
    std::vector<std::string> warned;
    for (const auto& r : fake.logs->records) {
      EXPECT_EQ(r.level, log::Level::Warn);
      EXPECT_EQ(r.target, "velmora_desktop::downloads");
      warned.push_back(r.message);
    }
    EXPECT_EQ(warned,
              c.admitted
                  ? std::vector<std::string>{}
                  : std::vector<std::string>{"скачивание без действия пользователя отклонено: "
                                             "https://velmora.com/files/report.pdf"})
        << c.referrer;
  }
  // An opaque top document admits no referrer either.
  EXPECT_FALSE(webview::download_admitted(
      {"blob:null/1", "data:text/html,x", "data:text/html,x", false, false}));
}

}  // namespace
}  // namespace velmora
