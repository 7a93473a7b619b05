// Smoke test against a real notification server (Debian's notification-daemon),
// which needs a display: ctest runs it under xvfb-run.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bus_support.hpp"
#include "platform/gtk/backend.hpp"
#include "platform/gtk/session_services.hpp"

namespace velmora::dbus_test {
namespace {

constexpr const char* kServerName = "org.freedesktop.Notifications";

TEST(NotificationDaemonTest, AcceptsEveryKindOfToastAndClosesThemOnClear) {
  if (auto missing = private_bus_missing()) GTEST_SKIP() << *missing;
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display: run under xvfb-run";
  const std::string daemon = VELMORA_NOTIFICATION_DAEMON;
  if (access(daemon.c_str(), X_OK) != 0) GTEST_SKIP() << daemon << " is not installed";
  if (name_has_owner(kServerName)) {
    GTEST_SKIP() << "the session bus is not private: " << kServerName << " is already served";
  }

  Peer server;
  ASSERT_EQ(server.start({daemon}, kServerName), "");
  TempDir dir;
  std::unique_ptr<platform::Notifier> notifier = gtk::make_notifier(dir.path() + "/ids");

  for (platform::ToastActions actions :
       {platform::ToastActions::None, platform::ToastActions::ReadAndOpen,
        platform::ToastActions::ReplyAndOpen}) {
    SCOPED_TRACE(static_cast<int>(actions));
    platform::Toast toast;
    toast.title = "Velmora & co <test>";
    toast.body = "Строка 1\nстрока 2 & <b>";
    toast.actions = actions;
    toast.buttons = {"Открыть", "Прочитано", "Отправить", "Ответить…"};
    Status shown = answer_of([&](platform::Notifier::Done done) {
      notifier->show(
          toast, [](const platform::ToastActivation&) {}, done);
    });
    ASSERT_TRUE(shown.ok()) << shown.error();
  }
  const std::vector<std::uint32_t> ids = gtk::open_notification_ids(*notifier);
  ASSERT_EQ(ids.size(), 3u);
  for (std::uint32_t id : ids) EXPECT_GT(id, 0u);

  Status cleared = answer_of([&](platform::Notifier::Done done) { notifier->clear_all(done); });
  EXPECT_TRUE(cleared.ok()) << cleared.error();
  EXPECT_TRUE(gtk::open_notification_ids(*notifier).empty());
}

}  // namespace
}  // namespace velmora::dbus_test
