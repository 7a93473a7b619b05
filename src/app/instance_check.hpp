// The start-up check of a launch: whether it hands itself over to a running
// client, waits, or starts a client of its own. Only the decisions live here;
// the lock, the channel and the clock are the caller's.
#pragma once

#include <chrono>

namespace velmora::app {

// What one attempt to hand the launch to the running client gave.
enum class HandOverResult {
  Delivered,      // the running client acknowledged it: this launch is done
  NobodyListens,  // no channel yet (the running client is starting or ending)
  NotTaken,       // the channel closed without an acknowledgement
  NoAnswer,       // sent, but no acknowledgement within the wait
};

// What the launch does next.
enum class InstanceVerdict {
  TryAgain,      // wait a moment, then try the lock (and the channel) again
  HandedOver,    // end with status 0
  Unanswered,    // end with an error: the launch may still be acted on later
  Refused,       // end with an error: a running client neither took it nor ended
  RunAlongside,  // nobody answers: start a client of its own, without the lock
};

class InstanceCheck {
 public:
  using Clock = std::chrono::steady_clock;

  // A running client takes its lock and opens its channel one step after the
  // other; a launch that finds the lock taken waits this long for the channel.
  static constexpr auto kChannelWait = std::chrono::seconds(3);
  // A launch the running client did not take (it is ending, or dropped the
  // connection) waits this long for the lock, trying the channel again every
  // kHandOverRetry, before it gives up.
  static constexpr auto kLockWait = std::chrono::seconds(10);
  static constexpr auto kHandOverRetry = std::chrono::seconds(1);
  // Pause between two looks at the lock.
  static constexpr auto kRetry = std::chrono::milliseconds(20);

  explicit InstanceCheck(Clock::time_point start) : deadline_(start + kChannelWait) {}

  // The lock is taken by another process: whether to try the channel now.
  bool hand_over_due(Clock::time_point now) const { return now >= next_hand_over_; }

  // The result of an attempt made at `now`.
  InstanceVerdict after_hand_over(HandOverResult result, Clock::time_point now);

  // Nothing more to do at `now` (the lock is still taken): go on waiting or
  // give up.
  InstanceVerdict after_wait(Clock::time_point now) const;

 private:
  Clock::time_point deadline_;
  Clock::time_point next_hand_over_{};
  bool not_taken_ = false;  // a running client saw the launch and did not take it
};

}  // namespace velmora::app
