#include "bridge/window_opens.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora::bridge {
namespace {

using namespace std::chrono_literals;

// An announcement of the top document's window.open is used once, and only
// for a moment: a frame that opens the same address afterwards is not the top
// document.
TEST(WindowOpens, EachAnnouncementIsUsedOnceAndOnlyForAMoment) {
  WindowOpens opens;
  const auto t0 = WindowOpens::Clock::time_point{} + 1000h;
  opens.announce("https://velmora.com/tasks/1", t0);
  opens.announce("https://velmora.com/tasks/1", t0 + 1ms);  // opened twice
  opens.announce("https://velmora.com/chat", t0 + 2ms);
  EXPECT_FALSE(opens.take("https://velmora.com/other", t0 + 3ms));
  EXPECT_TRUE(opens.take("https://velmora.com/tasks/1", t0 + 3ms));
  EXPECT_TRUE(opens.take("https://velmora.com/tasks/1", t0 + 4ms));
  EXPECT_FALSE(opens.take("https://velmora.com/tasks/1", t0 + 5ms));  // used up
  // Never asked for in time: gone.
  EXPECT_FALSE(opens.take("https://velmora.com/chat", t0 + 2ms + WindowOpens::kValidFor + 1ms));

  opens.announce("https://velmora.com/files", t0 + 10s);
  opens.clear();  // the document went
  EXPECT_FALSE(opens.take("https://velmora.com/files", t0 + 10s));
}

TEST(WindowOpens, OnlyTheNewestAreKept) {
  WindowOpens opens;
  const auto t0 = WindowOpens::Clock::time_point{} + 1000h;
  for (std::size_t i = 0; i <= WindowOpens::kMaxAnnounced; ++i) {
    opens.announce("https://velmora.com/" + std::to_string(i), t0);
  }
  EXPECT_FALSE(opens.take("https://velmora.com/0", t0));
  EXPECT_TRUE(opens.take("https://velmora.com/1", t0));
  EXPECT_TRUE(opens.take("https://velmora.com/" + std::to_string(WindowOpens::kMaxAnnounced), t0));
}

}  // namespace
}  // namespace velmora::bridge
