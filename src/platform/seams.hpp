// The seams between the client's logic and the operating system: small
// abstract interfaces by role. Backends (platform/gtk, tests/fake) implement
// them; feature code reaches them only through services().
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "platform/updater.hpp"

namespace velmora::platform {

enum class Theme { Dark, Light, System };

// Straight-alpha RGBA image, rows top to bottom.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// ---------------------------------------------------------------- shell ---

// Answer of the host-command handler: nullopt resolves the page's promise
// with null, a text rejects it with that text.
using CommandReply = std::optional<std::string>;
using CommandHandler =
    std::function<CommandReply(const std::string& window_label, const std::string& page_address,
                               const std::string& command, const std::string& args_json)>;

// A request to open a new window, as the webview reports it.
struct NewWindowRequest {
  std::string address;
  // The main frame's own document asked (not one of its frames).
  bool top_page = true;
  // The request came while the user's click or key press in the asking
  // document was being handled.
  bool user_gesture = false;
};

// Who started a top-level navigation that is being judged.
enum class NavigationSource {
  Page,    // the page, the user or the client's address loads
  Client,  // the client's own document shown through navigate_to_string
};

struct MainWindowSpec {
  std::string label = "main";
  std::string start_address;
  std::string title;
  Theme theme = Theme::System;
  int width = 1280;
  int height = 820;
  int min_width = 420;
  int min_height = 560;
  bool visible = true;
  bool centred = true;
  // The client's only document-start script, main frame only.
  std::string document_start_script;
  // Called at the start of every page load.
  std::function<void()> on_load_started;
  // Top-level navigation: true allows it.
  std::function<bool(const std::string& address, NavigationSource source)> on_navigation;
  // New-window request; no window is ever created.
  std::function<void(const NewWindowRequest& request)> on_new_window;
  // The engine's page module (where the engine loads one from disk) started
  // and reported its version; `program_replaced`: this program's own file was
  // replaced on disk since it started.
  std::function<void(const std::string& module_version, bool program_replaced)> on_page_module;
};

enum class WindowEvent { CloseRequested, FocusGained, FocusLost };

class Shell {
 public:
  virtual ~Shell() = default;

  // Window `main` and its webview.
  virtual Status create_main_window(const MainWindowSpec& spec) = 0;
  // The first load of `main` otherwise starts from the event loop; once the
  // caller has configured the webview it may start it at once. A backend whose
  // webview is made asynchronously loads when the webview is ready instead.
  virtual void start_first_load() {}
  virtual bool has_main_window() = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status minimise() = 0;
  virtual Status unminimise() = 0;
  virtual Status focus() = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<bool> is_focused() = 0;
  virtual Result<bool> is_minimised() = 0;
  virtual Status set_theme(Theme theme) = 0;
  // Overlay on the window's taskbar/launcher entry; nullopt removes it.
  virtual Status set_overlay(const std::optional<Image>& badge, std::uint32_t count) = 0;

  // Webview of `main`.
  virtual Result<std::string> current_address() = 0;
  virtual Status navigate(const std::string& address) = 0;
  // Fire-and-forget evaluation in the main frame; an error means it was not posted.
  virtual Status evaluate_script(const std::string& script) = 0;

  // Handlers installed before the loop runs.
  virtual void set_command_handler(CommandHandler handler) = 0;
  virtual void set_window_event_handler(
      std::function<void(const std::string& label, WindowEvent event)> handler) = 0;

  // Queues a job to the main thread.
  virtual Status post(std::function<void()> job) = 0;
  // Queues a job to the main thread that runs once `delay` has passed.
  virtual Status post_after(std::chrono::milliseconds delay, std::function<void()> job) {
    (void)delay;
    (void)job;
    return fail("no timers in this shell");
  }
  // Ends the event loop; the process exits with the code.
  virtual void exit(int code) = 0;
};

// ------------------------------------------------------ webview control ---

struct NavigationCompleted {
  bool is_success = false;
  int web_error_status = 0;  // WebErrorStatus numbering (see webview/offline.hpp)
  int http_status = 0;       // 0 when the control has none
  std::string source;        // the address that was being loaded
};

enum class PermissionKind { Microphone = 1, Camera = 2, Other = 0 };

struct PermissionRequest {
  PermissionKind kind = PermissionKind::Other;
  std::string uri;     // requesting address (may be a frame's)
  std::string source;  // top-level address of the webview
};

enum class PermissionDecision { Default, Allow };

enum class DownloadState { InProgress = 0, Interrupted = 1, Completed = 2 };

// Where a download that is starting comes from, as far as the webview knows.
struct DownloadOrigin {
  std::string address;      // what is downloaded
  std::string referrer;     // the Referer of its request; empty when none was sent
  std::string top_address;  // the document shown in the main frame
  // The main frame's own load turned into this download.
  bool top_document = false;
  // It was started while the user's click or key press was handled.
  bool user_gesture = false;
};

class Download {
 public:
  virtual ~Download() = default;
  virtual Result<DownloadState> state() = 0;
  virtual Status on_state_changed(std::function<void()> handler) = 0;
};

enum class MemoryUse { Normal, Low };

class WebviewControl {
 public:
  virtual ~WebviewControl() = default;
  virtual Result<std::string> user_agent() = 0;
  virtual Status set_user_agent(const std::string& user_agent) = 0;
  virtual Status enable_password_autosave() = 0;
  virtual Status on_navigation_completed(
      std::function<void(const NavigationCompleted&)> handler) = 0;
  // Shows an HTML document through a data: navigation.
  virtual Status navigate_to_string(const std::string& html) = 0;
  virtual Status on_permission_requested(
      std::function<PermissionDecision(const PermissionRequest&)> handler) = 0;
  // Whether the profile's saved decisions can be reset at all; when not, no
  // reset_permission is tried.
  virtual Status permission_store() { return {}; }
  virtual Status reset_permission(PermissionKind kind, const std::string& origin,
                                  std::function<void(Status)> completion) = 0;
  virtual Status on_download_starting(std::function<void(std::shared_ptr<Download>)> handler) = 0;
  // Asked before a download starts: false cancels it before anything is
  // written. A webview that cannot tell where downloads come from never asks.
  virtual Status on_download_requested(std::function<bool(const DownloadOrigin&)> handler) {
    (void)handler;
    return {};
  }
  // Spell checking of editable fields in the client's language ("ru", "az", "en").
  virtual Status set_spell_checking_language(const std::string& code) = 0;
  // Low: the engine lets go of what it can rebuild (caches of loaded and
  // decoded resources, pages kept for Back) and keeps less from then on;
  // Normal: as a browser keeps them. The page itself keeps running.
  virtual Status set_memory_use(MemoryUse use) {
    (void)use;
    return fail("this web view has no memory levels");
  }
};

// ----------------------------------------------------------------- tray ---

struct TrayEntry {
  enum class Kind { Item, Check, Separator };
  Kind kind = Kind::Item;
  std::string id;
  std::string text;
  bool checked = false;
};

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  bool released = true;
};

