// The update thread: the schedule and the deferral rule, one attempt (check,
// download, verify, hand the package to the system's installer), and the
// restart into the installed program. The manifest is read in
// update_manifest.cpp.
#include "app/update.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "app/lifecycle.hpp"
#include "app/release_key.hpp"
#include "platform/log.hpp"
#include "platform/minisign.hpp"
#include "platform/seams.hpp"
#include "platform/url/url.hpp"
#include "velmora/config.hpp"
#include "webview/downloads.hpp"

namespace velmora::app {
namespace {

// The last path segment of a package address when it makes a plain file name.
std::string package_file_name(const std::string& address) {
  auto parsed = url::Url::parse(address);
  std::string_view path = parsed ? parsed->path() : std::string_view{};
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  bool plain = !name.empty() && name.size() <= 128 && name[0] != '.' &&
               std::all_of(name.begin(), name.end(), [](char c) {
                 return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '+';
               });
  return plain ? std::string(name) : std::string("package");
}

AttemptResult failed(std::string error) { return {AttemptOutcome::Failed, std::move(error)}; }

class RealClock : public UpdateClock {
 public:
  bool sleep_for(std::chrono::seconds duration) override {
    std::this_thread::sleep_for(duration);
    return true;
  }
};

}  // namespace

// --------------------------------------------------------------- policy ---

namespace {

// Whether the main window is shown: a minimised window is still visible;
// only a window hidden in the tray is not.
bool window_shown() {
  auto* shell = platform::services().shell;
  return shell && shell->has_main_window() && shell->is_visible().value_or(false);
}

}  // namespace

bool should_defer_install(bool first_attempt) {
  if (page_busy.load()) return true;
  if (webview::active_downloads.load() != 0) return true;
  if (first_attempt) return false;
  return window_shown();
}

UpdaterSettings default_updater_settings() {
  UpdaterSettings settings;
  settings.endpoint = fmt::format("{}{}", config::kPortal, kUpdatePath);
  settings.public_key = std::string(release_public_key());
  settings.current_version = std::string(config::kVersion);
  settings.keys = own_platform_keys();
  return settings;
}

AttemptResult update_attempt(bool first_attempt, const UpdaterSettings& settings) {
  UpdateRun run;
  return update_attempt(first_attempt, settings, run);
}

AttemptResult update_attempt(bool first_attempt, const UpdaterSettings& settings, UpdateRun& run) {
  auto& services = platform::services();
  if (!services.http) return failed("the updater has no http client");

  // Check.
  EndpointValues values{settings.current_version, "", "", ""};
  if (!settings.keys.empty()) {
    // "linux-x86_64-deb": target, architecture, installer kind.
    const std::string& key = settings.keys.front();
    auto first = key.find('-');
    auto second = key.find('-', first == std::string::npos ? first : first + 1);
    values.target = key.substr(0, first);
    if (first != std::string::npos) values.arch = key.substr(first + 1, second - first - 1);
    if (second != std::string::npos) values.bundle_type = key.substr(second + 1);
  }
  platform::HttpRequest check{expand_endpoint(settings.endpoint, values), "application/json",
                              kRequestTimeout, kMaxManifestBytes};
  auto response = services.http->get(check);
  if (!response) return failed(response.error());
  if (response->status == 204) return {AttemptOutcome::None, {}};
  if (response->status < 200 || response->status > 299) {
    log::write(log::Level::Error, kUpdaterTarget,
               "update endpoint did not respond with a successful status code");
    return failed("could not fetch a valid release manifest from the update endpoint");
  }
  auto manifest = parse_manifest(response->body, settings.keys);
  if (!manifest) return failed(manifest.error());
  auto current = parse_version(settings.current_version);
  if (!current) return failed("the running version is not a semantic version");
  if (compare_versions(manifest->parsed, *current) <= 0) return {AttemptOutcome::None, {}};
  // Refused in this run: only a newer release is worth asking again.
  if (run.refused && compare_versions(manifest->parsed, *run.refused) <= 0) {
    return {AttemptOutcome::None, {}};
  }

  if (should_defer_install(first_attempt)) return {AttemptOutcome::Deferred, {}};

  // Download and verify.
  auto package_address = url::Url::parse(manifest->url);
  if (!package_address || package_address->scheme() != "https") {
    return failed(fmt::format("the package address is not an https address: {}", manifest->url));
  }
  auto key = minisign::decode_public_key(settings.public_key);
  if (!key) return failed(key.error());
  auto signature = minisign::decode_signature(manifest->signature);
  if (!signature) return failed(signature.error());
  // The manifest names the signing key: a package signed with another key is
  // not worth downloading.
  if (auto same_key = minisign::check_key_id(*key, *signature); !same_key) {
    return failed(same_key.error());
  }
  platform::HttpRequest get{manifest->url, "application/octet-stream", kRequestTimeout,
                            kMaxPackageBytes};
  auto download = services.http->download(get, package_file_name(manifest->url));
  if (!download) return failed(download.error());
  if (download->status < 200 || download->status > 299) {
    return failed(fmt::format("Download request failed with status: {}", download->status));
  }
  if (!download->file) return failed("the package did not arrive whole");
  if (auto verified = minisign::verify_file(*key, *signature, download->file->path()); !verified) {
    return failed(verified.error());
  }

  if (should_defer_install(first_attempt)) return {AttemptOutcome::Deferred, {}};

  // The signature file beside the package, for an installer that checks it
  // again itself (Linux's install helper); it goes with the package.
  {
    auto signature_file = minisign::decode_signature_file(manifest->signature);
    if (!signature_file) return failed(signature_file.error());
    std::ofstream out(download->file->path().string() + ".minisig", std::ios::binary);
    out << *signature_file;
    out.close();
    if (!out) return failed("the signature could not be written beside the package");
  }

  log::info(log::kTarget,
            fmt::format("обновление {} → {}", settings.current_version, manifest->version));

  // Install.
  if (!services.installer) return failed("this client has no package installer");
  auto* shell = services.shell;
  std::vector<std::string> launch_args;
  if (!window_shown()) launch_args.emplace_back("--hidden");
  auto installed = services.installer->install(download->file->path(), launch_args);
  // The package has served its purpose (a system installer that still needs
  // it has its own copy): it goes now, before the process may end.
  download->file.reset();
  if (!installed) return failed(installed.error());
  switch (installed->kind) {
    case platform::InstallReport::Kind::HandedOver:
      if (shell) shell->exit(0);
      return {AttemptOutcome::Installed, {}};
    case platform::InstallReport::Kind::Installed:
      return {AttemptOutcome::RestartPending, {}};
    case platform::InstallReport::Kind::Refused:
      break;
    case platform::InstallReport::Kind::Rejected:
      // The same release would meet the same answer: not downloaded again in
      // this run, and said once as the problem it is.
      run.refused = manifest->parsed;
      log::warn(log::kTarget,
                fmt::format("проверка обновлений: обновление {} не установлено: {}; в этом запуске "
                            "оно больше не предлагается",
                            manifest->version, installed->detail));
      return {AttemptOutcome::None, {}};
  }
  run.refused = manifest->parsed;
  log::info(log::kTarget, fmt::format("обновление {} не установлено: {}; в этом запуске оно больше "
                                      "не предлагается",
                                      manifest->version, installed->detail));
  return {AttemptOutcome::None, {}};
}

// --------------------------------------------------------------- loop ---

namespace {

// The installed client replaces this one as soon as the deferral rule allows:
// after the first attempt (the user has only just started the client) as soon
// as nothing is busy, shown as this one is; later only from the tray. Until
// then the old program runs beside the new files on disk.
void restart_when_allowed(UpdateClock& clock, bool first_attempt) {
  while (true) {
    std::chrono::seconds pause = kRestartPoll;
    if (!should_defer_install(first_attempt)) {
      auto& services = platform::services();
      auto* shell = services.shell;
      std::vector<std::string> launch_args;
      if (!window_shown()) launch_args.emplace_back("--hidden");
      Status started = services.installer ? services.installer->restart_after_exit(launch_args)
                                          : Status(fail("this client has no package installer"));
      if (started) {
        if (shell) shell->exit(0);
        return;
      }
      log::warn(log::kTarget, fmt::format("проверка обновлений: {}", started.error()));
      pause = kDeferredPause;
    }
    if (!clock.sleep_for(pause)) return;
  }
}

}  // namespace

namespace {
// The update loop installed an update and replaces the client itself.
std::atomic<bool> update_restart_pending{false};
}  // namespace

bool page_module_started(const std::string& module_version, bool program_replaced) {
  const std::string client_version(config::kVersion);
  if (module_version == client_version) return false;
  static std::mutex mutex;
  static std::vector<std::string> said;
  {
    std::lock_guard lock(mutex);
    if (std::find(said.begin(), said.end(), module_version) == said.end()) {
      if (said.size() < 8) said.push_back(module_version);
      log::write(log::Level::Error, log::kTarget,
                 fmt::format("модуль страницы {} не подходит клиенту {}: страница работает без "
                             "него до перезапуска{}",
                             module_version, client_version,
                             program_replaced ? "; клиент перезапустится, когда страница будет "
                                                "свободна"
                                              : ""));
    }
  }
  return program_replaced;
}

void restart_when_idle() {
  static std::atomic<bool> started{false};
  if (update_restart_pending.load() || started.exchange(true)) return;
  try {
    std::thread([] {
      RealClock clock;
      restart_when_allowed(clock, /*first_attempt=*/true);
    }).detach();
  } catch (const std::system_error& e) {
    log::warn(log::kTarget, fmt::format("проверка обновлений: {}", e.what()));
  }
}

void run_update_loop(UpdateClock& clock, const std::function<AttemptResult(bool first)>& attempt) {
  bool first = true;
  std::chrono::seconds retry = kFirstRetry;
  while (true) {
    AttemptResult result = attempt(first);
    std::chrono::seconds pause{0};
    switch (result.outcome) {
      case AttemptOutcome::Installed:
        return;
      case AttemptOutcome::RestartPending:
        // This loop restarts the client; a page module of the new version
        // that asks for a restart meanwhile leaves it to this loop.
        update_restart_pending = true;
        restart_when_allowed(clock, first);
        return;
      case AttemptOutcome::None:
        pause = kIdlePause;
        retry = kFirstRetry;
        break;
      case AttemptOutcome::Deferred:
        pause = kDeferredPause;
        retry = kFirstRetry;
        break;
      case AttemptOutcome::Failed:
        log::warn(log::kTarget, fmt::format("проверка обновлений: {}", result.error));
        pause = retry;
        retry = 2 * std::min(retry, kRetryCap);
        break;
    }
    first = false;
    if (!clock.sleep_for(pause)) return;
  }
}

void start_update_thread() {
  if (!platform::services().http) return;
  try {
    std::thread([] {
      RealClock clock;
      const UpdaterSettings settings = default_updater_settings();
      UpdateRun run;
      run_update_loop(clock, [&](bool first) { return update_attempt(first, settings, run); });
    }).detach();
  } catch (const std::system_error& e) {
    log::warn(log::kTarget, fmt::format("проверка обновлений: {}", e.what()));
  }
}

}  // namespace velmora::app
