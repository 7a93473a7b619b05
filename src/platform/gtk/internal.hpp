// Shared state of the GTK backend's window, webview and services. Only the
// backend's own .cpp files include this header.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "app/window_state.hpp"
#include "bridge/window_opens.hpp"
#include "platform/seams.hpp"
#include "webview/recovery.hpp"

namespace velmora::gtk {

struct BackendState {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // Holds the window's bars (password question) above the view.
  GtkWidget* content_box = nullptr;
  GdkPixbuf* app_icon = nullptr;
  platform::MainWindowSpec spec;
  // The start address has not been loaded yet.
  bool first_load_pending = false;
  platform::CommandHandler command_handler;
  std::function<void(const std::string&, platform::WindowEvent)> window_event_handler;

  std::function<void(const platform::NavigationCompleted&)> navigation_completed;
  std::function<platform::PermissionDecision(const platform::PermissionRequest&)> permission;
  std::function<void(std::shared_ptr<platform::Download>)> download_starting;
  platform::Dialogs* dialogs = nullptr;

  // The last navigation the policy refused: its load failure, if WebKit
  // reports one, is expected and quiet (see on_decide_policy).
  std::string refused_navigation;
  // The load in progress has already reported a failure.
  bool load_failed = false;
  // The address of the document shown in the main frame; a load that has
  // only started does not change it until it commits.
  std::string committed_address;
  // A main-frame load has started and neither committed nor failed yet.
  bool provisional = false;
  // Folder of the web-process extension; empty when it was not found.
  std::string web_extension_dir;
  // The web process of the view has ended and no page has committed since.
  bool page_process_down = false;
  // Camera and microphone calls of the page's documents that are still
  // running, oldest first, as the web-process extension announced them: the
  // call's id and the address of the document that made it. WebKit asks for
  // its requests one at a time in the order they were made; a call that
  // settled without asking is taken out when it settles.
  struct MediaRequester {
    std::string id;
    std::string address;
  };
  std::vector<MediaRequester> media_requesters;
  // Addresses the main frame's own document passed to window.open, not yet
  // seen as a new-window request (sent by the web-process extension).
  bridge::WindowOpens top_page_opens;
  // Loads started while the user's input was handled, and loads of the main
  // frame's own document, recently: a download of one of these addresses
  // comes from the user or from the page itself.
  struct RecentLoad {
    std::string address;
    gint64 at = 0;  // g_get_monotonic_time
  };
  std::vector<RecentLoad> user_loads;
  std::vector<RecentLoad> top_document_loads;
  std::function<bool(const platform::DownloadOrigin&)> download_requested;
  // When the page was last loaded again after its process ended.
  webview::RecoveryState recovery;
  int exit_code = 0;
  GMainLoop* loop = nullptr;

