// The window `main` with its WebKitWebView, the IPC bridge, navigation hooks
// and window operations.
#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "app/launch.hpp"
#include "platform/gtk/backend.hpp"
#include "platform/gtk/internal.hpp"
#include "platform/gtk/webext_protocol.hpp"
#include "platform/log.hpp"
#include "tray/strings.hpp"
#include "velmora/config.hpp"

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace velmora::gtk {
namespace {

using velmora::Status;

// A random value of this run: marks the client's own data: documents (see
// webext_protocol.hpp). Pages never see it.
const std::string& own_key() {
  static const std::string key = [] {
    unsigned char bytes[32];
    std::size_t got = 0;
    while (got < sizeof bytes) {
      ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    for (; got < sizeof bytes; ++got) bytes[got] = static_cast<unsigned char>(g_random_int());
    std::string hex;
    for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
    return hex;
  }();
  return key;
}

Error no_window() { return fail("the window main does not exist"); }

// The folder holding the web-process extension: beside the executable (the
// build tree), else the installed folder found from the executable's (libexec/velmora/ and
// lib/velmora/web-extensions/ of one prefix). Empty when neither has it.
std::string web_extension_dir() {
  std::vector<std::filesystem::path> candidates;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    candidates.push_back(exe.parent_path() / "web-extensions");
#ifdef VELMORA_WEB_EXTENSION_FROM_CLIENT
    candidates.push_back(
        (exe.parent_path() / VELMORA_WEB_EXTENSION_FROM_CLIENT).lexically_normal());
#endif
  }
  for (const auto& dir : candidates) {
    if (std::filesystem::is_regular_file(dir / webext::kModuleFile, ec)) return dir.string();
  }
  return {};
}

// What a start without the page module says.
std::string missing_module_text() {
  std::string where = "web-extensions/ beside the executable";
#ifdef VELMORA_WEB_EXTENSION_FROM_CLIENT
  where += fmt::format(", {} from its folder", VELMORA_WEB_EXTENSION_FROM_CLIENT);
#endif
  return fmt::format("модуль страницы не найден: {} ({})", webext::kModuleFile, where);
}

void on_initialize_web_extensions(WebKitWebContext* context, gpointer) {
  auto& s = state();
  if (s.web_extension_dir.empty()) return;
  webkit_web_context_set_web_extensions_directory(context, s.web_extension_dir.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      context, g_variant_new(webext::kInitFormat, s.spec.label.c_str(),
                             own_document_prefix().c_str(), std::string(config::kVersion).c_str()));
}

// Whether this program's file was replaced on disk since it started (a
// package update installed over it): the kernel then names it "(deleted)".
bool program_replaced() {
  std::error_code ec;
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  return !ec && exe.ends_with(" (deleted)");
}

// A page's call of a host command, sent by the extension with the address of
// the document whose bridge made it.
void answer_invoke(WebKitUserMessage* message) {
  auto& s = state();
  GVariant* params = webkit_user_message_get_parameters(message);
  platform::CommandReply answer = std::string("the call could not be read");
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"))) {
    const char* command = nullptr;
    const char* args = nullptr;
    const char* document = nullptr;
    g_variant_get(params, "(&s&s&s)", &command, &args, &document);
    answer = s.command_handler
                 ? s.command_handler(s.spec.label, document, command, args)
                 : platform::CommandReply(fmt::format("Command {} not allowed by ACL", command));
  }
  webkit_user_message_send_reply(
      message, webkit_user_message_new(
                   webext::kInvoke, g_variant_new("(bs)", !answer, answer ? answer->c_str() : "")));
}

gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  if (g_strcmp0(name, webext::kInvoke) == 0) {
    answer_invoke(message);
    return TRUE;
  }
  if (g_strcmp0(name, webext::kMediaRequest) == 0) {
    GVariant* params = webkit_user_message_get_parameters(message);
    auto& requesters = state().media_requesters;
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(ss)"))) {
      const char* id = nullptr;
      const char* address = nullptr;
      g_variant_get(params, "(&s&s)", &id, &address);
      if (requesters.size() >= 64) requesters.erase(requesters.begin());
      requesters.push_back({id, address});
    }
    return TRUE;
  }
  if (g_strcmp0(name, webext::kMediaSettled) == 0) {
    GVariant* params = webkit_user_message_get_parameters(message);
    auto& requesters = state().media_requesters;
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) {
      const char* id = nullptr;
      g_variant_get(params, "(&s)", &id);
      std::erase_if(requesters, [&](const BackendState::MediaRequester& r) { return r.id == id; });
    }
    return TRUE;
  }
  if (g_strcmp0(name, webext::kWindowOpen) == 0) {
    GVariant* params = webkit_user_message_get_parameters(message);
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) {
      const char* address = nullptr;
      g_variant_get(params, "(&s)", &address);
      state().top_page_opens.announce(address);
    }
    return TRUE;
  }
  if (g_strcmp0(name, webext::kEditing) == 0) {
    start_spell_checking();
    return TRUE;
  }
  if (g_strcmp0(name, webext::kModuleVersion) == 0) {
    auto& s = state();
    GVariant* params = webkit_user_message_get_parameters(message);
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) {
      const char* version = nullptr;
      g_variant_get(params, "(&s)", &version);
      if (s.spec.on_page_module) s.spec.on_page_module(version, program_replaced());
    }
    return TRUE;
  }
  if (g_strcmp0(name, webext::kRefused) == 0) {
    GVariant* params = webkit_user_message_get_parameters(message);
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) {
      const char* address = nullptr;
      g_variant_get(params, "(&s)", &address);
      auto& s = state();
      // The load ends in a quiet failure; the navigation policy hands the
      // address out (or logs its scheme).
      s.refused_navigation = address;
      if (s.spec.on_navigation) s.spec.on_navigation(address, platform::NavigationSource::Page);
    }
    return TRUE;
  }
  return FALSE;
}

