// The unread count published for docks (com.canonical.Unity.LauncherEntry).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus_support.hpp"
#include "platform/gtk/backend.hpp"
#include "velmora/config.hpp"

namespace velmora::dbus_test {
namespace {

struct Update {
  std::string path;
  std::string uri;
  gint64 count = -1;
  bool count_visible = false;
  bool has_count = false, has_visible = false;
};

void on_update(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
               GVariant* parameters, gpointer updates_ptr) {
  auto* updates = static_cast<std::vector<Update>*>(updates_ptr);
  Update update;
  update.path = path;
  const gchar* uri = nullptr;
  GVariant* properties = nullptr;
  g_variant_get(parameters, "(&s@a{sv})", &uri, &properties);
  update.uri = uri;
  update.has_count = g_variant_lookup(properties, "count", "x", &update.count);
  gboolean visible = FALSE;
  update.has_visible = g_variant_lookup(properties, "count-visible", "b", &visible);
  update.count_visible = visible;
  g_variant_unref(properties);
  updates->push_back(update);
}

TEST(LauncherTest, PublishesTheCountForTheDesktopEntry) {
  if (auto missing = private_bus_missing()) GTEST_SKIP() << *missing;
  std::vector<Update> updates;
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus(), nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, &on_update, &updates, nullptr);
  // A round trip to the bus, so that the match rule is in place.
  ASSERT_FALSE(name_has_owner("az.velmora.test.nobody"));

  struct Case {
    std::uint32_t count;
    gint64 expected;
    bool visible;
  };
  const std::string uri = "application://" + std::string(config::kIdentifier) + ".desktop";
  for (const Case& c :
       {Case{5, 5, true}, Case{4294967295u, 4294967295LL, true}, Case{0, 0, false}}) {
    SCOPED_TRACE(c.count);
    const std::size_t before = updates.size();
    gtk::publish_launcher_count(c.count);
    ASSERT_TRUE(run_until([&] { return updates.size() == before + 1; }));
    const Update& update = updates.back();
    EXPECT_EQ(update.uri, uri);
    EXPECT_EQ(update.path.rfind("/com/canonical/unity/launcherentry/", 0), 0u) << update.path;
    ASSERT_TRUE(update.has_count);
    ASSERT_TRUE(update.has_visible);
    EXPECT_EQ(update.count, c.expected);
    EXPECT_EQ(update.count_visible, c.visible);
  }
  // Every update comes from the same object.
  EXPECT_EQ(updates.front().path, updates.back().path);
  g_dbus_connection_signal_unsubscribe(bus(), subscription);
}

}  // namespace
}  // namespace velmora::dbus_test
