// Installing a downloaded update of the client's own package: through the
// client's own install helper (pkexec, a polkit action that lets the active
// local user install a signed, newer release of the client without a
// password) where the package installed it, otherwise the way desktop
// software centres do: a PackageKit transaction on the system bus
// (InstallFiles), which asks for authorisation itself where the system's
// policy wants it. The transaction's signals are taken only from the
// connection that owns PackageKit's name and made the transaction; one that
// outlives the time limit is cancelled. Once the package is installed, the
// new executable is started when this process has ended (restart_after_exit).
#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "platform/gtk/backend.hpp"
#include "platform/gtk/session_bus.hpp"
#include "platform/gtk/tools/update_helper.hpp"
#include "platform/unix/instance.hpp"
#include "velmora/config.hpp"

namespace velmora::gtk {
namespace {

constexpr const char* kService = "org.freedesktop.PackageKit";
constexpr const char* kTransactionInterface = "org.freedesktop.PackageKit.Transaction";
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr std::uint32_t kExitSuccess = 1;
constexpr std::uint32_t kExitCancelled = 3;
constexpr std::uint32_t kErrorTransactionCancelled = 17;
constexpr std::uint32_t kErrorNotAuthorized = 48;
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
  std::string owner;  // unique name of the connection that made the transaction
  bool finished = false;
  std::uint32_t exit = 0;
  std::string error;     // from ErrorCode
  bool refused = false;  // not authorised, or cancelled by the user
  bool destroyed = false;
  bool owner_gone = false;
};

void on_transaction_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                           const gchar* signal, GVariant* parameters, gpointer user) {
  auto* st = static_cast<TransactionState*>(user);
  // Only PackageKit speaks for its transaction; anyone else on the bus may
  // send signals that look the same.
  if (sender == nullptr || st->owner != sender) return;
  std::string name(signal);
  if (name == "Finished" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 exit = 0, runtime = 0;
    g_variant_get(parameters, "(uu)", &exit, &runtime);
    st->exit = exit;
    st->finished = true;
    if (exit == kExitCancelled) st->refused = true;
  } else if (name == "ErrorCode" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint32 code = 0;
    const gchar* details = nullptr;
    g_variant_get(parameters, "(u&s)", &code, &details);
    if (st->error.empty()) st->error = details ? details : "";
    if (code == kErrorNotAuthorized || code == kErrorTransactionCancelled) st->refused = true;
  } else if (name == "Destroy") {
    st->destroyed = true;
  }
}

void on_owner_changed(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                      const gchar*, GVariant* parameters, gpointer user) {
  auto* st = static_cast<TransactionState*>(user);
  if (sender == nullptr || std::strcmp(sender, kBusName) != 0) return;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
  const gchar* old_owner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", nullptr, &old_owner, nullptr);
  if (st->owner == old_owner) st->owner_gone = true;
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

Status call(GDBusConnection* bus, const std::string& destination, const std::string& path,
            const char* interface, const char* method, GVariant* parameters,
            GVariant** reply = nullptr) {
  ErrorHolder error;
  GVariant* answer = g_dbus_connection_call_sync(
      bus, destination.c_str(), path.c_str(), interface, method, parameters, nullptr,
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, error.out());
  if (!answer) return fail(fmt::format("PackageKit {}: {}", method, error.text()));
  if (reply) {
    *reply = answer;
  } else {
    g_variant_unref(answer);
  }
  return {};
}

// CreateTransaction on PackageKit's well-known name (which starts it where it
// is bus-activated): the transaction's path and the unique name of the
// connection that answered.
Status create_transaction(GDBusConnection* bus, std::string& path, std::string& owner) {
  GDBusMessage* message = g_dbus_message_new_method_call(kService, "/org/freedesktop/PackageKit",
                                                         kService, "CreateTransaction");
  ErrorHolder error;
  GDBusMessage* reply = g_dbus_connection_send_message_with_reply_sync(
      bus, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr, error.out());
  g_object_unref(message);
  if (!reply) return fail("PackageKit CreateTransaction: " + error.text());
  Status result;
  ErrorHolder remote;
  if (g_dbus_message_to_gerror(reply, remote.out())) {
    result = fail("PackageKit CreateTransaction: " + remote.text());
  } else {
    GVariant* body = g_dbus_message_get_body(reply);
    const gchar* sender = g_dbus_message_get_sender(reply);
    if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(o)")) && sender && sender[0] == ':') {
      const gchar* object = nullptr;
      g_variant_get(body, "(&o)", &object);
      path = object;
      owner = sender;
    } else {
      result = fail("PackageKit CreateTransaction: no transaction");
    }
  }
  g_object_unref(reply);
  return result;
}

}  // namespace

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

