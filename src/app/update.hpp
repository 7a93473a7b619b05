// Self-update: the release manifest, version order, the deferral rule, one
// check-download-install attempt and the loop of the update thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace velmora::app {

// ------------------------------------------------------------- versions ---

// A semantic version (SemVer 2.0.0). Build metadata is kept but takes no part
// in the order.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers
  std::string build;
};

Result<Version> parse_version(std::string_view text);
// Precedence: negative, 0 or positive.
int compare_versions(const Version& a, const Version& b);

// ------------------------------------------------------------- manifest ---

struct ReleaseManifest {
  std::string version;  // as written
  Version parsed;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // package address for this platform
  std::string signature;  // Base64 text of the package's minisign signature file
};

// Platform keys of this client, in the order they are tried: os-arch-kind
// (when the installer kind is known), then os-arch.
std::vector<std::string> platform_keys(std::string_view os, std::string_view arch,
                                       std::optional<std::string_view> installer_kind);
// The keys of the running build ("linux-x86_64-deb", "linux-x86_64";
// "windows-x86_64-nsis", "windows-x86_64" once the installer kind is known).
std::vector<std::string> own_platform_keys();
// The kind of installer that put this client in place ("nsis", "msi"), as the
// Windows backend found it; Linux builds are always "deb". Called before the
// update thread starts.
void set_installer_kind(std::optional<std::string> kind);

// Checks an RFC 3339 date-time; the error is the reason.
Status check_rfc3339(std::string_view text);

// Reads a release manifest (JSON) for the first of `keys` that yields both a
// url and a signature.
Result<ReleaseManifest> parse_manifest(std::string_view json, const std::vector<std::string>& keys);

struct EndpointValues {
  std::string current_version, target, arch, bundle_type;
};
// Replaces {{current_version}}, {{target}}, {{arch}} and {{bundle_type}},
// also percent-encoded (%7B%7B...%7D%7D), by their values.
std::string expand_endpoint(std::string_view endpoint, const EndpointValues& values);

// --------------------------------------------------------------- policy ---

inline constexpr std::string_view kUpdatePath = "/app/windows/latest.json";
inline constexpr std::chrono::seconds kRequestTimeout{300};
inline constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxPackageBytes = std::size_t{512} << 20;
// The facility's own log target.
inline constexpr std::string_view kUpdaterTarget = "velmora_desktop::updater";

// True while an update may not be installed now.
bool should_defer_install(bool first_attempt);

enum class AttemptOutcome {
  None,
  Deferred,
  Failed,
  // The system's installer took over; the process is ending.
  Installed,
  // The new version is installed; this process runs the old one until the
  // deferral rule lets it start the new one (run_update_loop does).
  RestartPending,
};

struct AttemptResult {
  AttemptOutcome outcome = AttemptOutcome::None;
  std::string error;  // for Failed
};

struct UpdaterSettings {
  std::string endpoint;
  std::string public_key;  // Base64 text of a minisign public-key file
  std::string current_version;
  std::vector<std::string> keys;  // platform keys, in order
};

// The compiled-in settings of this client.
UpdaterSettings default_updater_settings();

// What the update thread remembers between attempts of one run.
struct UpdateRun {
  // The newest version whose installation the system's authorisation
  // question refused in this run: it and older ones are not offered again.
  std::optional<Version> refused;
};

// One check-download-install attempt through the http and installer seams.
// When the system's installer takes over, the window shell is asked to end
// the process with exit code 0 and the result is Installed.
AttemptResult update_attempt(bool first_attempt, const UpdaterSettings& settings, UpdateRun& run);
// The same with a run of its own.
AttemptResult update_attempt(bool first_attempt, const UpdaterSettings& settings);

// --------------------------------------------------------------- loop ---

// Time as the update loop sees it; tests give their own.
class UpdateClock {
 public:
  virtual ~UpdateClock() = default;
  // Waits; false ends the loop (the real clock always answers true).
  virtual bool sleep_for(std::chrono::seconds duration) = 0;
};

inline constexpr std::chrono::seconds kIdlePause{21600};
inline constexpr std::chrono::seconds kDeferredPause{600};
inline constexpr std::chrono::seconds kFirstRetry{60};
inline constexpr std::chrono::seconds kRetryCap{1800};  // doubled: at most 3,600 s
// How often an installed update looks again whether it may restart now.
inline constexpr std::chrono::seconds kRestartPoll{5};

// Runs attempts until an install hands over or the clock ends the loop. After
// RestartPending it waits until the deferral rule allows (not busy, no
// download; after a later attempt also the window hidden), starts the
// installed client through the installer seam ("--hidden" unless the window
// is shown) and ends the process.
void run_update_loop(UpdateClock& clock, const std::function<AttemptResult(bool first)>& attempt);

// The page's engine module (where the engine loads one from disk) started,
// reporting `module_version`. Another version than this client's means that
// the files on disk were replaced under the running program: an Error line,
// once per version and run. Returns whether the client should replace itself
// with the program now on disk: only where its own file was replaced too
// (`program_replaced`), since starting the same old program again would meet
// the same module.
bool page_module_started(const std::string& module_version, bool program_replaced);

// Starts, once per run, a thread that replaces this client with the program
// installed on disk as soon as nothing is busy (the first-attempt rule).
void restart_when_idle();

// Starts the detached update thread with the real clock and the compiled-in
// settings; nothing when the process has no http client.
void start_update_thread();

}  // namespace velmora::app
