// In-memory fake of every platform seam. Each test creates one FakePlatform;
// it installs itself into platform::services() and a capturing log sink, and
// resets the process-wide state of the client's features.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log_capture.hpp"
#include "platform/log.hpp"
#include "platform/seams.hpp"

namespace velmora::fake {

using namespace velmora::platform;

using LogCapture = test::LogCapture;

struct FakeShell : Shell {
  bool window_exists = false;
  std::optional<MainWindowSpec> spec;
  std::optional<std::string> create_error;
  bool visible = false, focused = false, minimised = false;
  std::optional<std::string> visible_error, focused_error, minimised_error;
  std::optional<std::string> address;  // nullopt: the address cannot be read
  std::optional<std::string> eval_error;
  std::vector<std::string> calls;  // "show", "hide", "navigate <url>", ...
  // Scripts evaluated, without the portal check each one is wrapped in.
  std::vector<std::string> scripts;
  std::vector<std::string> navigations;
  std::optional<Theme> theme;
  std::optional<Image> overlay;
  std::uint32_t overlay_count = 0;
  int overlay_sets = 0;
  CommandHandler command_handler;
  std::function<void(const std::string&, WindowEvent)> window_handler;
  std::deque<std::function<void()>> jobs;
  std::optional<std::string> post_error;  // post() refuses jobs with this text
  std::optional<int> exit_code;
  // Runs when exit() is asked for, before the code is recorded.
  std::function<void()> on_exit;

  // Runs when the first load starts: what the webview was given by then.
  std::function<void()> on_first_load;

  Status create_main_window(const MainWindowSpec& s) override;
  void start_first_load() override {
    calls.push_back("first-load");
    if (on_first_load) on_first_load();
  }
  bool has_main_window() override { return window_exists; }
  Status show() override;
  Status hide() override;
  Status minimise() override;
  Status unminimise() override;
  Status focus() override;
  Result<bool> is_visible() override;
  Result<bool> is_focused() override;
  Result<bool> is_minimised() override;
  Status set_theme(Theme t) override;
  Status set_overlay(const std::optional<Image>& badge, std::uint32_t count) override;
  Result<std::string> current_address() override;
  Status navigate(const std::string& a) override;
  Status evaluate_script(const std::string& script) override;
  void set_command_handler(CommandHandler h) override { command_handler = std::move(h); }
  void set_window_event_handler(std::function<void(const std::string&, WindowEvent)> h) override {
    window_handler = std::move(h);
  }
  Status post(std::function<void()> job) override;
  // Jobs queued with a delay, in order; a test runs them as their time comes.
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
  Status post_after(std::chrono::milliseconds delay, std::function<void()> job) override {
    timers.emplace_back(delay, std::move(job));
    return {};
  }
  void exit(int code) override {
    if (on_exit) on_exit();
    exit_code = code;
  }
  // Runs queued jobs until none are left.
  void run_jobs();
};

struct FakeDownload : Download {
  DownloadState current = DownloadState::InProgress;
  bool state_fails = false;
  bool register_fails = false;
  std::function<void()> handler;
  Result<DownloadState> state() override;
  Status on_state_changed(std::function<void()> h) override;
  void change(DownloadState next) {
    current = next;
    if (handler) handler();
  }
};

struct FakeWebview : WebviewControl {
  std::string ua =
      "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 Version/17.0 Safari/605.1.15";
  std::optional<std::string> ua_error, password_error, nav_completed_error, permission_error,
      download_error, navigate_string_error;
  bool password_enabled = false;
  std::vector<std::string> html_shown;
  std::function<void(const NavigationCompleted&)> nav_completed;
  std::function<PermissionDecision(const PermissionRequest&)> permission;
  std::function<void(std::shared_ptr<Download>)> download_starting;
  std::vector<std::string> permission_resets;         // "<kind> <origin>"
  std::optional<std::string> permission_store_error;  // the saved decisions cannot be reached
  Status permission_store() override {
    if (permission_store_error) return fail(*permission_store_error);
    return {};
  }
  // Keyed like permission_resets: that reset fails at once, or completes with the error.
  std::map<std::string, std::string> reset_errors, reset_completion_errors;
  // When set, reset completions wait in held_resets until the test runs them.
  bool hold_reset_completions = false;
  std::vector<std::function<void()>> held_resets;

