#include "bus_support.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace velmora::dbus_test {

bool run_until(const std::function<bool()>& done, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  // Wakes the loop regularly so that conditions outside it are seen too.
  const guint tick = g_timeout_add(
      10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool result = done();
  while (!result && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    result = done();
  }
  g_source_remove(tick);
  return result;
}

void run_for(std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  run_until([&] { return std::chrono::steady_clock::now() >= end; }, duration + 1s);
}

Status answer_of(const std::function<void(std::function<void(Status)>)>& operation) {
  auto answer = std::make_shared<std::optional<Status>>();
  operation([answer](Status status) { *answer = std::move(status); });
  if (!run_until([&] { return answer->has_value(); })) return fail("no answer");
  return **answer;
}

std::optional<std::string> private_bus_missing() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') {
    return "no session bus here: run the test under dbus-run-session (ctest does)";
  }
  if (bus() == nullptr) return std::string("the session bus cannot be reached");
  return std::nullopt;
}

GDBusConnection* bus() {
  static GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return connection;
}

bool name_has_owner(const std::string& name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

GVariant* call(const std::string& destination, const std::string& path,
               const std::string& interface, const std::string& method, GVariant* parameters,
               const GVariantType* reply_type, std::string* error) {
  struct Outcome {
    bool done = false;
    GVariant* reply = nullptr;
    std::string error;
  };
  auto outcome = std::make_shared<Outcome>();
  auto* holder = new std::shared_ptr<Outcome>(outcome);
  g_dbus_connection_call(
      bus(), destination.c_str(), path.c_str(), interface.c_str(), method.c_str(), parameters,
      reply_type, G_DBUS_CALL_FLAGS_NO_AUTO_START, 15000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Outcome>> held(
            static_cast<std::shared_ptr<Outcome>*>(data));
        GError* call_error = nullptr;
        (*held)->reply =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &call_error);
        if (call_error != nullptr) {
          (*held)->error = call_error->message;
          g_error_free(call_error);
        }
        (*held)->done = true;
      },
      holder);
  if (!run_until([&] { return outcome->done; })) {
    if (error != nullptr) *error = method + ": no answer";
    return nullptr;
  }
  if (outcome->reply == nullptr && error != nullptr) *error = outcome->error;
  return outcome->reply;
}

std::string Peer::start(const std::vector<std::string>& argv, const std::string& bus_name) {
  stop();
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  GError* error = nullptr;
  GPid pid = 0;
  if (!g_spawn_async(nullptr, args.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                     &pid, &error)) {
    std::string message = "cannot start " + argv.front() + ": " + error->message;
    g_error_free(error);
    return message;
  }
  pid_ = pid;
  bus_name_ = bus_name;
  std::string command;
  for (const std::string& arg : argv) command += (command.empty() ? "" : " ") + arg;
  int status = 0;
  bool exited = false;
  const bool ready = run_until([&] {
    if (waitpid(pid_, &status, WNOHANG) == pid_) exited = true;
    return exited || name_has_owner(bus_name);
  });
  if (exited) {
    pid_ = 0;
    return command + " ended before taking " + bus_name + " (status " + std::to_string(status) +
           ")";
  }
  if (!ready) {
    stop();
    return command + " did not take " + bus_name;
  }
  return "";
}

void Peer::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = 0;
  // The bus frees the name when it sees the connection close.
  run_until([&] { return !name_has_owner(bus_name_); });
}

std::string python() { return VELMORA_TEST_PYTHON; }

std::string peer_script(const std::string& name) {
  return std::string(VELMORA_DBUS_PEER_DIR) + "/" + name;
}

TempDir::TempDir() {
  GError* error = nullptr;
  gchar* made = g_dir_make_tmp("velmora-dbus-XXXXXX", &error);
  if (made == nullptr) {
    g_error_free(error);
    return;
  }
  path_ = made;
  g_free(made);
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace velmora::dbus_test
