#include "bridge/refusals.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::bridge {
namespace {

using namespace std::chrono_literals;

// A frame asking again and again: one line a minute for its kind and origin,
// and the count of what was left out with the next line; other origins and
// kinds have their own minute; all together at most ten lines a minute.
TEST(RefusalLog, OneLinePerKindAndOriginAMinuteWithTheCountLeftOut) {
  RefusalLog log;
  const auto t0 = RefusalLog::Clock::time_point{} + 1000h;
  struct Step {
    std::chrono::milliseconds at;
    const char* kind;
    const char* address;
    std::string written;  // "" when left out
  };
  const std::vector<Step> steps = {
      {0ms, "window", "https://evil.example/a", "L"},
      {1ms, "window", "https://evil.example/b", ""},
      {2ms, "window", "https://evil.example:8443/c", "L"},  // another origin
      {3ms, "download", "https://evil.example/d", "L"},     // another kind
      {59s, "window", "https://evil.example/e", ""},
      {60s, "window", "https://evil.example/f", "L (и ещё 2 с https://evil.example не записано)"},
      {61s, "window", "https://evil.example/g", ""},
      {121s, "window", "https://evil.example/h", "L (и ещё 1 с https://evil.example не записано)"},
      {122s, "window", "not an address", "L"},
      {123s, "window", "mailto:a@b.c", ""},  // no origin either: the same "null"
  };
  for (const auto& step : steps) {
    EXPECT_EQ(log.admit(step.kind, step.address, "L", t0 + step.at), step.written)
        << step.address << " at " << step.at.count();
  }
}

TEST(RefusalLog, AtMostTenLinesAMinuteFromAnyNumberOfOrigins) {
  RefusalLog log;
  const auto t0 = RefusalLog::Clock::time_point{} + 1000h;
  int written = 0;
  for (int i = 0; i < 50; ++i) {
    const std::string address = "https://f" + std::to_string(i) + ".evil.example/";
    if (!log.admit("window", address, "L", t0 + std::chrono::milliseconds(i)).empty()) ++written;
  }
  EXPECT_EQ(written, 10);
  // The next minute: an origin that was left out is said again, with its count.
  EXPECT_EQ(log.admit("window", "https://f20.evil.example/x", "L", t0 + 61s),
            "L (и ещё 1 с https://f20.evil.example не записано)");
}

}  // namespace
}  // namespace velmora::bridge
