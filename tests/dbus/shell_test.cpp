// The window shell of the GTK backend, the parts that need no window.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bus_support.hpp"
#include "platform/gtk/backend.hpp"
#include "platform/log.hpp"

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

struct Captured : log::Sink {
  std::vector<log::Record> records;
  void write(const log::Record& record) override { records.push_back(record); }
};

TEST(ShellTest, ToolkitMessagesReachTheClientsLogUnderTheirDomain) {
  auto sink = std::make_shared<Captured>();
  log::set_sink(sink);
  gtk::route_toolkit_messages();
  g_log("Gtk", G_LOG_LEVEL_WARNING, "gtk_widget_show: assertion '%s' failed", "x");
  g_log("GLib-GIO", G_LOG_LEVEL_CRITICAL, "critical %d", 1);
  g_log("WebKit", G_LOG_LEVEL_MESSAGE, "a message");
  g_log("WebKit", G_LOG_LEVEL_DEBUG, "too chatty");
  g_log(nullptr, G_LOG_LEVEL_WARNING, "no domain");
  log::set_sink(nullptr);

  std::vector<std::tuple<log::Level, std::string, std::string>> seen;
  for (const log::Record& r : sink->records) seen.emplace_back(r.level, r.target, r.message);
  const std::vector<std::tuple<log::Level, std::string, std::string>> expected = {
      {log::Level::Warn, "Gtk", "gtk_widget_show: assertion 'x' failed"},
      {log::Level::Error, "GLib-GIO", "critical 1"},
      {log::Level::Info, "WebKit", "a message"},
      {log::Level::Warn, "glib", "no domain"},
  };
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace velmora::dbus_test
