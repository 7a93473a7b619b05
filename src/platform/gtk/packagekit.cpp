// Installing a downloaded update of the client's own package the way
// desktop software centres do: a PackageKit transaction on the system bus
// (InstallFiles), which asks for authorisation itself where the system's
// policy wants it. When the transaction succeeds, the newly installed
// executable is started once this process has ended.
#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "platform/gtk/backend.hpp"
#include "platform/gtk/session_bus.hpp"

namespace velmora::gtk {
namespace {

constexpr const char* kService = "org.freedesktop.PackageKit";
constexpr const char* kTransactionInterface = "org.freedesktop.PackageKit.Transaction";
constexpr std::uint32_t kExitSuccess = 1;
// A transaction may wait for the user's password; a dead PackageKit must not
// hold the update thread for ever.
constexpr auto kTransactionPatience = std::chrono::hours(1);
constexpr int kCallTimeoutMs = 60'000;

std::string exit_name(std::uint32_t code) {
  static const char* const kNames[] = {"unknown",
                                       "success",
                                       "failed",
                                       "cancelled",
                                       "key required",
                                       "licence required",
                                       "killed",
                                       "media change required",
                                       "untrusted package needed",
                                       "cancelled for a higher priority",
                                       "skipped",
                                       "repair required"};
  return code < std::size(kNames) ? kNames[code] : fmt::format("exit code {}", code);
}

struct TransactionState {
  bool finished = false;
  std::uint32_t exit = 0;
  std::string error;  // from ErrorCode
  bool destroyed = false;
};

void on_transaction_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* signal, GVariant* parameters, gpointer user) {
  auto* st = static_cast<TransactionState*>(user);
  std::string name(signal);
  if (name == "Finished" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 exit = 0, runtime = 0;
    g_variant_get(parameters, "(uu)", &exit, &runtime);
    st->exit = exit;
    st->finished = true;
  } else if (name == "ErrorCode" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint32 code = 0;
    const gchar* details = nullptr;
    g_variant_get(parameters, "(u&s)", &code, &details);
    if (st->error.empty()) st->error = details ? details : "";
  } else if (name == "Destroy") {
    st->destroyed = true;
  }
}

// The thread-default main context of this call, for the transaction's signals.
class PrivateContext {
 public:
  PrivateContext() : context_(g_main_context_new()) {
    g_main_context_push_thread_default(context_);
  }
  ~PrivateContext() {
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  GMainContext* get() const { return context_; }

 private:
  GMainContext* context_;
};

Status call(GDBusConnection* bus, const std::string& path, const char* interface,
            const char* method, GVariant* parameters, GVariant** reply = nullptr) {
  ErrorHolder error;
  GVariant* answer = g_dbus_connection_call_sync(bus, kService, path.c_str(), interface, method,
                                                 parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                 kCallTimeoutMs, nullptr, error.out());
  if (!answer) return fail(fmt::format("PackageKit {}: {}", method, error.text()));
  if (reply) {
    *reply = answer;
  } else {
    g_variant_unref(answer);
  }
  return {};
}

// Starts `executable` with `args` once this process has ended. The child
// makes only system calls between fork and exec.
Status restart_after_exit(const std::filesystem::path& executable,
                          const std::vector<std::string>& args) {
  std::vector<std::string> strings{executable.string()};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables = child_environment();
  std::vector<char*> envp;
  for (auto& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  const pid_t parent = getpid();
  pid_t child = fork();
  if (child < 0)
    return fail(fmt::format("the client could not be started again: {}", std::strerror(errno)));
  if (child == 0) {
    setsid();
    // Keep no descriptor of the old process (bus and display connections).
    syscall(SYS_close_range, 3U, ~0U, 0U);
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, parent, 0U));
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      while (poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      close(pidfd);
    } else {
      timespec pause{0, 50'000'000};
      while (getppid() == parent) nanosleep(&pause, nullptr);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return {};
}

class PackageKitInstaller : public platform::PackageInstaller {
 public:
  PackageKitInstaller(std::filesystem::path installed, std::filesystem::path running)
      : installed_(std::move(installed)), running_(std::move(running)) {}

  Status install(const std::filesystem::path& package,
                 const std::vector<std::string>& launch_args) override {
    if (running_.empty() || running_ != installed_) {
      return fail(fmt::format(
          "this client runs from {}, not from its package's {}: its updates are left to whoever "
          "installed it",
          running_.empty() ? std::string("an unknown place") : running_.string(),
          installed_.string()));
    }
    PrivateContext context;
    ErrorHolder error;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error.out());
    if (!bus) return fail("no system bus: " + error.text());
    Status done = run_transaction(bus, context.get(), package);
    g_object_unref(bus);
    if (!done) return done;
    return restart_after_exit(installed_, launch_args);
  }

 private:
  static Status run_transaction(GDBusConnection* bus, GMainContext* context,
                                const std::filesystem::path& package) {
    GVariant* reply = nullptr;
    if (auto made = call(bus, "/org/freedesktop/PackageKit", kService, "CreateTransaction", nullptr,
                         &reply);
        !made) {
      return made;
    }
    std::string path;
    if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(o)"))) {
      const gchar* object = nullptr;
      g_variant_get(reply, "(&o)", &object);
      path = object;
    }
    g_variant_unref(reply);
    if (path.empty()) return fail("PackageKit CreateTransaction: no transaction");

    TransactionState st;
    guint subscription = g_dbus_connection_signal_subscribe(
        bus, nullptr, kTransactionInterface, nullptr, path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_transaction_signal, &st, nullptr);

    Status result;
    const gchar* hints[] = {"interactive=true", nullptr};
    result = call(bus, path, kTransactionInterface, "SetHints",
                  g_variant_new("(^as)", const_cast<gchar**>(hints)));
    if (result) {
      const gchar* files[] = {package.c_str(), nullptr};
      result = call(bus, path, kTransactionInterface, "InstallFiles",
                    g_variant_new("(t^as)", static_cast<guint64>(0), const_cast<gchar**>(files)));
    }
    if (result) {
      bool out_of_patience = false;
      GSource* timer = g_timeout_source_new_seconds(
          static_cast<guint>(std::chrono::seconds(kTransactionPatience).count()));
      g_source_set_callback(
          timer,
          [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
          },
          &out_of_patience, nullptr);
      g_source_attach(timer, context);
      while (!st.finished && !st.destroyed && !out_of_patience) {
        g_main_context_iteration(context, TRUE);
      }
      g_source_destroy(timer);
      g_source_unref(timer);
      if (!st.finished) {
        result = fail("PackageKit did not finish the installation");
      } else if (st.exit != kExitSuccess) {
        result =
            fail(st.error.empty()
                     ? fmt::format("PackageKit did not install the update: {}", exit_name(st.exit))
                     : fmt::format("PackageKit did not install the update: {} ({})", st.error,
                                   exit_name(st.exit)));
      }
    }
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    while (g_main_context_iteration(context, FALSE)) {
    }
    return result;
  }

  std::filesystem::path installed_, running_;
};

}  // namespace

std::filesystem::path running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

std::unique_ptr<platform::PackageInstaller> make_package_installer(
    const std::filesystem::path& installed_executable, const std::filesystem::path& running) {
  return std::make_unique<PackageKitInstaller>(installed_executable, running);
}

}  // namespace velmora::gtk
