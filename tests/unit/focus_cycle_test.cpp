#include "app/focus_cycle.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velmora::app {
namespace {

using Stops = std::vector<std::size_t>;

TEST(F6, FromThePageEveryBarInOrder) {
  EXPECT_EQ(f6_stops({false, false, false}), (Stops{0, 1, 2}));
  EXPECT_EQ(f6_stops({false}), (Stops{0}));
}

TEST(F6, FromABarTheBarsAfterIt) {
  EXPECT_EQ(f6_stops({true, false, false}), (Stops{1, 2}));
  EXPECT_EQ(f6_stops({false, true, false}), (Stops{2}));
}

TEST(F6, FromTheLastBarOrWithoutBarsThePage) {
  EXPECT_EQ(f6_stops({false, false, true}), Stops{});
  EXPECT_EQ(f6_stops({}), Stops{});
}

TEST(F6, ABarInsideABarCountsAsTheInnerOne) {
  // The downloads area holds one bar per download: both hold the keyboard.
  EXPECT_EQ(f6_stops({true, true, false}), (Stops{2}));
}

}  // namespace
}  // namespace velmora::app
