/*
 * Walks InstanceCheck through launches that find the single-instance lock already held, feeding it
 * hand-over results and clock readings. At each step the test first asks hand_over_due whether an
 * attempt is due at that time. It then passes the attempt's HandOverResult to after_hand_over, or
 * calls after_wait when no attempt is made, and compares the verdict. The cases fix the timing:
 * nobody listening is retried until 3 s after start, and a NotTaken refusal opens a 10 s wait,
 * counted from the first refusal, with attempts one second apart. An unanswered message ends the
 * check at once.
 */
#include "app/instance_check.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora::app {
namespace {

using namespace std::chrono_literals;
using Clock = InstanceCheck::Clock;
using Result = HandOverResult;
using Verdict = InstanceVerdict;

// One step of a launch that finds the lock taken: at `at` after its start it
// either tries the channel (getting `result`) or only looks at the clock.
struct Step {
  // The step's offset from the time the check was created; it is added to a default time point to
  // give now.
  Clock::duration at;
  std::optional<Result> result;  // nothing: no attempt, just the wait
  bool due;                      // whether an attempt is due at `at`
  Verdict verdict;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(InstanceCheck, DecidesBetweenWaitingHandingOverAndStartingItsOwn) {
  // In the late-refusal case the first NotTaken comes at 2900 ms, so the lock wait ends at 2900 +
  // 10000 = 12900 ms: 12899 still gives TryAgain and 12900 gives Refused. At 3500 ms no attempt is
  // due, because less than a second has passed since that refusal.
  const Case cases[] = {
      {"acknowledged at once", {{0ms, Result::Delivered, true, Verdict::HandedOver}}},
      {"acknowledged once the channel appears",
       {{0ms, Result::NobodyListens, true, Verdict::TryAgain},
        {20ms, Result::NobodyListens, true, Verdict::TryAgain},
        {2900ms, Result::Delivered, true, Verdict::HandedOver}}},
      {"nobody listens within the channel wait: a client of its own",
       {{0ms, Result::NobodyListens, true, Verdict::TryAgain},
        {2999ms, Result::NobodyListens, true, Verdict::TryAgain},
        {3s, Result::NobodyListens, true, Verdict::RunAlongside}}},
      {"sent but never answered: an error, never sent twice",
       {{0ms, Result::NoAnswer, true, Verdict::Unanswered}}},
      {"not taken: the next attempt a second later, the lock waited for ten seconds",
       {{0ms, Result::NotTaken, true, Verdict::TryAgain},
        {500ms, std::nullopt, false, Verdict::TryAgain},
        {1s, Result::NotTaken, true, Verdict::TryAgain},
        // Past the channel wait, but the lock wait began with the first refusal.
        {3500ms, std::nullopt, true, Verdict::TryAgain},
        {9999ms, std::nullopt, true, Verdict::TryAgain},
        {10s, std::nullopt, true, Verdict::Refused}}},
      {"not taken, then taken on a later attempt",
       {{0ms, Result::NotTaken, true, Verdict::TryAgain},
        {1s, Result::NotTaken, true, Verdict::TryAgain},
        {2s, Result::Delivered, true, Verdict::HandedOver}}},
      {"not taken late in the channel wait: the lock wait starts then",
       {{2900ms, Result::NotTaken, true, Verdict::TryAgain},
        {3500ms, std::nullopt, false, Verdict::TryAgain},
        {12899ms, std::nullopt, true, Verdict::TryAgain},
        {12900ms, std::nullopt, true, Verdict::Refused}}},
      {"not taken, then nobody listens (the client ended) until the wait is over",
       {{0ms, Result::NotTaken, true, Verdict::TryAgain},
        {1s, Result::NobodyListens, true, Verdict::TryAgain},
        {1020ms, Result::NobodyListens, true, Verdict::TryAgain},
        {10s, Result::NobodyListens, true, Verdict::Refused}}},
  };
  for (const auto& c : cases) {
    // A default time point is the clock's epoch; only the differences from it matter.
    const Clock::time_point start{};
    InstanceCheck check(start);
    for (const auto& step : c.steps) {
      const Clock::time_point now = start + step.at;
      // Builds the label for failure messages from the case name and the step's offset in
      // milliseconds.
      const std::string where =
          std::string(c.name) + " at " +
          std::to_string(std::chrono::milliseconds(
                             std::chrono::duration_cast<std::chrono::milliseconds>(step.at))
                             .count()) +
          " ms";
      // Checked before the step's own call, so it reflects the state the previous step left.
      EXPECT_EQ(check.hand_over_due(now), step.due) << where;
      const Verdict verdict =
          step.result ? check.after_hand_over(*step.result, now) : check.after_wait(now);
      EXPECT_EQ(verdict, step.verdict) << where;
    }
  }
}

}  // namespace
}  // namespace velmora::app