namespace {

// Only the executable the package installed hands updates over: a client run from a build tree
// or copied elsewhere would restart into the packaged one.
std::optional<std::string> not_from_package(const std::filesystem::path& installed,
                                            const std::filesystem::path& running) {
  if (!running.empty() && running == installed) return std::nullopt;
  return fmt::format(
      "this client runs from {}, not from its package's {}: its updates are left to whoever "
      "installed it",
      running.empty() ? std::string("an unknown place") : running.string(), installed.string());
}

class PackageKitInstaller : public platform::PackageInstaller {
 public:
  PackageKitInstaller(std::filesystem::path installed, std::filesystem::path running,
                      std::chrono::seconds patience)
      : installed_(std::move(installed)), running_(std::move(running)), patience_(patience) {}

  Result<platform::InstallReport> install(const std::filesystem::path& package,
                                          const std::vector<std::string>&) override {
    if (auto elsewhere = not_from_package(installed_, running_)) return fail(*elsewhere);
    PrivateContext context;
    ErrorHolder error;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error.out());
    if (!bus) return fail("no system bus: " + error.text());
    auto done = run_transaction(bus, context.get(), package);
    g_object_unref(bus);
    return done;
  }

  Status restart_after_exit(const std::vector<std::string>& launch_args) override {
    return gtk::restart_after_exit(installed_, launch_args);
  }

 private:
  Result<platform::InstallReport> run_transaction(GDBusConnection* bus, GMainContext* context,
                                                  const std::filesystem::path& package) const {
    TransactionState st;
    std::string path;
    if (auto made = create_transaction(bus, path, st.owner); !made) return fail(made.error());

    // Signals from the transaction's owner only; and whether that owner
    // leaves the bus (then the transaction went with it).
    guint subscription = g_dbus_connection_signal_subscribe(
        bus, st.owner.c_str(), kTransactionInterface, nullptr, path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_transaction_signal, &st, nullptr);
    guint owner_watch = g_dbus_connection_signal_subscribe(
        bus, kBusName, kBusName, "NameOwnerChanged", "/org/freedesktop/DBus", kService,
        G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed, &st, nullptr);

    Status sent;
    const gchar* hints[] = {"interactive=true", nullptr};
    sent = call(bus, st.owner, path, kTransactionInterface, "SetHints",
                g_variant_new("(^as)", const_cast<gchar**>(hints)));
    if (sent) {
      const gchar* files[] = {package.c_str(), nullptr};
      sent = call(bus, st.owner, path, kTransactionInterface, "InstallFiles",
                  g_variant_new("(t^as)", static_cast<guint64>(0), const_cast<gchar**>(files)));
    }
    bool out_of_patience = false;
    if (sent) {
      GSource* timer = g_timeout_source_new_seconds(static_cast<guint>(patience_.count()));
      g_source_set_callback(
          timer,
          [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
          },
          &out_of_patience, nullptr);
      g_source_attach(timer, context);
      while (!st.finished && !st.destroyed && !st.owner_gone && !out_of_patience) {
        g_main_context_iteration(context, TRUE);
      }
      g_source_destroy(timer);
      g_source_unref(timer);
      if (!st.finished && !st.destroyed && !st.owner_gone) {
        // Abandoned: PackageKit is told, so that the transaction does not
        // install later behind the client's back.
        (void)call(bus, st.owner, path, kTransactionInterface, "Cancel", nullptr);
      }
    }
    g_dbus_connection_signal_unsubscribe(bus, owner_watch);
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    while (g_main_context_iteration(context, FALSE)) {
    }

    if (!sent) return fail(sent.error());
    if (out_of_patience) {
      return fail(fmt::format(
          "PackageKit did not finish the installation within {} s; the transaction was cancelled",
          patience_.count()));
    }
    if (st.owner_gone && !st.finished) return fail("PackageKit ended during the installation");
    if (!st.finished) return fail("PackageKit did not finish the installation");
    if (st.exit == kExitSuccess) {
      return platform::InstallReport{platform::InstallReport::Kind::Installed, {}};
    }
    std::string detail =
        st.error.empty()
            ? fmt::format("PackageKit did not install the update: {}", exit_name(st.exit))
            : fmt::format("PackageKit did not install the update: {} ({})", st.error,
                          exit_name(st.exit));
    if (st.refused) return platform::InstallReport{platform::InstallReport::Kind::Refused, detail};
    return fail(detail);
  }

  std::filesystem::path installed_, running_;
  std::chrono::seconds patience_;
};