// A new-window request, told whether the page itself announced it (see the
// extension's window.open) and whether the user's input was being handled.
void route_new_window(WebKitNavigationAction* action) {
  auto& s = state();
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  platform::NewWindowRequest request;
  request.address = uri ? uri : "";
  request.user_gesture = webkit_navigation_action_is_user_gesture(action);
  request.top_page = s.top_page_opens.take(request.address);
  if (s.spec.on_new_window) s.spec.on_new_window(request);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  auto& s = state();
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    webkit_policy_decision_ignore(decision);
    route_new_window(action);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string address = uri ? uri : "";
    // WebKit asks this for the page's frames too and cannot say which frame a
    // navigation is for. Main-frame loads are judged by the web-process
    // extension, before their request is sent, and frames load by the web's
    // own rules; only the client's own screen is admitted here, once per
    // arming.
    if (webkit_navigation_action_is_user_gesture(action)) note_user_navigation(address);
    bool own_document = address.starts_with(own_document_prefix());
    if (own_document && s.spec.on_navigation &&
        !s.spec.on_navigation(address, platform::NavigationSource::Client)) {
      s.refused_navigation = address;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    const char* requested =
        webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    note_top_document_load(requested ? requested : "");
    if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
  }
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  // Never a second window; the request is routed like a new-window action.
  route_new_window(action);
  return nullptr;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) {
  auto& s = state();
  if (s.window_event_handler) {
    s.window_event_handler(s.spec.label, platform::WindowEvent::CloseRequested);
  }
  return TRUE;  // the window is never destroyed by the user
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer) {
  auto& s = state();
  if (s.window_event_handler)
    s.window_event_handler(s.spec.label, platform::WindowEvent::FocusGained);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer) {
  auto& s = state();
  if (s.window_event_handler)
    s.window_event_handler(s.spec.label, platform::WindowEvent::FocusLost);
  return FALSE;
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer) {
  auto& s = state();
  GtkWindow* window = GTK_WINDOW(widget);
  auto& ws = s.window_states[s.spec.label];
  GdkWindow* gdk = gtk_widget_get_window(widget);
  GdkWindowState flags = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  app::ObservedWindow seen;
  seen.maximized = flags & GDK_WINDOW_STATE_MAXIMIZED;
  seen.fullscreen = flags & GDK_WINDOW_STATE_FULLSCREEN;
  seen.mapped = gtk_widget_get_mapped(widget);
  if (display_places_windows()) {
    // The event carries the new size; the window's own size is updated only
    // after this handler.
    seen.width = event->width;
    seen.height = event->height;
    int x = 0, y = 0;
    gtk_window_get_position(window, &x, &y);
    seen.position = app::WindowPosition{x, y};
  } else {
    // Wayland: the surface is drawn by the client with its shadows around
    // it; the size the window is given again at the next start is the one
    // without them (GDK has taken the new size before the event).
    gtk_window_get_size(window, &seen.width, &seen.height);
  }
  ws = app::merge_observed(ws, seen);
  if (app::gives_normal_size(seen)) s.geometry_known = true;
  return FALSE;
}

// The monitors' work areas, the primary monitor's first.
std::vector<app::WorkArea> work_areas() {
  std::vector<app::WorkArea> areas;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return areas;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  auto add = [&](GdkMonitor* monitor) {
    GdkRectangle r{};
    gdk_monitor_get_workarea(monitor, &r);
    areas.push_back({r.x, r.y, r.width, r.height});
  };
  if (primary) add(primary);
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (monitor && monitor != primary) add(monitor);
  }
  return areas;
}

void show_later() {
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer) -> gboolean {
        if (state().window) gtk_widget_show(GTK_WIDGET(state().window));
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
}