  // Remembered geometry of `main`, written at exit.
  std::filesystem::path state_file;
  std::map<std::string, app::WindowState> window_states;
  // The geometry of `main` is a real one: restored, or seen while the window
  // was shown. A window never shown has no position worth remembering.
  bool geometry_known = false;
  // The window was full screen when it was hidden: GTK brings a hidden window
  // back maximised if it was, but not full screen, so show() asks for it.
  bool fullscreen_when_hidden = false;
};

BackendState& state();

// The web context of the one webview, made on the first call: a persistent
// owner-only profile, or an in-memory one with a Warn line when it cannot be
// opened (profile.cpp). Making it starts the engine's network process, and a
// trial of the web processes' sandbox.
WebKitWebContext* web_context();
// Before the first web view: the web processes run in the engine's sandbox,
// in which they can read the page module's folder `module_dir`; where the
// trial showed that the system cannot give the sandbox, they run without it
// and one Warn line says why.
void configure_sandbox(WebKitWebContext* context, const std::string& module_dir);
// A button label for a text of the client's tables: underscores doubled, and
// with `alt_first` a leading "_" that makes the first letter its Alt key.
inline std::string button_label(std::string_view text, bool alt_first = true) {
  std::string out = alt_first ? "_" : "";
  for (char c : text) out += c == '_' ? std::string("__") : std::string(1, c);
  return out;
}
// The name and description a screen reader reads for a widget, and its role
// (accessibility.cpp).
void set_accessible_text(GtkWidget* widget, std::string_view name,
                         std::string_view description = {});
void set_accessible_role(GtkWidget* widget, AtkRole role);
// An info bar's own close button (shown with gtk_info_bar_set_show_close_button).
GtkWidget* info_bar_close_button(GtkInfoBar* bar);
// The page gets the keyboard back when it is inside `leaving`: a bar about to
// go, or a control about to be hidden. Keys typed next go to the page, not
// nowhere.
void return_focus_to_page(GtkWidget* leaving);
// F6 between the page and the client's bars around it, and the keys the page
// hands back after it gave the focus away.
void attach_bar_focus_keys(GtkWindow* window);
// Engine settings chosen for memory and idle cost (profile.cpp).
void apply_engine_settings(WebKitSettings* settings);
// Password saving through the Secret Service; fails when there is none (passwords.cpp).
Status enable_passwords(WebKitWebView* view);
// Reload, find, print, zoom and history keys and the find bar below the view (browser_keys.cpp).
void attach_browser_keys(WebKitWebView* view, GtkWidget* box);
// The downloads area at the bottom of `box`, and one bar in it per download (download_bar.cpp).
void attach_download_bar(GtkWidget* box);
void show_download(WebKitDownload* download);
// Spell checking in editable fields with the dictionary of a client language
// code ("ru", "az", "en"), where the system has it (profile.cpp). Until the
// page first shows a caret or selection (start_spell_checking) the language is
// only remembered: a page nobody types in never loads a dictionary.
void set_spell_checking_language(WebKitWebContext* context, std::string_view code);
void start_spell_checking();
// Wires the webview's load, permission and download signals (webview_control.cpp).
void connect_webview_signals(WebKitWebView* view);
// Remembers a load the user's input started, and a main-frame document load,
// for the downloads they may turn into (webview_control.cpp).
void note_user_navigation(const std::string& address);
void note_top_document_load(const std::string& address);
// Prefix of the client's own data: documents (shell.cpp).
std::string own_document_prefix();
// Loads an address from the main loop, after the current handler (shell.cpp).
void load_uri_later(const std::string& address);
// Writes the remembered geometry (shell.cpp).
void save_window_state();
// Whether the client can place its window and learn where it is: not on
// Wayland, where the compositor alone places windows.
bool display_places_windows();
// The window's theme (theme.cpp): "dark" and "light" force the window and the
// page's colour scheme, "system" follows the desktop.
void apply_theme(platform::Theme theme);
// Follows the settings portal's colour preference for "system" from now on
// (theme.cpp); without a session bus or a portal nothing changes.
void follow_settings_portal();
// Takes GTK_THEME out of the environment, before the toolkit starts and any
// thread exists; apply_theme applies its theme as settings instead.
void take_desktop_theme_from_environment();
// The environment the toolkit and the engine start with (environment.cpp),
// set before the toolkit starts and any thread exists: the desktop's
// GTK_THEME taken out, GL kept out of this process where there is no GPU
// render node, the spell checker's back-end order.
void prepare_environment();
// Whether the machine has a GPU render node (/dev/dri/renderD*).
bool has_render_node();
// Gives programs the client starts the environment it was started with.
void apply_env_to_launch(GAppLaunchContext* context);
// The application icon as a pixbuf (icon.cpp).
GdkPixbuf* load_app_icon();
// The window icon for an unread badge (a new reference): the badge scaled to
// half the icon's size in its top-right corner; the plain icon without one.
GdkPixbuf* window_icon_pixbuf(GdkPixbuf* icon, const std::optional<platform::Image>& badge);

// Runs `f` on the main thread and returns its result; runs it directly when
// already there.
template <class F>
auto on_main(F&& f) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if (g_main_context_is_owner(g_main_context_default())) return f();
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
  auto future = task->get_future();
  auto* holder = new std::shared_ptr<std::packaged_task<R()>>(task);
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (**static_cast<std::shared_ptr<std::packaged_task<R()>>*>(data))();
        return G_SOURCE_REMOVE;
      },
      holder,
      [](gpointer data) { delete static_cast<std::shared_ptr<std::packaged_task<R()>>*>(data); });
  return future.get();
}

}  // namespace velmora::gtk
