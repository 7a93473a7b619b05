#include "platform/gtk/session_bus.hpp"

namespace velmora::gtk {

namespace {

Result<GDBusConnection*> open_session_bus() {
  ErrorHolder error;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
  if (connection == nullptr) return fail(error.text());
  // A vanished bus takes the notifications and the tray icon with it, not
  // the client.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return connection;
}

}  // namespace

Result<GDBusConnection*> session_bus() {
  // The reference taken here is kept for the life of the process.
  static const Result<GDBusConnection*> bus = open_session_bus();
  return bus;
}

std::string error_text(const GError* error) {
  if (error == nullptr || error->message == nullptr) return "unknown D-Bus error";
  return error->message;
}

}  // namespace velmora::gtk
