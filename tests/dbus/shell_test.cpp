// The window shell of the GTK backend, the parts that need no window.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bus_support.hpp"
#include "common/log_capture.hpp"
#include "platform/gtk/backend.hpp"
#include "platform/gtk/session_services.hpp"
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

TEST(ShellTest, WindowIconCarriesTheBadgeScaledInItsTopRightQuarter) {
  const platform::Image plain = gtk::window_icon_image(std::nullopt);
  ASSERT_GT(plain.width, 0);
  ASSERT_EQ(plain.width, plain.height);
  const int size = plain.width, half = size / 2;
  auto at = [](const platform::Image& image, int x, int y) {
    const auto i = static_cast<std::size_t>((y * image.width + x) * 4);
    return std::vector<std::uint8_t>(image.rgba.begin() + static_cast<std::ptrdiff_t>(i),
                                     image.rgba.begin() + static_cast<std::ptrdiff_t>(i + 4));
  };

  // A 32 x 32 badge: opaque red with a blue top-left pixel, transparent elsewhere on the
  // bottom row.
  platform::Image badge{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0)};
  for (int y = 0; y < 31; ++y) {
    for (int x = 0; x < 32; ++x) {
      const std::uint8_t red[4] = {217, 45, 32, 255};
      std::copy(red, red + 4, badge.rgba.begin() + (y * 32 + x) * 4);
    }
  }
  const std::uint8_t blue[4] = {0, 0, 255, 255};
  std::copy(blue, blue + 4, badge.rgba.begin());

  const platform::Image with = gtk::window_icon_image(badge);
  ASSERT_EQ(with.width, size);
  ASSERT_EQ(with.height, size);
  const int scale = half / 32;  // whole pixels for the usual icon sizes
  ASSERT_GE(scale, 1);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const bool in_badge = x >= size - half && y < half;
      const int bx = (x - (size - half)) / scale, by = y / scale;
      if (!in_badge || by == 31) {
        // Outside the quarter, and under the badge's transparent row: the icon itself.
        ASSERT_EQ(at(with, x, y), at(plain, x, y)) << x << "," << y;
      } else {
        ASSERT_EQ(at(with, x, y), at(badge, bx, by)) << x << "," << y;
      }
    }
  }
  // The blue pixel lands in the top-left corner of the quarter, scaled.
  EXPECT_EQ(at(with, size - half, 0), std::vector<std::uint8_t>(blue, blue + 4));
  EXPECT_EQ(at(with, size - half + scale - 1, scale - 1),
            std::vector<std::uint8_t>(blue, blue + 4));

  // No badge (a count of 0): the plain icon again, whatever was shown before.
  EXPECT_EQ(gtk::window_icon_image(std::nullopt).rgba, plain.rgba);
  EXPECT_EQ(gtk::window_icon_image(platform::Image{}).rgba, plain.rgba);
}

TEST(ShellTest, ToolkitMessagesReachTheClientsLogUnderTheirDomain) {
  auto sink = std::make_shared<test::LogCapture>();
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
