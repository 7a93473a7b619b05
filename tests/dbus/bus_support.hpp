// Helpers of the D-Bus tests: the private session bus, peer processes, and
// driving the GLib main loop until something happened.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace velmora::dbus_test {

using namespace std::chrono_literals;

// Generous: only there so that a broken peer cannot hang the test run.
inline constexpr std::chrono::milliseconds kPatience = 20s;

// Iterates the default main context until `done` answers true or `patience`
// has passed; answers `done()`.
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds patience = kPatience);
// Iterates the default main context for a while (to let stray messages in).
void run_for(std::chrono::milliseconds duration);

// Starts an operation that answers through a callback and iterates the main
// context until the answer has arrived ("no answer" after kPatience).
Status answer_of(const std::function<void(std::function<void(Status)>)>& operation);

// Why these tests cannot run here (no private session bus), or nothing.
std::optional<std::string> private_bus_missing();

// The test's connection to the session bus.
GDBusConnection* bus();
bool name_has_owner(const std::string& name);

// A D-Bus call that keeps the main loop running while it waits, so that the
// callee may call back into this process. Answers the reply (owned by the
// caller) or nullptr with `error` set.
GVariant* call(const std::string& destination, const std::string& path,
               const std::string& interface, const std::string& method, GVariant* parameters,
               const GVariantType* reply_type, std::string* error);

// A helper process that owns `bus_name` once it is ready.
class Peer {
 public:
  Peer() = default;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() { stop(); }

  // Starts the process and waits until it owns the name. Empty on success,
  // otherwise what went wrong.
  std::string start(const std::vector<std::string>& argv, const std::string& bus_name);
  // Ends the process and waits until its name is free again.
  void stop();
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
  std::string bus_name_;
};

// The Python interpreter with GObject introspection, and the peer scripts.
std::string python();
std::string peer_script(const std::string& name);

// A fresh temporary directory, removed with the object.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace velmora::dbus_test
