// What the client does when the webview's page process (or the whole browser
// behind the control) has ended: the page is loaded again, at most once in 30
// seconds, so a page that brings its process down at once cannot loop. A page
// process that only stopped answering (it still runs: a busy script, a machine
// that stalls for a while) is not reloaded: a call would drop and typed text
// would be lost. It is said once per episode, and reloaded only when it has
// not answered for a long time and the page does not report itself busy.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace velmora::webview {

enum class ProcessEnd {
  Crashed,        // the page's process failed
  OutOfMemory,    // it went over its memory limit
  Unresponsive,   // it stopped answering (it still runs); said again while it stays so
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
  // How long the backend waits before it acts (a control made anew again
  // within the quiet time waits for its end).
  std::chrono::milliseconds delay{0};
};

using RecoveryClock = std::chrono::steady_clock;

// The time of the last recovery, kept by the backend per window.
struct RecoveryState {
  std::optional<RecoveryClock::time_point> last;
  // The episode of a page process that does not answer: since when, the last
  // report, and whether this episode's one reload was done.
  std::optional<RecoveryClock::time_point> hung_since, hung_last;
  bool hung_reloaded = false;
};

inline constexpr std::chrono::seconds kRecoveryQuiet{30};
// Reports of a page that does not answer further apart than this are episodes
// of their own.
inline constexpr std::chrono::seconds kHangGap{15};
// How long a page may not answer before it is loaded again (never while it
// reports itself busy).
inline constexpr std::chrono::seconds kHangReload{90};

// A browser that ended again within the quiet time is never given up: its
// control is made anew once the quiet time is over, and a making that fails
// is tried again after recreate_retry_delay.
//
// Decides, logs (one Warn line for each end; for a page that does not answer,
// one per episode and one for its reload), and records the recovery in
// `state`. A page that does not answer is never reloaded while it reports
// work in progress (`app::page_busy`: a call).
// `shown_address` is the document shown when the process ended; `start_address`
// the client's start page.
Recovery recover_page(RecoveryState& state, ProcessEnd end, const std::string& shown_address,
                      const std::string& start_address, RecoveryClock::time_point now);

// The wait before the control is made again after `failures` failed
// attempts in a row: 2 s, doubling, at most a minute.
std::chrono::milliseconds recreate_retry_delay(int failures);

}  // namespace velmora::webview