struct TraySpec {
  std::string id = "tray";
  std::string tooltip;
  std::vector<TrayEntry> menu;
  bool menu_on_left_click = false;
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual Status create(const TraySpec& spec) = 0;
  virtual bool exists() = 0;
  // A tray host has taken the icon, so the user can see it and its menu. On
  // desktops without one the icon exists but nobody shows it.
  virtual bool has_host() = 0;
  virtual Status set_tooltip(const std::string& text) = 0;
  virtual Status set_item_text(const std::string& id, const std::string& text) = 0;
  virtual Result<bool> item_checked(const std::string& id) = 0;
  virtual Status set_item_checked(const std::string& id, bool checked) = 0;
};

// --------------------------------------------------------- notifications ---

enum class ToastActions : std::uint8_t { None = 0, ReadAndOpen = 1, ReplyAndOpen = 2 };

struct ToastButtons {
  std::string open, mark_read, send, reply_placeholder;
};

// What the platform reports when a toast is activated. `readable` false
// means the activation data could not be read at all.
struct ToastActivation {
  bool readable = true;
  std::string arguments;
  std::optional<std::string> reply;  // user input "reply" when it is a string
};

struct Toast {
  std::string xml;  // the toast document
  std::string title;
  std::optional<std::string> body;
  ToastActions actions = ToastActions::None;
  ToastButtons buttons;
};

// Both operations return at once; the notification service's answer arrives
// later through `done`, on the main thread (an answer known at once, such as
// a missing bus, may arrive before the call returns). `done` is called once,
// unless the notifier is destroyed first.
class Notifier {
 public:
  using Done = std::function<void(Status)>;
  virtual ~Notifier() = default;
  virtual void show(const Toast& toast, std::function<void(const ToastActivation&)> on_activated,
                    Done done) = 0;
  // Removes every notification of the client.
  virtual void clear_all(Done done) = 0;
  // Where an activation goes that belongs to no toast of this process (one
  // shown by an earlier run), for a platform that reports such activations;
  // called on the main thread.
  virtual void set_unknown_activation_handler(std::function<void()> handler) { (void)handler; }
};

// ------------------------------------------------------- other services ---

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual Status write_text(const std::string& text) = 0;
};

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
  virtual Result<bool> is_enabled() = 0;
};

class Opener {
 public:
  virtual ~Opener() = default;
  // Hands the address to the desktop's default handler.
  virtual Status open(const std::string& address) = 0;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Non-blocking Yes/No question, No preselected, warning icon; the answer
  // arrives later (true for Yes).
  virtual Status ask_yes_no(const std::string& caption, const std::string& text,
                            std::function<void(bool yes)> answer) = 0;
  // Camera/microphone prompt for a site, Block preselected. A platform whose
  // webview asks by itself has none.
  virtual Status ask_media_permission(const std::string& site, PermissionKind kind,
                                      std::function<void(bool allow)> answer) {
    (void)site;
    (void)kind;
    (void)answer;
    return fail("this platform's webview asks for camera and microphone by itself");
  }
};

class Paths {
 public:
  virtual ~Paths() = default;
  // Per-user application configuration directory (preferences, window state).
  virtual Result<std::filesystem::path> config_dir() = 0;
  // Per-user log directory.
  virtual Result<std::filesystem::path> log_dir() = 0;
  // The user's download directory.
  virtual Result<std::filesystem::path> download_dir() = 0;
};

// One task of the launcher's jump list: its title, and the one argument the
// client's executable is started with.
struct JumpTask {
  std::string title;
  std::string argument;
  bool operator==(const JumpTask&) const = default;
};

class JumpList {
 public:
  virtual ~JumpList() = default;
  // Replaces the whole list of the application identifier with the tasks.
  virtual Status rebuild(const std::string& identifier, const std::vector<JumpTask>& tasks) = 0;
};

// The seams in use by this process. A null pointer is a facility that is not
// available: every caller treats it as absent.
struct Services {
  Shell* shell = nullptr;
  WebviewControl* webview = nullptr;
  Tray* tray = nullptr;
  Notifier* notifier = nullptr;
  Clipboard* clipboard = nullptr;
  Autostart* autostart = nullptr;
  Opener* opener = nullptr;
  Dialogs* dialogs = nullptr;
  Paths* paths = nullptr;
  JumpList* jump_list = nullptr;
  HttpClient* http = nullptr;
  PackageInstaller* installer = nullptr;
};

Services& services();

}  // namespace velmora::platform
