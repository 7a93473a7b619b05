// The window shell of the GTK backend, the parts that need no window.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "bus_support.hpp"
#include "platform/gtk/backend.hpp"

namespace velmora::dbus_test {
namespace {

TEST(ShellTest, PostedJobsRunOnALaterIterationOfTheMainLoop) {
  std::unique_ptr<platform::Shell> shell = gtk::make_shell();
  // This thread runs the default main context, as the client's main thread does.
  ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));

  std::vector<int> order;
  ASSERT_TRUE(shell->post([&] { order.push_back(1); }).ok());
  EXPECT_TRUE(order.empty()) << "a job posted from the main thread ran inside post()";
  order.push_back(0);

  // Posted from another thread, the job still runs on this one.
  const std::thread::id main_thread = std::this_thread::get_id();
  std::atomic<bool> ran_on_main{false};
  std::thread other([&] {
    (void)shell->post([&] {
      ran_on_main = std::this_thread::get_id() == main_thread;
      order.push_back(2);
    });
  });
  other.join();

  ASSERT_TRUE(run_until([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(ran_on_main);
  g_main_context_release(g_main_context_default());
}

}  // namespace
}  // namespace velmora::dbus_test