bool is_iconified() {
  GdkWindow* gdk = state().window ? gtk_widget_get_window(GTK_WIDGET(state().window)) : nullptr;
  return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
}

class GtkShell final : public platform::Shell {
 public:
  Status create_main_window(const platform::MainWindowSpec& spec) override {
    return on_main([&]() -> Status { return create(spec); });
  }
  void start_first_load() override {
    on_main([] { load_start_address(); });
  }

  bool has_main_window() override {
    return on_main([] { return state().window != nullptr; });
  }

  Status show() override {
    return with_window([](GtkWindow* w) {
      if (std::exchange(state().fullscreen_when_hidden, false)) gtk_window_fullscreen(w);
      gtk_widget_show(GTK_WIDGET(w));
    });
  }
  Status hide() override {
    return with_window([](GtkWindow* w) {
      if (!gtk_widget_get_visible(GTK_WIDGET(w))) return;
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
      state().fullscreen_when_hidden =
          gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
      gtk_widget_hide(GTK_WIDGET(w));
    });
  }
  Status minimise() override {
    return with_window([](GtkWindow* w) { gtk_window_iconify(w); });
  }
  Status unminimise() override {
    return with_window([](GtkWindow* w) { gtk_window_deiconify(w); });
  }
  Status focus() override {
    return with_window([](GtkWindow* w) { gtk_window_present(w); });
  }

  Result<bool> is_visible() override {
    return query([](GtkWindow* w) -> bool { return gtk_widget_get_visible(GTK_WIDGET(w)); });
  }
  Result<bool> is_focused() override {
    return query([](GtkWindow* w) -> bool { return gtk_window_is_active(w); });
  }
  Result<bool> is_minimised() override {
    return query([](GtkWindow*) { return is_iconified(); });
  }

  Status set_theme(platform::Theme theme) override {
    return on_main([&]() -> Status {
      apply_theme(theme);
      return {};
    });
  }

  Status set_overlay(const std::optional<platform::Image>& badge, std::uint32_t count) override {
    on_main([&] { apply_overlay(badge); });
    publish_launcher_count(count);
    return {};
  }

  Result<std::string> current_address() override {
    return on_main([]() -> Result<std::string> {
      if (!state().view) return no_window();
      // The document shown, not a load that has only started.
      if (state().committed_address.empty()) return fail("the webview has no address");
      return state().committed_address;
    });
  }

  Status navigate(const std::string& address) override {
    return on_main([&]() -> Status {
      if (!state().view) return no_window();
      webkit_web_view_load_uri(state().view, address.c_str());
      return {};
    });
  }

