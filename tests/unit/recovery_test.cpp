#include "webview/recovery.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
      {ProcessEnd::Unresponsive, "https://velmora.com/meet/a", RecoveryStep::Reload, "",
       "WARN velmora_desktop: процесс страницы завершился (не отвечает): страница загружается "
       "снова"},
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
  // Again within 30 s, whatever ended: one Warn each, no second recovery.
  EXPECT_EQ(recover_page(state, ProcessEnd::Crashed, kStart, kStart, t0 + 29s).step,
            RecoveryStep::None);
  EXPECT_EQ(recover_page(state, ProcessEnd::BrowserEnded, kStart, kStart, t0 + 29s).step,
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
                "WARN velmora_desktop: процесс страницы завершился (сбой процесса браузера): "
                "страница не загружается снова",
                "WARN velmora_desktop: процесс страницы завершился (сбой): страница загружается "
                "снова",
                "WARN velmora_desktop: процесс страницы завершился (сбой): страница не "
                "загружается снова"}));
}

}  // namespace
}  // namespace velmora::webview
