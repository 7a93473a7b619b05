/*
 * Implements the in-memory fakes of the platform seams. Each method records what it was asked
 * (call names, scripts, navigations, addresses, questions) in public fields for tests to inspect,
 * and fails with a configured text when the matching optional error field is set. Handlers passed
 * in are stored so tests can fire them. Some fakes can hold completions in a list until a test
 * runs them. FakePlatform's constructor makes a per-instance temporary root, installs its ten
 * fakes into services() and the log sink, and resets process-wide feature state; the destructor
 * undoes each step.
 */
#include "fake/fake_platform.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>

#include "app/lifecycle.hpp"
#include "bridge/page.hpp"
#include "bridge/refusals.hpp"
#include "notify/badge.hpp"
#include "tray/strings.hpp"
#include "tray/tray.hpp"
#include "webview/downloads.hpp"
#include "webview/lite.hpp"
#include "webview/offline.hpp"

namespace velmora::fake {
namespace {

// Fails with the configured text when one is set; otherwise returns the stored value.
template <class T>
Result<T> value_or_fail(const std::optional<std::string>& error, T value) {
  if (error) return fail(*error);
  return value;
}

}  // namespace

// The error is checked first, so a failed create records no "create" call and leaves window_exists
// false.
Status FakeShell::create_main_window(const MainWindowSpec& s) {
  if (create_error) return fail(*create_error);
  spec = s;
  window_exists = true;
  visible = s.visible;
  address = s.start_address;
  calls.push_back("create");
  return {};
}
// Each window operation records its call before checking for a window, so tests also see attempts
// that failed.
Status FakeShell::show() {
  calls.push_back("show");
  if (!window_exists) return fail("no window");
  visible = true;
  return {};
}
Status FakeShell::hide() {
  calls.push_back("hide");
  if (!window_exists) return fail("no window");
  visible = false;
  // Hiding and minimising both drop focus. unminimise and show do not restore it.
  focused = false;
  return {};
}
Status FakeShell::minimise() {
  calls.push_back("minimise");
  if (!window_exists) return fail("no window");
  minimised = true;
  focused = false;
  return {};
}
Status FakeShell::unminimise() {
  calls.push_back("unminimise");
  if (!window_exists) return fail("no window");
  minimised = false;
  return {};
}
Status FakeShell::focus() {
  calls.push_back("focus");
  if (!window_exists) return fail("no window");
  focused = true;
  return {};
}
// These getters ignore window_exists and fail only through their own error fields.
Result<bool> FakeShell::is_visible() { return value_or_fail(visible_error, visible); }
Result<bool> FakeShell::is_focused() { return value_or_fail(focused_error, focused); }
Result<bool> FakeShell::is_minimised() { return value_or_fail(minimised_error, minimised); }
Status FakeShell::set_theme(Theme t) {
  calls.push_back("set_theme");
  theme = t;
  return {};
}
// Every call is counted, including repeats with the same badge.
Status FakeShell::set_overlay(const std::optional<Image>& badge, std::uint32_t count) {
  overlay = badge;
  overlay_count = count;
  ++overlay_sets;
  return {};
}
// Two distinct failures: no window, or an address set to nullopt.
Result<std::string> FakeShell::current_address() {
  if (!window_exists) return fail("no window");
  if (!address) return fail("address unavailable");
  return *address;
}
Status FakeShell::navigate(const std::string& a) {
  calls.push_back("navigate " + a);
  if (!window_exists) return fail("no window");
  // navigations holds only successful navigations; calls also lists failed ones.
  navigations.push_back(a);
  address = a;
  return {};
}
Status FakeShell::evaluate_script(const std::string& script) {
  if (eval_error) return fail(*eval_error);
  // Every script posted must check in the page that it runs in a portal
  // document; `scripts` holds what runs inside that check, and a script
  // without it is recorded marked, so that no expectation matches it.
  const std::string empty = bridge::portal_guarded("");
  // head is the wrapper of an empty body minus its last two characters, and tail is "\n}". If the
  // wrapper of "go()" is head + "go()" + "\n}", then "go()" is stored. The size check keeps head
  // and tail from overlapping on short scripts.
  const std::string head = empty.substr(0, empty.size() - 2), tail = "\n}";
  if (script.size() >= empty.size() && script.starts_with(head) && script.ends_with(tail)) {
    scripts.push_back(script.substr(head.size(), script.size() - head.size() - tail.size()));
  } else {
    scripts.push_back("UNGUARDED:" + script);
  }
  return {};
}
Status FakeShell::post(std::function<void()> job) {
  if (post_error) return fail(*post_error);
  jobs.push_back(std::move(job));
  return {};
}
void FakeShell::run_jobs() {
  // Each job is moved out and popped before it runs, so a job may post more jobs. These also run,
  // in FIFO order, before run_jobs returns.
  while (!jobs.empty()) {
    auto job = std::move(jobs.front());
    jobs.pop_front();
    job();
  }
}

Result<DownloadState> FakeDownload::state() {
  if (state_fails) return fail("state unavailable");
  return current;
}
// The handler is fired by change() when a test moves the state.
Status FakeDownload::on_state_changed(std::function<void()> h) {
  if (register_fails) return fail("cannot register");
  handler = std::move(h);
  return {};
}

Result<std::string> FakeWebview::user_agent() { return value_or_fail(ua_error, ua); }
Status FakeWebview::set_user_agent(const std::string& u) {
  if (ua_error) return fail(*ua_error);
  ua = u;
  return {};
}
Status FakeWebview::enable_password_autosave() {
  if (password_error) return fail(*password_error);
  password_enabled = true;
  return {};
}
Status FakeWebview::on_navigation_completed(std::function<void(const NavigationCompleted&)> h) {
  if (nav_completed_error) return fail(*nav_completed_error);
  nav_completed = std::move(h);
  return {};
}
Status FakeWebview::navigate_to_string(const std::string& html) {
  if (navigate_string_error) return fail(*navigate_string_error);
  html_shown.push_back(html);
  return {};
}
Status FakeWebview::on_permission_requested(
    std::function<PermissionDecision(const PermissionRequest&)> h) {
  if (permission_error) return fail(*permission_error);
  permission = std::move(h);
  return {};
}
Status FakeWebview::reset_permission(PermissionKind kind, const std::string& origin,
                                     std::function<void(Status)> completion) {
  // The key is the kind as an integer, a space, then the origin. It is recorded before any error
  // check, so failed resets are listed too.
  const std::string key = fmt::format("{} {}", static_cast<int>(kind), origin);
  permission_resets.push_back(key);
  // reset_errors fails at once and never calls completion. reset_completion_errors returns success
  // but hands the error to completion.
  if (auto it = reset_errors.find(key); it != reset_errors.end()) return fail(it->second);
  Status outcome;
  if (auto it = reset_completion_errors.find(key); it != reset_completion_errors.end()) {
    outcome = fail(it->second);
  }
  if (!completion) return {};
  if (hold_reset_completions) {
    // completion and outcome are captured by copy, so the held call stays valid after this method
    // returns.
    held_resets.push_back([completion, outcome] { completion(outcome); });
  } else {
    completion(outcome);
  }
  return {};
}
Status FakeWebview::on_download_starting(std::function<void(std::shared_ptr<Download>)> h) {
  if (download_error) return fail(*download_error);
  download_starting = std::move(h);
  return {};
}

Status FakeTray::create(const TraySpec& s) {
  // On error, spec stays empty, so exists() and has_host() stay false.
  if (create_error) return fail(*create_error);
  spec = s;
  tooltip = s.tooltip;
  for (const auto& e : s.menu) {
    // Separators are skipped, so their empty id never becomes a key. Only Check entries get a
    // check state.
    if (e.kind == TrayEntry::Kind::Separator) continue;
    texts[e.id] = e.text;
    if (e.kind == TrayEntry::Kind::Check) checks[e.id] = e.checked;
  }
  return {};
}
Status FakeTray::set_tooltip(const std::string& text) {
  // Only the tooltip setter checks for a prior create. The item methods instead fail because texts
  // and checks are filled only by create.
  if (!spec) return fail("no tray");
  tooltip = text;
  return {};
}
Status FakeTray::set_item_text(const std::string& id, const std::string& text) {
  // failing_items takes precedence, even for ids that exist.
  for (const auto& f : failing_items)
    if (f == id) return fail("item update failed");
  if (!texts.count(id)) return fail("no such item");
  texts[id] = text;
  return {};
}
Result<bool> FakeTray::item_checked(const std::string& id) {
  // count() is checked before operator[], so a read never inserts. Plain items and unknown ids
  // both fail.
  if (check_read_fails || !checks.count(id)) return fail("check state unavailable");
  return checks[id];
}
Status FakeTray::set_item_checked(const std::string& id, bool checked) {
  // Only Check entries are in checks, so setting a plain item such as "quit" fails.
  if (!checks.count(id)) return fail("no such check item");
  checks[id] = checked;
  return {};
}

void FakeNotifier::answer(Done done, Status status) {
  // A null callback is ignored even when answers are held.
  if (!done) return;
  if (hold_answers) {
    held_answers.push_back([done = std::move(done), status] { done(status); });
  } else {
    done(status);
  }
}
void FakeNotifier::show(const Toast& toast, std::function<void(const ToastActivation&)> cb,
                        Done done) {
  // On error the toast is not recorded, but done still receives the failure.
  if (show_error) return answer(std::move(done), fail(*show_error));
  shown.push_back({toast, std::move(cb)});
  answer(std::move(done), {});
}
void FakeNotifier::clear_all(Done done) {
  if (clear_error) return answer(std::move(done), fail(*clear_error));
  ++clears;
  answer(std::move(done), {});
}

Status FakeClipboard::write_text(const std::string& t) {
  if (error) return fail(*error);
  text = t;
  return {};
}

Status FakeAutostart::enable() {
  // Attempts are counted before the error check. enabled changes only on success.
  ++enables;
  if (enable_error) return fail(*enable_error);
  enabled = true;
  return {};
}
Status FakeAutostart::disable() {
  ++disables;
  if (disable_error) return fail(*disable_error);
  enabled = false;
  return {};
}
Result<bool> FakeAutostart::is_enabled() { return value_or_fail(query_error, enabled); }

Status FakeOpener::open(const std::string& address) {
  if (error) return fail(*error);
  opened.push_back(address);
  return {};
}

Status FakeDialogs::ask_yes_no(const std::string& caption, const std::string& text,
                               std::function<void(bool)> answer) {
  // Both dialogs always succeed and keep the answer callback for the test to invoke.
  questions.push_back({caption, text, std::move(answer)});
  return {};
}
Status FakeDialogs::ask_media_permission(const std::string& site, PermissionKind,
                                         std::function<void(bool)> answer) {
  media_prompts.emplace_back(site, std::move(answer));
  return {};
}

// These paths are only computed here, not created. download_dir never fails.
Result<std::filesystem::path> FakePaths::config_dir() {
  if (config_fails) return fail("no configuration directory");
  return root / "config" / "az.velmora.intranet";
}
Result<std::filesystem::path> FakePaths::log_dir() {
  if (log_fails) return fail("no log directory");
  return root / "state" / "az.velmora.intranet" / "logs";
}
Result<std::filesystem::path> FakePaths::download_dir() { return root / "Downloads"; }

Status FakeJumpList::rebuild(const std::string& identifier, const std::vector<JumpTask>& tasks) {
  // The rebuild is recorded before the error check, so failed rebuilds appear too.
  ++rebuilds;
  identifiers.push_back(identifier);
  task_lists.push_back(tasks);
  if (error) return fail(*error);
  return {};
}

FakePlatform::FakePlatform() : logs(std::make_shared<LogCapture>()) {
  // The counter is shared across instances, so a second FakePlatform in process 100 gets a root
  // ending in "-100-1". remove_all clears leftovers from an earlier process that had the same pid.
  static std::atomic<int> counter{0};
  paths.root = std::filesystem::temp_directory_path() /
               fmt::format("velmora-test-{}-{}", ::getpid(), counter++);
  std::filesystem::remove_all(paths.root);
  std::filesystem::create_directories(paths.root);
  auto& s = services();
  // Pointers to this object's members go into the process-wide registry, which is why the
  // destructor clears it.
  s = Services{&shell,     &webview, &tray,    &notifier, &clipboard,
               &autostart, &opener,  &dialogs, &paths,    &jump_list};
  log::set_sink(logs);
  reset_process_state();
}

FakePlatform::~FakePlatform() {
  // The registry is cleared before the members are destroyed, so no pointer to them remains. The
  // error_code form of remove_all keeps the destructor from throwing.
  services() = Services{};
  log::set_sink(nullptr);
  reset_process_state();
  std::error_code ec;
  std::filesystem::remove_all(paths.root, ec);
}

void FakePlatform::open_window(const std::string& address, bool visible, bool focused) {
  // Sets the window fields directly, without recording a "create" call or a spec.
  shell.window_exists = true;
  shell.address = address;
  shell.visible = visible;
  shell.focused = focused;
  shell.minimised = false;
}

// Called on both construction and destruction, so feature state from one test never reaches the
// next.
void reset_process_state() {
  app::page_busy = false;
  app::quit_prompt_open = false;
  app::call_notice_shown = false;
  webview::data_url_permit = 0;
  webview::lite_graphics = false;
  webview::active_downloads = 0;
  notify::unread_count = 0;
  tray::current_locale_byte = 0;
  tray::forget_tray_items();
  bridge::refusal_log().reset();
}

}  // namespace velmora::fake
