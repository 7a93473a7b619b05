// What the client does when the webview's page process (or the whole browser
// behind the control) has ended: the page is loaded again, at most once in 30
// seconds, so a page that brings its process down at once cannot loop.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace velmora::webview {

enum class ProcessEnd {
  Crashed,        // the page's process failed
  OutOfMemory,    // it went over its memory limit
  Unresponsive,   // it stopped answering and was ended
  EndedByClient,  // the client ended it itself: nothing to recover
  BrowserEnded,   // the browser process behind the control failed
};

enum class RecoveryStep {
  None,      // the window stays as it is until the next navigation
  Reload,    // the shown portal page is loaded again
  Load,      // `address` is loaded (the shown document was not the portal's)
  Recreate,  // the control is made again, then `address` is loaded
};

struct Recovery {
  RecoveryStep step = RecoveryStep::None;
  std::string address;
};

using RecoveryClock = std::chrono::steady_clock;

// The time of the last recovery, kept by the backend per window.
struct RecoveryState {
  std::optional<RecoveryClock::time_point> last;
};

inline constexpr std::chrono::seconds kRecoveryQuiet{30};

// Decides, logs one Warn line, and records the recovery in `state`.
// `shown_address` is the document shown when the process ended; `start_address`
// the client's start page.
Recovery recover_page(RecoveryState& state, ProcessEnd end, const std::string& shown_address,
                      const std::string& start_address, RecoveryClock::time_point now);

}  // namespace velmora::webview
