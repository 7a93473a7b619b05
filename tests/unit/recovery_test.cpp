#include "webview/recovery.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/lifecycle.hpp"
#include "fake/fake_platform.hpp"

namespace velmora::webview {
namespace {

using namespace std::chrono_literals;

constexpr const char* kStart = "https://velmora.com/dashboard";

TEST(PageRecovery, DecidesByWhatEndedAndWhatWasShown) {
  struct Case {
    ProcessEnd end;
    std::string shown;
    RecoveryStep step;
    std::string address;
    std::string log;
  };
  const std::vector<Case> cases = {
      {ProcessEnd::Crashed, "https://velmora.com/chat/5", RecoveryStep::Reload, "",
       "WARN velmora_desktop: процесс страницы завершился (сбой): страница загружается снова"},
      {ProcessEnd::OutOfMemory, "https://www.velcargo.az/", RecoveryStep::Reload, "",
       "WARN velmora_desktop: процесс страницы завершился (нехватка памяти): страница "
       "загружается снова"},
      // Only stopped answering (it still runs): not reloaded at the first report.
      {ProcessEnd::Unresponsive, "https://velmora.com/meet/a", RecoveryStep::None, "",
       "WARN velmora_desktop: процесс страницы не отвечает: страница не загружается снова, пока "
       "он может ответить"},
      // A document that is not the portal's gives way to the start page.
      {ProcessEnd::Crashed, "https://login.example.com/sso", RecoveryStep::Load, kStart,
       "WARN velmora_desktop: процесс страницы завершился (сбой): страница загружается снова"},
      {ProcessEnd::Crashed, "data:text/html,offline", RecoveryStep::Load, kStart,
       "WARN velmora_desktop: процесс страницы завершился (сбой): страница загружается снова"},
      {ProcessEnd::Crashed, "", RecoveryStep::Load, kStart,
       "WARN velmora_desktop: процесс страницы завершился (сбой): страница загружается снова"},
      // The browser behind the control: made anew, then the same choice of page.
      {ProcessEnd::BrowserEnded, "https://velmora.com/chat/5", RecoveryStep::Recreate,
       "https://velmora.com/chat/5",
       "WARN velmora_desktop: процесс страницы завершился (сбой процесса браузера): страница "
       "загружается снова"},
      {ProcessEnd::BrowserEnded, "https://example.com/", RecoveryStep::Recreate, kStart,
       "WARN velmora_desktop: процесс страницы завершился (сбой процесса браузера): страница "
       "загружается снова"},
      // Ended by the client itself: nothing to recover.
      {ProcessEnd::EndedByClient, "https://velmora.com/chat/5", RecoveryStep::None, "",
       "WARN velmora_desktop: процесс страницы завершился (остановлен клиентом): страница не "
       "загружается снова"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    fake::FakePlatform fake;
    RecoveryState state;
    const auto now = RecoveryClock::now();
    const Recovery recovery = recover_page(state, c.end, c.shown, kStart, now);
    EXPECT_EQ(recovery.step, c.step);
    EXPECT_EQ(recovery.address, c.address);
    EXPECT_EQ(fake.logs->lines(), std::vector<std::string>{c.log});
    EXPECT_EQ(state.last.has_value(), c.step != RecoveryStep::None);
  }
}

TEST(PageRecovery, AtMostOnceInThirtySeconds) {
  fake::FakePlatform fake;
  RecoveryState state;
  const auto t0 = RecoveryClock::now();
  EXPECT_EQ(recover_page(state, ProcessEnd::Crashed, kStart, kStart, t0).step,
            RecoveryStep::Reload);
  // Again within 30 s: one Warn, no second recovery.
  EXPECT_EQ(recover_page(state, ProcessEnd::Crashed, kStart, kStart, t0 + 29s).step,
            RecoveryStep::None);
  // The quiet time counts from the last recovery, not from the last failure.
  EXPECT_EQ(recover_page(state, ProcessEnd::Crashed, kStart, kStart, t0 + 30s).step,
            RecoveryStep::Reload);
  EXPECT_EQ(recover_page(state, ProcessEnd::Crashed, kStart, kStart, t0 + 59s).step,
            RecoveryStep::None);
  EXPECT_EQ(fake.logs->lines(),
            (std::vector<std::string>{
                "WARN velmora_desktop: процесс страницы завершился (сбой): страница загружается "
                "снова",
                "WARN velmora_desktop: процесс страницы завершился (сбой): страница не "
                "загружается снова",
                "WARN velmora_desktop: процесс страницы завершился (сбой): страница загружается "
                "снова",
                "WARN velmora_desktop: процесс страницы завершился (сбой): страница не "
                "загружается снова"}));
}

// A page process that stops answering is reported again every few seconds
// while it stays so (a laptop that stalls, a busy script): one line for the
// episode, no reload; only after a long episode, and never while the page
// reports a call, is the page loaded again, once per episode.
TEST(PageRecovery, APageThatStopsAnsweringIsNotReloadedSoon) {
  struct Report {
    std::chrono::seconds at;
    bool busy;
    RecoveryStep step;
  };
  struct Case {
    const char* name;
    std::vector<Report> reports;
    std::size_t lines;
  };
  const std::vector<Case> cases = {
      {"four reports on a meeting page",
       {{0s, true, RecoveryStep::None},
        {5s, true, RecoveryStep::None},
        {10s, true, RecoveryStep::None},
        {15s, true, RecoveryStep::None}},
       1},
      {"a long episode, busy until the end",
       {{0s, true, RecoveryStep::None},
        {10s, true, RecoveryStep::None},
        {90s, true, RecoveryStep::None},  // 80 s apart: a new episode
        {100s, true, RecoveryStep::None},
        {180s, true, RecoveryStep::None}},
       3},
      {"a long episode of an idle page",
       {{0s, false, RecoveryStep::None},
        {10s, false, RecoveryStep::None},
        {20s, false, RecoveryStep::None},
        {30s, false, RecoveryStep::None},
        {40s, false, RecoveryStep::None},
        {50s, false, RecoveryStep::None},
        {60s, false, RecoveryStep::None},
        {70s, false, RecoveryStep::None},
        {80s, false, RecoveryStep::None},
        {90s, false, RecoveryStep::Reload},
        {100s, false, RecoveryStep::None},   // once per episode
        {200s, false, RecoveryStep::None}},  // a new episode
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakePlatform fake;
    RecoveryState state;
    const auto t0 = RecoveryClock::now();
    for (const auto& report : c.reports) {
      app::page_busy = report.busy;
      EXPECT_EQ(recover_page(state, ProcessEnd::Unresponsive, "https://velmora.com/meet/a", kStart,
                             t0 + report.at)
                    .step,
                report.step)
          << report.at.count();
    }
    EXPECT_EQ(fake.logs->lines().size(), c.lines) << ::testing::PrintToString(fake.logs->lines());
  }
  app::page_busy = false;
}

// Without its browser the window shows nothing: a browser that ends again
// within the quiet time is made anew once it is over (once, however often it
// ends meanwhile), and a making that fails is tried again, less and less often.
TEST(PageRecovery, ABrowserThatEndsAgainIsNeverGivenUp) {
  fake::FakePlatform fake;
  RecoveryState state;
  const auto t0 = RecoveryClock::now();
  const std::string chat = "https://velmora.com/chat/5";
  Recovery first = recover_page(state, ProcessEnd::BrowserEnded, chat, kStart, t0);
  EXPECT_EQ(first.step, RecoveryStep::Recreate);
  EXPECT_EQ(first.delay, 0ms);
  Recovery again = recover_page(state, ProcessEnd::BrowserEnded, chat, kStart, t0 + 10s);
  EXPECT_EQ(again.step, RecoveryStep::Recreate);
  EXPECT_EQ(again.address, chat);
  EXPECT_EQ(again.delay, 20000ms);
  // Ended once more before that: already planned.
  EXPECT_EQ(recover_page(state, ProcessEnd::BrowserEnded, chat, kStart, t0 + 15s).step,
            RecoveryStep::None);
  // Made anew at t0 + 30 s: the quiet time counts from then.
  Recovery later =
      recover_page(state, ProcessEnd::BrowserEnded, "https://example.com/", kStart, t0 + 45s);
  EXPECT_EQ(later.step, RecoveryStep::Recreate);
  EXPECT_EQ(later.address, kStart);
  EXPECT_EQ(later.delay, 15000ms);
  EXPECT_EQ(fake.logs->lines(),
            (std::vector<std::string>{
                "WARN velmora_desktop: процесс страницы завершился (сбой процесса браузера): "
                "страница загружается снова",
                "WARN velmora_desktop: процесс страницы завершился (сбой процесса браузера): "
                "страница загружается снова через 20 с",
                "WARN velmora_desktop: процесс страницы завершился (сбой процесса браузера): "
                "элемент страницы уже создаётся заново",
                "WARN velmora_desktop: процесс страницы завершился (сбой процесса браузера): "
                "страница загружается снова через 15 с"}));

  const std::vector<std::chrono::milliseconds> delays = {2s, 4s, 8s, 16s, 32s, 60s, 60s};
  for (std::size_t i = 0; i < delays.size(); ++i) {
    EXPECT_EQ(recreate_retry_delay(static_cast<int>(i) + 1), delays[i]) << i;
  }
  EXPECT_EQ(recreate_retry_delay(1000), 60s);
}

}  // namespace
}  // namespace velmora::webview
