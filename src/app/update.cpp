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

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

Result<std::uint64_t> version_number(std::string_view text, const char* what) {
  if (!all_digits(text)) return fail(fmt::format("the {} version is not a number", what));
  if (text.size() > 1 && text[0] == '0') {
    return fail(fmt::format("the {} version has a leading zero", what));
  }
  std::uint64_t value = 0;
  for (char c : text) {
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) {
      return fail(fmt::format("the {} version is too large", what));
    }
    value = value * 10 + digit;
  }
  return value;
}

// Dot-separated identifiers of a pre-release or build part.
Result<std::vector<std::string>> identifiers(std::string_view text, bool pre) {
  std::vector<std::string> out;
  while (true) {
    auto dot = text.find('.');
    auto part = text.substr(0, dot);
    if (part.empty()) return fail("empty identifier");
    if (!std::all_of(part.begin(), part.end(), is_ident_char)) {
      return fail("identifier with an invalid character");
    }
    if (pre && all_digits(part) && part.size() > 1 && part[0] == '0') {
      return fail("numeric identifier with a leading zero");
    }
    out.emplace_back(part);
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

int compare_identifiers(const std::string& a, const std::string& b) {
  bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    // No leading zeros: the longer number is the larger one.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (an != bn) return an ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// --- RFC 3339 ---

struct Cursor {
  std::string_view text;
  std::size_t pos = 0;
  bool at_end() const { return pos >= text.size(); }
};

Result<int> digits(Cursor& c, std::size_t count) {
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (c.at_end()) return fail("premature end of input");
    char ch = c.text[c.pos];
    if (!is_digit(ch)) return fail("input contains invalid characters");
    value = value * 10 + (ch - '0');
    ++c.pos;
  }
  return value;
}

Status expect(Cursor& c, std::string_view one_of) {
  if (c.at_end()) return fail("premature end of input");
  if (one_of.find(c.text[c.pos]) == std::string_view::npos) {
    return fail("input contains invalid characters");
  }
  ++c.pos;
  return {};
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Matches `pattern` at `pos`; "%7B"/"%7D" in the pattern also match lower-case hex.
bool matches_at(std::string_view text, std::size_t pos, std::string_view pattern) {
  if (text.size() - pos < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char a = text[pos + i], b = pattern[i];
    if (a == b) continue;
    if ((b == 'B' || b == 'D') && i >= 2 && pattern[i - 2] == '%' && a == b - 'A' + 'a') continue;
    return false;
  }
  return true;
}

const std::string* text_field(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// The last path segment of a package address when it makes a plain file name.
std::string package_file_name(const std::string& address) {
  auto parsed = url::Url::parse(address);
  std::string_view path = parsed ? parsed->path() : std::string_view{};
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  bool plain = !name.empty() && name.size() <= 128 && name[0] != '.' &&
               std::all_of(name.begin(), name.end(), [](char c) {
                 return is_ident_char(c) || c == '.' || c == '_' || c == '+';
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

// ------------------------------------------------------------- versions ---

Result<Version> parse_version(std::string_view text) {
  Version v;
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    auto build = identifiers(text.substr(plus + 1), false);
    if (!build) return fail("invalid build metadata: " + build.error());
    v.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
  }
  auto minus = text.find('-');
  if (minus != std::string_view::npos) {
    auto pre = identifiers(text.substr(minus + 1), true);
    if (!pre) return fail("invalid pre-release: " + pre.error());
    v.pre = std::move(*pre);
    text = text.substr(0, minus);
  }
  auto first = text.find('.');
  auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return fail("a version has three numbers");
  auto major = version_number(text.substr(0, first), "major");
  if (!major) return fail(major.error());
  auto minor = version_number(text.substr(first + 1, second - first - 1), "minor");
  if (!minor) return fail(minor.error());
  auto patch = version_number(text.substr(second + 1), "patch");
  if (!patch) return fail(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() && b.pre.empty()) return 0;
    return a.pre.empty() ? 1 : -1;  // a pre-release comes before its release
  }
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    if (int c = compare_identifiers(a.pre[i], b.pre[i]); c != 0) return c;
  }
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

// ------------------------------------------------------------- manifest ---

std::vector<std::string> platform_keys(std::string_view os, std::string_view arch,
                                       std::optional<std::string_view> installer_kind) {
  std::string base = fmt::format("{}-{}", os, arch);
  std::vector<std::string> keys;
  if (installer_kind) keys.push_back(fmt::format("{}-{}", base, *installer_kind));
  keys.push_back(base);
  return keys;
}

namespace {
// Set on the main thread before the update thread starts; read only after.
std::optional<std::string> own_installer_kind;
}  // namespace

void set_installer_kind(std::optional<std::string> kind) { own_installer_kind = std::move(kind); }

std::vector<std::string> own_platform_keys() {
#if defined(__aarch64__)
  constexpr std::string_view arch = "aarch64";
#else
  constexpr std::string_view arch = "x86_64";
#endif
#if defined(_WIN32)
  // The Windows backend knows which installer put the client in place.
  return platform_keys("windows", arch, own_installer_kind);
#else
  return platform_keys("linux", arch, "deb");
#endif
}

Status check_rfc3339(std::string_view text) {
  Cursor c{text};
  auto year = digits(c, 4);
  if (!year) return fail(year.error());
  if (auto s = expect(c, "-"); !s) return s;
  auto month = digits(c, 2);
  if (!month) return fail(month.error());
  if (auto s = expect(c, "-"); !s) return s;
  auto day = digits(c, 2);
  if (!day) return fail(day.error());
  if (auto s = expect(c, "Tt "); !s) return s;
  auto hour = digits(c, 2);
  if (!hour) return fail(hour.error());
  if (auto s = expect(c, ":"); !s) return s;
  auto minute = digits(c, 2);
  if (!minute) return fail(minute.error());
  if (auto s = expect(c, ":"); !s) return s;
  auto second = digits(c, 2);
  if (!second) return fail(second.error());
  if (!c.at_end() && c.text[c.pos] == '.') {
    ++c.pos;
    std::size_t start = c.pos;
    while (!c.at_end() && is_digit(c.text[c.pos])) ++c.pos;
    if (c.pos == start) {
      return c.at_end() ? Status(fail("premature end of input"))
                        : Status(fail("input contains invalid characters"));
    }
  }
  if (c.at_end()) return fail("premature end of input");
  char zone = c.text[c.pos++];
  int offset_hour = 0, offset_minute = 0;
  if (zone == '+' || zone == '-') {
    auto h = digits(c, 2);
    if (!h) return fail(h.error());
    if (auto s = expect(c, ":"); !s) return s;
    auto m = digits(c, 2);
    if (!m) return fail(m.error());
    offset_hour = *h;
    offset_minute = *m;
  } else if (zone != 'Z' && zone != 'z') {
    return fail("input contains invalid characters");
  }
  if (!c.at_end()) return fail("trailing input");
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 60 || offset_hour > 23 || offset_minute > 59) {
    return fail("input is out of range");
  }
  return {};
}

Result<ReleaseManifest> parse_manifest(std::string_view json,
                                       const std::vector<std::string>& keys) {
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded()) return fail("the updater response is not valid JSON");
  if (!doc.is_object()) return fail("the updater response is not a JSON object");

  ReleaseManifest manifest;
  const std::string* version = text_field(doc, "version");
  if (!version) return fail("the `version` field was not set on the updater response");
  auto parsed = parse_version(*version);
  if (!parsed) return fail(fmt::format("invalid value for `version`: {}", parsed.error()));
  manifest.version = *version;
  manifest.parsed = std::move(*parsed);

  if (auto it = doc.find("notes"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return fail("invalid value for `notes`: not a text");
    manifest.notes = it->get<std::string>();
  }
  if (auto it = doc.find("pub_date"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return fail("invalid value for `pub_date`: not a text");
    auto date = it->get<std::string>();
    if (auto checked = check_rfc3339(date); !checked) {
      return fail(fmt::format("invalid value for `pub_date`: {}", checked.error()));
    }
    manifest.pub_date = std::move(date);
  }

  if (auto it = doc.find("platforms"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return fail("invalid value for `platforms`: not an object");
    for (const auto& key : keys) {
      auto entry = it->find(key);
      if (entry == it->end() || !entry->is_object()) continue;
      const std::string* url = text_field(*entry, "url");
      const std::string* signature = text_field(*entry, "signature");
      if (url && signature) {
        manifest.url = *url;
        manifest.signature = *signature;
        return manifest;
      }
    }
    std::string names;
    for (const auto& key : keys) names += (names.empty() ? "`" : ", `") + key + "`";
    return fail(fmt::format("none of the platforms {} was found on the updater response", names));
  }
  const std::string* url = text_field(doc, "url");
  if (!url) return fail("the `url` field was not set on the updater response");
  const std::string* signature = text_field(doc, "signature");
  if (!signature) return fail("the `signature` field was not set on the updater response");
  manifest.url = *url;
  manifest.signature = *signature;
  return manifest;
}

std::string expand_endpoint(std::string_view endpoint, const EndpointValues& values) {
  const std::pair<std::string_view, const std::string*> names[] = {
      {"current_version", &values.current_version},
      {"target", &values.target},
      {"arch", &values.arch},
      {"bundle_type", &values.bundle_type}};
  std::string out;
  std::size_t pos = 0;
  while (pos < endpoint.size()) {
    bool replaced = false;
    for (const auto& [name, value] : names) {
      for (auto [open, close] :
           {std::pair<std::string_view, std::string_view>{"{{", "}}"}, {"%7B%7B", "%7D%7D"}}) {
        std::string pattern = fmt::format("{}{}{}", open, name, close);
        if (matches_at(endpoint, pos, pattern)) {
          out += *value;
          pos += pattern.size();
          replaced = true;
          break;
        }
      }
      if (replaced) break;
    }
    if (!replaced) out += endpoint[pos++];
  }
  return out;
}

// --------------------------------------------------------------- policy ---

bool should_defer_install(bool first_attempt) {
  if (page_busy.load()) return true;
  if (webview::active_downloads.load() != 0) return true;
  if (first_attempt) return false;
  auto* shell = platform::services().shell;
  // A minimised window is still visible; only a window hidden in the tray is not.
  return shell && shell->has_main_window() && shell->is_visible().value_or(false);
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
  bool visible = shell && shell->has_main_window() && shell->is_visible().value_or(false);
  std::vector<std::string> launch_args;
  if (!visible) launch_args.emplace_back("--hidden");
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
      const bool visible = shell && shell->has_main_window() && shell->is_visible().value_or(false);
      std::vector<std::string> launch_args;
      if (!visible) launch_args.emplace_back("--hidden");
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