  Status evaluate_script(const std::string& script) override {
    return on_main([&]() -> Status {
      if (!state().view) return no_window();
      if (state().page_process_down) return fail("the page process has ended");
      webkit_web_view_evaluate_javascript(state().view, script.c_str(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
      return {};
    });
  }

  void set_command_handler(platform::CommandHandler handler) override {
    state().command_handler = std::move(handler);
  }
  void set_window_event_handler(
      std::function<void(const std::string&, platform::WindowEvent)> handler) override {
    state().window_event_handler = std::move(handler);
  }

  // Always a later loop iteration, also when the caller is the main thread
  // itself (g_main_context_invoke would run the job inline there).
  Status post(std::function<void()> job) override {
    auto* holder = new std::function<void()>(std::move(job));
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        holder, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return {};
  }

  Status post_after(std::chrono::milliseconds delay, std::function<void()> job) override {
    auto* holder = new std::function<void()>(std::move(job));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        holder, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return {};
  }

  void exit(int code) override {
    on_main([code] {
      save_window_state();
      state().exit_code = code;
      if (state().loop) g_main_loop_quit(state().loop);
    });
  }

 private:
  template <class F>
  static Status with_window(F f) {
    return on_main([&]() -> Status {
      if (!state().window) return no_window();
      f(state().window);
      return {};
    });
  }

  template <class F>
  static Result<bool> query(F f) {
    return on_main([&]() -> Result<bool> {
      if (!state().window) return no_window();
      return f(state().window);
    });
  }

  static void apply_overlay(const std::optional<platform::Image>& badge) {
    auto& s = state();
    if (!s.window || !s.app_icon) return;
    GdkPixbuf* icon = window_icon_pixbuf(s.app_icon, badge);
    gtk_window_set_icon(s.window, icon);
    g_object_unref(icon);
  }

  static Status create(const platform::MainWindowSpec& spec) {
    auto& s = state();
    if (s.window) return fail("the window main already exists");
    s.spec = spec;

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Without the page module no frame can be told from the page: the start
    // stops rather than treat every frame as the page.
    s.web_extension_dir = web_extension_dir();
    if (s.web_extension_dir.empty()) return fail(missing_module_text());
    auto add_script = [&](const std::string& source) {
      WebKitUserScript* script =
          webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    };
    if (!spec.document_start_script.empty()) add_script(spec.document_start_script);

    WebKitWebContext* context = web_context();
    configure_sandbox(context, s.web_extension_dir);
    set_spell_checking_language(context, tray::locale_code(tray::current_locale()));
    g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(on_initialize_web_extensions),
                     nullptr);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, nullptr));
    // The context lives as long as the process: it is never released.
    g_object_unref(content);
    s.view = WEBKIT_WEB_VIEW(view);
    WebKitSettings* settings = webkit_web_view_get_settings(s.view);
    // No window is ever opened: every new-window request is routed by the
    // decide-policy hook, which admits a frame's request only with the user's
    // input. WebKit's pop-up blocker would also drop the page's own
    // script-started requests before the hook sees them.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    webkit_settings_set_enable_media_stream(settings, TRUE);
    apply_engine_settings(settings);
    webkit_settings_set_enable_webrtc(settings, TRUE);

    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), nullptr);
    connect_webview_signals(s.view);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    s.window = GTK_WINDOW(window);
    gtk_window_set_title(s.window, spec.title.c_str());
    s.app_icon = load_app_icon();
    if (s.app_icon) gtk_window_set_icon(s.window, s.app_icon);
    gtk_widget_set_size_request(view, spec.min_width, spec.min_height);
    gtk_window_set_default_size(s.window, spec.width, spec.height);
    s.content_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(s.content_box), view, TRUE, TRUE, 0);
    attach_browser_keys(s.view, s.content_box);
    attach_download_bar(s.content_box);
    gtk_container_add(GTK_CONTAINER(window), s.content_box);
    gtk_widget_show(view);
    gtk_widget_show(s.content_box);

    auto remembered = s.window_states.find(spec.label);
    if (remembered != s.window_states.end()) {
      // Restored only where the user can reach it.
      const bool placeable = display_places_windows();
      remembered->second = app::fit_to_work_areas(remembered->second, work_areas(), placeable);
      s.geometry_known = true;
      const auto& ws = remembered->second;
      gtk_window_set_default_size(s.window, ws.width, ws.height);
      if (placeable) gtk_window_move(s.window, ws.x, ws.y);
      gtk_window_set_decorated(s.window, ws.decorated);
      if (ws.maximized) gtk_window_maximize(s.window);
      if (ws.fullscreen) gtk_window_fullscreen(s.window);
    } else if (spec.centred) {
      gtk_window_set_position(s.window, GTK_WIN_POS_CENTER);
    }
    if (remembered == s.window_states.end()) {
      auto& ws = s.window_states[spec.label];
      ws.width = spec.width;
      ws.height = spec.height;
    }

    attach_bar_focus_keys(s.window);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), nullptr);
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), nullptr);

    apply_theme(spec.theme);
    // A visible window is shown from the loop, once the setup has gone
    // through: a start that stops in the setup never flashes a window.
    gtk_widget_realize(window);
    if (spec.visible) show_later();

    // The first load starts once the caller has configured the webview (user
    // agent, handlers), or else from the loop.
    s.first_load_pending = true;
    g_idle_add_full(
        G_PRIORITY_HIGH_IDLE,
        [](gpointer) -> gboolean {
          load_start_address();
          return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
    return {};
  }

  static void load_start_address() {
    auto& s = state();
    if (!s.first_load_pending || !s.view) return;
    s.first_load_pending = false;
    webkit_web_view_load_uri(s.view, s.spec.start_address.c_str());
  }
};

}  // namespace

bool display_places_windows() {
#ifdef GDK_WINDOWING_WAYLAND
  GdkDisplay* display = gdk_display_get_default();
  if (display != nullptr && GDK_IS_WAYLAND_DISPLAY(display)) return false;
#endif
  return true;
}

BackendState& state() {
  static BackendState instance;
  return instance;
}

std::string own_document_prefix() { return webext::own_document_prefix(own_key()); }

void load_uri_later(const std::string& address) {
  auto* copy = new std::string(address);
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer data) -> gboolean {
        if (state().view)
          webkit_web_view_load_uri(state().view, static_cast<std::string*>(data)->c_str());
        return G_SOURCE_REMOVE;
      },
      copy, [](gpointer data) { delete static_cast<std::string*>(data); });
}

void save_window_state() {
  auto& s = state();
  if (s.state_file.empty() || !s.window || !s.geometry_known) return;
  auto& ws = s.window_states[s.spec.label];
  ws.visible = gtk_widget_get_visible(GTK_WIDGET(s.window));
  ws.decorated = gtk_window_get_decorated(s.window);
  app::save_window_states(s.state_file, s.window_states);
}

std::unique_ptr<platform::Shell> make_shell() { return std::make_unique<GtkShell>(); }

}  // namespace velmora::gtk
