#include "webview/recovery.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app/launch.hpp"
#include "app/lifecycle.hpp"
#include "platform/log.hpp"

namespace velmora::webview {
namespace {

const char* reason_text(ProcessEnd end) {
  switch (end) {
    case ProcessEnd::Crashed:
      return "сбой";
    case ProcessEnd::OutOfMemory:
      return "нехватка памяти";
    case ProcessEnd::Unresponsive:
      return "не отвечает";
    case ProcessEnd::EndedByClient:
      return "остановлен клиентом";
    case ProcessEnd::BrowserEnded:
      return "сбой процесса браузера";
  }
  return "причина неизвестна";
}

}  // namespace

namespace {

Recovery page_hung(RecoveryState& state, RecoveryClock::time_point now, bool page_busy) {
  if (!state.hung_last || now - *state.hung_last > kHangGap) {
    state.hung_since = now;
    state.hung_reloaded = false;
    log::warn(log::kTarget,
              "процесс страницы не отвечает: страница не загружается снова, пока он может "
              "ответить");
  }
  state.hung_last = now;
  if (state.hung_reloaded || page_busy || now - *state.hung_since < kHangReload) return {};
  state.hung_reloaded = true;
  state.last = now;
  log::warn(log::kTarget,
            fmt::format(
                "процесс страницы не отвечает {} с: страница загружается снова",
                std::chrono::duration_cast<std::chrono::seconds>(now - *state.hung_since).count()));
  return {RecoveryStep::Reload, {}};
}

}  // namespace

Recovery recover_page(RecoveryState& state, ProcessEnd end, const std::string& shown_address,
                      const std::string& start_address, RecoveryClock::time_point now) {
  if (end == ProcessEnd::Unresponsive) return page_hung(state, now, app::page_busy.load());
  state.hung_last.reset();
  const bool again = state.last && now - *state.last < kRecoveryQuiet;
  if (end == ProcessEnd::BrowserEnded && again) {
    // Nothing is shown without the browser: made anew once the quiet time
    // is over, unless that is already planned.
    const bool planned = now < *state.last;
    const auto when = *state.last + kRecoveryQuiet;
    const auto delay = std::chrono::ceil<std::chrono::milliseconds>(when - now);
    log::warn(log::kTarget,
              planned ? fmt::format("процесс страницы завершился ({}): элемент страницы уже "
                                    "создаётся заново",
                                    reason_text(end))
                      : fmt::format("процесс страницы завершился ({}): страница загружается "
                                    "снова через {} с",
                                    reason_text(end),
                                    std::chrono::ceil<std::chrono::seconds>(when - now).count()));
    if (planned) return {};
    state.last = when;
    const bool portal = app::is_internal_address(app::parse_address(shown_address));
    return {RecoveryStep::Recreate, portal ? shown_address : start_address, delay};
  }
  const bool recover = !again && end != ProcessEnd::EndedByClient;
  log::warn(log::kTarget,
            fmt::format("процесс страницы завершился ({}): {}", reason_text(end),
                        recover ? "страница загружается снова" : "страница не загружается снова"));
  if (!recover) return {};
  state.last = now;
  // The portal page is loaded again (the offline screen takes over if the
  // portal cannot be reached); any other document gives way to the start page.
  const bool portal = app::is_internal_address(app::parse_address(shown_address));
  if (end == ProcessEnd::BrowserEnded) {
    return {RecoveryStep::Recreate, portal ? shown_address : start_address};
  }
  if (portal) return {RecoveryStep::Reload, {}};
  return {RecoveryStep::Load, start_address};
}

std::chrono::milliseconds recreate_retry_delay(int failures) {
  std::chrono::milliseconds delay{2000};
  for (int i = 1; i < failures && delay < std::chrono::minutes(1); ++i) delay *= 2;
  return std::min<std::chrono::milliseconds>(delay, std::chrono::minutes(1));
}

}  // namespace velmora::webview
