// The unread count on docks and launchers, through the Unity launcher-entry
// signal (com.canonical.Unity.LauncherEntry.Update) on the session bus.

#include <gio/gio.h>

#include <cstdint>
#include <string>

#include "platform/gtk/backend.hpp"
#include "platform/gtk/session_bus.hpp"
#include "velmora/config.hpp"

namespace velmora::gtk {

void publish_launcher_count(std::uint32_t count) {
  Result<GDBusConnection*> bus = session_bus();
  if (!bus) return;  // no session bus, no dock to tell
  const std::string uri = "application://" + std::string(config::kIdentifier) + ".desktop";
  // Docks read the application from the URI; the path only has to be stable.
  const std::string path =
      "/com/canonical/unity/launcherentry/" + std::to_string(g_str_hash(uri.c_str()));

  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "count",
                        g_variant_new_int64(static_cast<gint64>(count)));
  g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
  g_dbus_connection_emit_signal(*bus, nullptr, path.c_str(), "com.canonical.Unity.LauncherEntry",
                                "Update", g_variant_new("(sa{sv})", uri.c_str(), &properties),
                                nullptr);
}

}  // namespace velmora::gtk
