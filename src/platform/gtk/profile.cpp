// The web profile of the client's one webview: cookies, local storage,
// IndexedDB and service workers under the user's data directory, the HTTP
// cache under the user's cache directory, both owner-only. A profile that
// cannot be opened leaves this run with an in-memory one.
#include <fcntl.h>
#include <fmt/format.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/gtk/internal.hpp"
#include "platform/log.hpp"
#include "platform/result.hpp"
#include "velmora/config.hpp"
#include "webview/sandbox.hpp"

namespace velmora::gtk {
namespace {

namespace fs = std::filesystem;

constexpr char kCookieFile[] = "cookies.sqlite";
constexpr char kSqliteHeader[] = "SQLite format 3";  // followed by a NUL in the file

// Creates `dir` (and missing parents) owner-only, tightens an existing one,
// and checks that files can be made in it.
Status private_directory(const fs::path& dir) {
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
    return fail(fmt::format("{}: {}", dir.string(), std::strerror(errno)));
  }
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return fail(fmt::format("{}: not a directory", dir.string()));
  }
  if (info.st_uid != ::geteuid())
    return fail(fmt::format("{}: owned by another user", dir.string()));
  if ((info.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return fail(fmt::format("{}: {}", dir.string(), std::strerror(errno)));
  }
  std::string probe = (dir / ".write-probe-XXXXXX").string();
  int fd = g_mkstemp_full(probe.data(), O_RDWR, 0600);
  if (fd < 0) return fail(fmt::format("{}: {}", dir.string(), std::strerror(errno)));
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

// Moves a damaged cookie database aside, with the date and time in its name
// (and SQLite's journal files of it along with it), so that a fresh one is
// started and nothing of the old one is lost.
Status move_aside(const fs::path& file) {
  GDateTime* now = g_date_time_new_now_local();
  gchar* stamp = g_date_time_format(now, "%Y%m%d-%H%M%S");
  std::string base = file.string() + ".damaged-" + (stamp ? stamp : "unknown");
  g_free(stamp);
  g_date_time_unref(now);
  std::string aside = base;
  std::error_code ec;
  for (int n = 1; fs::symlink_status(aside, ec).type() != fs::file_type::not_found; ++n) {
    aside = fmt::format("{}-{}", base, n);
  }
  if (::rename(file.c_str(), aside.c_str()) != 0) {
    return fail(fmt::format("{}: not a cookie database, and it could not be moved aside: {}",
                            file.string(), std::strerror(errno)));
  }
  for (const char* sidecar : {"-journal", "-wal", "-shm"}) {
    std::string from = file.string() + sidecar;
    if (fs::symlink_status(from, ec).type() != fs::file_type::not_found) {
      ::rename(from.c_str(), (aside + sidecar).c_str());
    }
  }
  log::warn(log::kTarget,
            fmt::format("база cookies повреждена, она отложена как {}; начата новая", aside));
  return {};
}

// The cookie database, if there is one, must be an SQLite file; WebKit would
// otherwise silently run without cookies. A damaged one is moved aside.
Status usable_cookie_file(const fs::path& file) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) return {};  // made on first use
  if (!S_ISREG(info.st_mode)) return fail(fmt::format("{}: not a regular file", file.string()));
  if (info.st_size == 0) return {};
  char header[sizeof kSqliteHeader] = {};
  std::ifstream in(file, std::ios::binary);
  if (!in.read(header, sizeof header) || std::memcmp(header, kSqliteHeader, sizeof header) != 0) {
    return move_aside(file);
  }
  if ((info.st_mode & 0077) != 0) ::chmod(file.c_str(), 0600);
  return {};
}

Status open_profile(const fs::path& data, const fs::path& cache) {
  if (auto made = private_directory(data); !made) return made;
  if (auto made = private_directory(cache); !made) return made;
  return usable_cookie_file(data / kCookieFile);
}

}  // namespace

namespace {

struct SpellChecking {
  WebKitWebContext* context = nullptr;
  std::string code;
  bool started = false;
};

SpellChecking& spell_checking() {
  static SpellChecking state;
  return state;
}

void apply_spell_checking() {
  const auto& spell = spell_checking();
  if (!spell.started || spell.context == nullptr) return;
  // Dictionary names as the system's spell checker (Enchant) knows them.
  const char* dictionary = spell.code == "en" ? "en_US" : spell.code == "az" ? "az_AZ" : "ru_RU";
  const gchar* const languages[] = {dictionary, nullptr};
  webkit_web_context_set_spell_checking_languages(spell.context, languages);
  webkit_web_context_set_spell_checking_enabled(spell.context, TRUE);
}

}  // namespace

void set_spell_checking_language(WebKitWebContext* context, std::string_view code) {
  auto& spell = spell_checking();
  spell.context = context;
  spell.code = std::string(code);
  apply_spell_checking();
}