// The start of this process as polkit names a subject: "PID,START,UID", the
// start time in clock ticks since boot (/proc/self/stat, field 22).
std::optional<std::string> polkit_subject() {
  gchar* stat = nullptr;
  if (!g_file_get_contents("/proc/self/stat", &stat, nullptr, nullptr)) return std::nullopt;
  std::string text(stat);
  g_free(stat);
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string start;
  std::size_t field = 2, at = close + 1;
  while (at < text.size() && field < 22) {
    while (at < text.size() && text[at] == ' ') ++at;
    const auto end = text.find(' ', at);
    ++field;
    if (field == 22) start = text.substr(at, end == std::string::npos ? end : end - at);
    at = end;
  }
  if (start.empty() || start.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return fmt::format("{},{},{}", getpid(), start, getuid());
}

// The install helper through pkexec: it checks the package again itself
// (signature, name, version) from its own copy. polkit is asked first, without
// any interaction, whether this process may start it: only then is pkexec run,
// so that no question waits for an administrator in the background (an
// inactive session, a policy that wants a password).
class HelperInstaller : public platform::PackageInstaller {
 public:
  HelperInstaller(std::filesystem::path installed, std::filesystem::path running,
                  InstallHelper helper)
      : installed_(std::move(installed)),
        running_(std::move(running)),
        helper_(std::move(helper)) {}

  Result<platform::InstallReport> install(const std::filesystem::path& package,
                                          const std::vector<std::string>&) override {
    if (auto elsewhere = not_from_package(installed_, running_)) return fail(*elsewhere);
    auto allowed = ask_polkit();
    if (!allowed) return fail(allowed.error());
    if (allowed->has_value()) {
      return platform::InstallReport{platform::InstallReport::Kind::Refused, **allowed};
    }
    const std::string signature = package.string() + ".minisig";
    const std::string pkexec = helper_.pkexec.string(), program = helper_.program.string();
    const std::vector<std::string> argv{pkexec, program, package.string(), signature};
    auto ran = run(argv);
    if (!ran) return fail(fmt::format("the install helper did not start: {}", ran.error()));
    const std::string said = last_line(ran->err);
    if (ran->code < 0) return fail("the install helper ended abnormally");
    const int code = ran->code;
    if (code == 0) return platform::InstallReport{platform::InstallReport::Kind::Installed, {}};
    // pkexec: 126 when the authorisation question was dismissed. (127 also
    // means that polkit or an agent could not be reached: after polkit's
    // yes above it is a failure like any other.)
    if (code == 126) {
      return platform::InstallReport{
          platform::InstallReport::Kind::Refused,
          said.empty() ? std::string("not authorised to install the update") : said};
    }
    const std::string detail = fmt::format("the install helper refused the update ({}): {}", code,
                                           said.empty() ? std::string("no reason given") : said);
    if (helper::is_permanent(code)) {
      return platform::InstallReport{platform::InstallReport::Kind::Rejected, detail};
    }
    return fail(detail);
  }

  Status restart_after_exit(const std::vector<std::string>& launch_args) override {
    return gtk::restart_after_exit(installed_, launch_args);
  }

 private:
  struct Ran {
    int code = -1;  // the exit status, -1 when it did not end normally
    std::string out, err;
  };

  static Result<Ran> run(const std::vector<std::string>& args) {
    std::vector<const gchar*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint status = 0;
    ErrorHolder error;
    if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv.data()), nullptr, G_SPAWN_DEFAULT, nullptr,
                      nullptr, &out, &err, &status, error.out())) {
      return fail(error.text());
    }
    Ran ran;
    ran.out = out != nullptr ? out : "";
    ran.err = err != nullptr ? err : "";
    g_free(out);
    g_free(err);
    if (WIFEXITED(status)) ran.code = WEXITSTATUS(status);
    return ran;
  }

  // polkit's answer for this process and the helper's action, without any
  // question: nullopt when it is allowed at once, else why not (the system's
  // policy asks for a password, or refuses); polkit's own failures are
  // errors.
  Result<std::optional<std::string>> ask_polkit() const {
    auto subject = polkit_subject();
    if (!subject) return fail("polkit: this process's start time could not be read");
    const std::string action = fmt::format("{}.install-update", config::kIdentifier);
    auto ran = run({helper_.pkcheck.string(), "--action-id", action, "--process", *subject});
    if (!ran) return fail(fmt::format("polkit: pkcheck did not start: {}", ran.error()));
    switch (ran->code) {
      case 0:
        return std::optional<std::string>();
      case 1:
        return std::optional<std::string>(fmt::format(
            "the system's policy does not allow this user to install updates ({})", action));
      case 2:
      case 3:
        return std::optional<std::string>(fmt::format(
            "installing updates needs an administrator's authorisation here ({}); not asked "
            "in the background",
            action));
      default: {
        const std::string said = last_line(ran->err);
        return fail(fmt::format("polkit could not be asked ({}): {}", ran->code,
                                said.empty() ? std::string("no reason given") : said));
      }
    }
  }

  static std::string last_line(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    const auto nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
  }

  std::filesystem::path installed_, running_;
  InstallHelper helper_;
};

bool is_executable(const std::filesystem::path& path) {
  return !path.empty() && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::filesystem::path running_executable() {
  return posix::launcher_executable().value_or(std::filesystem::path());
}

InstallHelper InstallHelper::installed() {
  return {VELMORA_INSTALL_HELPER, "/usr/bin/pkexec", "/usr/bin/pkcheck"};
}

std::unique_ptr<platform::PackageInstaller> make_package_installer(
    const std::filesystem::path& installed_executable, const std::filesystem::path& running,
    const InstallHelper& helper, std::chrono::seconds patience) {
  if (is_executable(helper.program) && is_executable(helper.pkexec) &&
      is_executable(helper.pkcheck)) {
    return std::make_unique<HelperInstaller>(installed_executable, running, helper);
  }
  return std::make_unique<PackageKitInstaller>(installed_executable, running, patience);
}

}  // namespace velmora::gtk
