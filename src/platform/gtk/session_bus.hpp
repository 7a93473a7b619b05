// The session bus as the D-Bus services of the GTK backend see it. Internal
// to platform/gtk: this header carries GIO types.
#pragma once

#include <gio/gio.h>

#include <string>

#include "platform/result.hpp"

namespace velmora::gtk {

// The process's shared session-bus connection (borrowed, lives as long as the
// process). The first call decides: when no session bus can be reached, every
// call answers the same error. The connection is told not to end the process
// when the bus goes away.
Result<GDBusConnection*> session_bus();

// The text of a GError (or a fixed text for a null one); frees nothing.
std::string error_text(const GError* error);

// Owns a GError and frees it at scope end.
struct ErrorHolder {
  GError* error = nullptr;
  ErrorHolder() = default;
  ErrorHolder(const ErrorHolder&) = delete;
  ErrorHolder& operator=(const ErrorHolder&) = delete;
  ~ErrorHolder() {
    if (error != nullptr) g_error_free(error);
  }
  GError** out() { return &error; }
  std::string text() const { return error_text(error); }
};

}  // namespace velmora::gtk
