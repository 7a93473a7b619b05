#include "webview/recovery.hpp"

#include <fmt/format.h>

#include "app/launch.hpp"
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

Recovery recover_page(RecoveryState& state, ProcessEnd end, const std::string& shown_address,
                      const std::string& start_address, RecoveryClock::time_point now) {
  const bool again = state.last && now - *state.last < kRecoveryQuiet;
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

}  // namespace velmora::webview