  Result<std::string> user_agent() override;
  Status set_user_agent(const std::string& u) override;
  Status enable_password_autosave() override;
  Status on_navigation_completed(std::function<void(const NavigationCompleted&)> h) override;
  Status navigate_to_string(const std::string& html) override;
  Status on_permission_requested(
      std::function<PermissionDecision(const PermissionRequest&)> h) override;
  Status reset_permission(PermissionKind kind, const std::string& origin,
                          std::function<void(Status)> completion) override;
  Status on_download_starting(std::function<void(std::shared_ptr<Download>)> h) override;
  std::function<bool(const DownloadOrigin&)> download_requested;
  Status on_download_requested(std::function<bool(const DownloadOrigin&)> h) override {
    download_requested = std::move(h);
    return {};
  }
  std::vector<MemoryUse> memory_uses;  // every level asked for, in order
  std::optional<std::string> memory_error;
  Status set_memory_use(MemoryUse use) override {
    memory_uses.push_back(use);
    if (memory_error) return fail(*memory_error);
    return {};
  }
  std::vector<std::string> spell_languages;  // every language set, in order
  Status set_spell_checking_language(const std::string& code) override {
    spell_languages.push_back(code);
    return {};
  }
};

struct FakeTray : Tray {
  std::optional<TraySpec> spec;
  std::optional<std::string> create_error;
  std::string tooltip;
  std::map<std::string, std::string> texts;
  std::map<std::string, bool> checks;
  std::vector<std::string> failing_items;  // set_item_text fails for these
  bool check_read_fails = false;
  bool host = true;  // a tray host shows the icon once it exists

  Status create(const TraySpec& s) override;
  bool exists() override { return spec.has_value(); }
  bool has_host() override { return spec.has_value() && host; }
  Status set_tooltip(const std::string& text) override;
  Status set_item_text(const std::string& id, const std::string& text) override;
  Result<bool> item_checked(const std::string& id) override;
  Status set_item_checked(const std::string& id, bool checked) override;
};

struct FakeNotifier : Notifier {
  struct Shown {
    Toast toast;
    std::function<void(const ToastActivation&)> on_activated;
  };
  std::vector<Shown> shown;
  std::optional<std::string> show_error, clear_error;
  int clears = 0;
  // When set, the answers wait in held_answers until the test delivers them.
  bool hold_answers = false;
  std::vector<std::function<void()>> held_answers;
  void show(const Toast& toast, std::function<void(const ToastActivation&)> cb, Done done) override;
  void clear_all(Done done) override;
  void answer(Done done, Status status);
};

struct FakeClipboard : Clipboard {
  std::optional<std::string> text;
  std::optional<std::string> error;
  Status write_text(const std::string& t) override;
};

struct FakeAutostart : Autostart {
  bool enabled = false;
  std::optional<std::string> enable_error, disable_error, query_error;
  int enables = 0, disables = 0;
  Status enable() override;
  Status disable() override;
  Result<bool> is_enabled() override;
};

struct FakeOpener : Opener {
  std::vector<std::string> opened;
  std::optional<std::string> error;
  Status open(const std::string& address) override;
};

struct FakeDialogs : Dialogs {
  struct Question {
    std::string caption, text;
    std::function<void(bool)> answer;
  };
  std::vector<Question> questions;
  std::vector<std::pair<std::string, std::function<void(bool)>>> media_prompts;
  Status ask_yes_no(const std::string& caption, const std::string& text,
                    std::function<void(bool)> answer) override;
  Status ask_media_permission(const std::string& site, PermissionKind kind,
                              std::function<void(bool)> answer) override;
};

struct FakePaths : Paths {
  std::filesystem::path root;  // a fresh temporary directory per test
  bool config_fails = false, log_fails = false;
  Result<std::filesystem::path> config_dir() override;
  Result<std::filesystem::path> log_dir() override;
  Result<std::filesystem::path> download_dir() override;
};

struct FakeJumpList : JumpList {
  int rebuilds = 0;
  std::vector<std::string> identifiers;           // identifier of each rebuild, in order
  std::vector<std::vector<JumpTask>> task_lists;  // tasks of each rebuild, in order
  std::optional<std::string> error;               // rebuild fails with this text
  Status rebuild(const std::string& identifier, const std::vector<JumpTask>& tasks) override;
};

class FakePlatform {
 public:
  FakePlatform();
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // A window `main` showing the address, visible and focused or not.
  void open_window(const std::string& address, bool visible = true, bool focused = true);

  FakeShell shell;
  FakeWebview webview;
  FakeTray tray;
  FakeNotifier notifier;
  FakeClipboard clipboard;
  FakeAutostart autostart;
  FakeOpener opener;
  FakeDialogs dialogs;
  FakePaths paths;
  FakeJumpList jump_list;
  std::shared_ptr<LogCapture> logs;
};

// Resets every process-wide flag, counter and value of the client's features.
void reset_process_state();

}  // namespace velmora::fake
