// The session-bus services in a process that has no session bus at all
// (ctest runs this group without one).

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "bus_support.hpp"
#include "platform/gtk/backend.hpp"

namespace velmora::dbus_test {
namespace {

class NoBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0') {
      GTEST_SKIP() << "a session bus is configured here; ctest runs this group without one";
    }
    // No bus socket in the runtime directory and no X11 autolaunch either.
    setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    unsetenv("DISPLAY");
  }

  TempDir runtime_;
};

TEST_F(NoBusTest, NotifierReportsTheMissingBus) {
  std::unique_ptr<platform::Notifier> notifier = gtk::make_notifier();
  platform::Toast toast;
  toast.title = "Velmora";
  // Known at once: the answers arrive before the calls return.
  std::optional<Status> shown, cleared;
  notifier->show(
      toast, [](const platform::ToastActivation&) {},
      [&](Status status) { shown = std::move(status); });
  notifier->clear_all([&](Status status) { cleared = std::move(status); });
  ASSERT_TRUE(shown && cleared);
  ASSERT_FALSE(shown->ok());
  EXPECT_FALSE(shown->error().empty());
  ASSERT_FALSE(cleared->ok());
  EXPECT_EQ(cleared->error(), shown->error());
}

TEST_F(NoBusTest, TrayCreateFailsAndTheLauncherCountIsDropped) {
  gtk::publish_launcher_count(3);
  std::unique_ptr<platform::Tray> tray = gtk::make_tray();
  platform::TraySpec spec;
  spec.tooltip = "Velmora";
  spec.menu = {{platform::TrayEntry::Kind::Item, "quit", "Выход", false}};
  Status created = tray->create(spec);
  ASSERT_FALSE(created.ok());
  EXPECT_FALSE(created.error().empty());
  EXPECT_FALSE(tray->exists());
  EXPECT_FALSE(tray->set_tooltip("Velmora").ok());
}

}  // namespace
}  // namespace velmora::dbus_test
