#include "app/instance_check.hpp"

namespace velmora::app {

InstanceVerdict InstanceCheck::after_hand_over(HandOverResult result, Clock::time_point now) {
  switch (result) {
    case HandOverResult::Delivered:
      return InstanceVerdict::HandedOver;
    case HandOverResult::NoAnswer:
      // Sending it again could act on it twice; starting beside the running
      // client would break the one-client rule.
      return InstanceVerdict::Unanswered;
    case HandOverResult::NotTaken:
      // It is ending (then its lock comes free soon) or busy with other
      // launches: wait for either, and try it again now and then.
      if (!not_taken_) deadline_ = now + kLockWait;
      not_taken_ = true;
      next_hand_over_ = now + kHandOverRetry;
      break;
    case HandOverResult::NobodyListens:
      break;
  }
  return after_wait(now);
}

InstanceVerdict InstanceCheck::after_wait(Clock::time_point now) const {
  if (now < deadline_) return InstanceVerdict::TryAgain;
  // Starting a second client beside one that still runs and saw the launch
  // would break the one-client rule; ending quietly would lose the launch.
  return not_taken_ ? InstanceVerdict::Refused : InstanceVerdict::RunAlongside;
}

}  // namespace velmora::app