void start_spell_checking() {
  auto& spell = spell_checking();
  if (spell.started) return;
  spell.started = true;
  apply_spell_checking();
}

void apply_engine_settings(WebKitSettings* settings) {
  // Without a GPU render node the engine's accelerated compositing runs on
  // software GL: about 100 MB more memory and ten times the idle CPU of
  // plain drawing, for nothing the portal needs. With a GPU it stays on.
  if (!has_render_node()) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
}

namespace {

// Where Debian's WebKitGTK runs its sandbox from, and the variable with which
// it leaves the sandbox off whatever the application asks.
constexpr const char* kSandboxTools[] = {"/usr/bin/bwrap", "/usr/bin/xdg-dbus-proxy"};
constexpr char kSandboxOffVariable[] = "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS";

// A trial sandbox in the namespaces the web processes get, started with the
// engine and waited for before the first web view: where unprivileged user
// namespaces are refused (some containers, hardened kernels) it fails there
// instead of leaving the window without a page. It runs while the toolkit
// starts, off the start's path.
struct SandboxTrial {
  webview::SandboxProbe probe;
  GSubprocess* run = nullptr;
  bool settled = false;
};

SandboxTrial& sandbox_trial() {
  static SandboxTrial trial;
  return trial;
}

void start_sandbox_trial() {
  auto& trial = sandbox_trial();
  auto& probe = trial.probe;
  if (const char* off = g_getenv(kSandboxOffVariable); off && *off && std::strcmp(off, "0") != 0) {
    probe.switched_off_by = kSandboxOffVariable;
    return;
  }
  for (const char* tool : kSandboxTools) {
    if (!g_file_test(tool, G_FILE_TEST_IS_EXECUTABLE)) probe.missing_tools.emplace_back(tool);
  }
  if (!probe.missing_tools.empty()) return;
  // clang-format off
  const gchar* argv[] = {kSandboxTools[0], "--ro-bind", "/", "/", "--dev", "/dev",
                         "--proc", "/proc", "--unshare-pid", "--unshare-net", "--unshare-uts",
                         "--unshare-ipc", "--die-with-parent", "--", "true", nullptr};
  // clang-format on
  GError* error = nullptr;
  trial.run = g_subprocess_newv(argv,
                                static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE |
                                                              G_SUBPROCESS_FLAGS_STDERR_PIPE),
                                &error);
  if (!trial.run) {
    probe.start_failure = error->message;
    g_error_free(error);
  }
}

// The trial's outcome: its first line of complaint, or how it ended.
void finish_sandbox_trial(SandboxTrial& trial) {
  if (!trial.run) return;
  gchar* err = nullptr;
  GError* error = nullptr;
  if (!g_subprocess_communicate_utf8(trial.run, nullptr, nullptr, nullptr, &err, &error)) {
    trial.probe.start_failure = error->message;
    g_error_free(error);
  } else if (!g_subprocess_get_successful(trial.run)) {
    std::string text = err ? err : "";
    if (auto end = text.find('\n'); end != std::string::npos) text.resize(end);
    if (text.empty()) {
      text =
          g_subprocess_get_if_exited(trial.run)
              ? fmt::format("bwrap завершился с кодом {}", g_subprocess_get_exit_status(trial.run))
              : fmt::format("bwrap завершён сигналом {}", g_subprocess_get_term_sig(trial.run));
    }
    trial.probe.start_failure = text;
  }
  g_free(err);
  g_clear_object(&trial.run);
}

}  // namespace

void configure_sandbox(WebKitWebContext* context, const std::string& module_dir) {
  auto& trial = sandbox_trial();
  if (trial.settled) return;
  trial.settled = true;
  finish_sandbox_trial(trial);
  const auto plan = webview::plan_sandbox(trial.probe);
  if (plan.warning) log::warn(log::kTarget, *plan.warning);
  webkit_web_context_set_sandbox_enabled(context, plan.enabled);
  // The page module is loaded by the web process, inside the sandbox.
  webkit_web_context_add_path_to_sandbox(context, module_dir.c_str(), TRUE);
}

WebKitWebContext* web_context() {
  // Made once and kept for the life of the process.
  static WebKitWebContext* made = nullptr;
  if (made != nullptr) return made;
  const fs::path data = fs::path(g_get_user_data_dir()) / config::kIdentifier;
  const fs::path cache = fs::path(g_get_user_cache_dir()) / config::kIdentifier;

  WebKitWebsiteDataManager* manager = nullptr;
  if (auto opened = open_profile(data, cache); opened) {
    manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                              "base-cache-directory", cache.c_str(), nullptr);
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(manager), (data / kCookieFile).c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  } else {
    log::warn(log::kTarget,
              fmt::format("профиль браузера не открыт, данные сайтов только в памяти: {}",
                          opened.error()));
    manager = webkit_website_data_manager_new_ephemeral();
  }
  made = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  start_sandbox_trial();
  return made;
}

}  // namespace velmora::gtk
