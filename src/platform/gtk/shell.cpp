// The window `main` with its WebKitWebView, the IPC bridge, navigation hooks
// and window operations.
#include <fmt/format.h>
#include <sys/random.h>

#include <cstring>

#include "app/launch.hpp"
#include "platform/gtk/backend.hpp"
#include "platform/gtk/internal.hpp"

namespace velmora::gtk {
namespace {

using velmora::Status;

constexpr const char* kMessageHandler = "velmora";

// The message handler is visible to every frame of the page (WebKitGTK
// registers it for the whole script world), and a message does not say which
// frame sent it, while the access check judges the address of the webview,
// i.e. of the top frame. So the bridge of the top frame signs its calls with
// a key of this process that only its closure holds: a frame cannot read a
// cross-origin parent's variables, and a call without the key is refused.
const std::string& bridge_key() {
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

// Publishes window.__vlBridge.invoke(name, args) -> Promise in the top frame.
// The promise resolves with the host's value or rejects with the host's text.
std::string bridge_script() {
  return fmt::format(R"JS((function(){{
if(window.__vlBridge)return;
var h=window.webkit&&window.webkit.messageHandlers&&window.webkit.messageHandlers.velmora;
if(!h)return;
var post=h.postMessage.bind(h),key="{}";
function text(e){{return e&&typeof e.message==="string"?e.message:e;}}
Object.defineProperty(window,"__vlBridge",{{value:Object.freeze({{invoke:function(cmd,args){{
return post({{cmd:String(cmd),args:args===undefined?{{}}:args,key:key}}).then(null,function(e){{throw text(e);}});}}}}),writable:false,configurable:false}});
}})();)JS",
                     bridge_key());
}

Error no_window() { return fail("the window main does not exist"); }

std::string current_uri() {
  const char* uri = state().view ? webkit_web_view_get_uri(state().view) : nullptr;
  return uri ? uri : "";
}

std::string json_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  if (!value) return "null";
  char* json = jsc_value_to_json(value, 0);
  std::string out = json ? json : "null";
  g_free(json);
  g_object_unref(value);
  return out;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer) {
  auto& s = state();
  JSCContext* context = jsc_value_get_context(message);
  std::string command;
  std::string args = "{}";
  std::string key;
  if (jsc_value_is_object(message)) {
    auto text_property = [&](const char* name) {
      std::string out;
      JSCValue* value = jsc_value_object_get_property(message, name);
      if (value && jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        out = text ? text : "";
        g_free(text);
      }
      if (value) g_object_unref(value);
      return out;
    };
    command = text_property("cmd");
    key = text_property("key");
    args = json_property(message, "args");
  }
  // Unsigned calls come from frames that were not given the bridge.
  platform::CommandReply answer =
      s.command_handler && key == bridge_key()
          ? s.command_handler(s.spec.label, current_uri(), command, args)
          : platform::CommandReply(fmt::format("Command {} not allowed by ACL", command));
  if (answer) {
    webkit_script_message_reply_return_error_message(reply, answer->c_str());
  } else {
    JSCValue* null_value = jsc_value_new_null(context);
    webkit_script_message_reply_return_value(reply, null_value);
    g_object_unref(null_value);
  }
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  auto& s = state();
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    webkit_policy_decision_ignore(decision);
    if (s.spec.on_new_window) s.spec.on_new_window(uri ? uri : "");
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string address = uri ? uri : "";
    // WebKitGTK asks this for the frames inside the page too and cannot say
    // which frame a navigation is for. A load of another site that the page
    // starts by itself (a frame's source, a script) is let through here and
    // judged when its response arrives, where WebKit does say whether it is
    // the main frame's; so a frame of another site stays in its page. User
    // navigations and redirects are judged now, before any request leaves.
    if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_OTHER &&
        !webkit_navigation_action_is_redirect(action) && judged_at_response(address)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    if (s.spec.on_navigation && !s.spec.on_navigation(address)) {
      // A refused redirect still ends in a load failure; that one is quiet.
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
    const char* uri =
        webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    std::string address = uri ? uri : "";
    if (judged_at_response(address)) {
      // The main frame is leaving for another site: hand it out, stay here.
      s.refused_navigation = address;
      if (s.spec.on_navigation) s.spec.on_navigation(address);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
  }
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  // Never a second window; the request is routed like a new-window action.
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (state().spec.on_new_window) state().spec.on_new_window(uri ? uri : "");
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
  ws.maximized = flags & GDK_WINDOW_STATE_MAXIMIZED;
  ws.fullscreen = flags & GDK_WINDOW_STATE_FULLSCREEN;
  if (!ws.maximized && !ws.fullscreen && gtk_widget_get_mapped(widget)) {
    // The event carries the new size; the window's own size is updated only
    // after this handler.
    ws.width = event->width;
    ws.height = event->height;
    int x = 0, y = 0;
    gtk_window_get_position(window, &x, &y);
    if (x != ws.x || y != ws.y) {
      ws.prev_x = ws.x;
      ws.prev_y = ws.y;
      ws.x = x;
      ws.y = y;
    }
  }
  return FALSE;
}

bool is_iconified() {
  GdkWindow* gdk = state().window ? gtk_widget_get_window(GTK_WIDGET(state().window)) : nullptr;
  return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
}

void apply_dark(bool dark) {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings) g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
}

class GtkShell final : public platform::Shell {
 public:
  Status create_main_window(const platform::MainWindowSpec& spec) override {
    return on_main([&]() -> Status { return create(spec); });
  }

  bool has_main_window() override {
    return on_main([] { return state().window != nullptr; });
  }

  Status show() override {
    return with_window([](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
  }
  Status hide() override {
    return with_window([](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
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
      if (theme != platform::Theme::System) apply_dark(theme == platform::Theme::Dark);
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
      const char* uri = webkit_web_view_get_uri(state().view);
      if (!uri || !*uri) return fail("the webview has no address");
      return std::string(uri);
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

  Status post(std::function<void()> job) override {
    auto* holder = new std::function<void()>(std::move(job));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT_IDLE,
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
    if (!badge || badge->width <= 0) {
      gtk_window_set_icon(s.window, s.app_icon);
      return;
    }
    GdkPixbuf* icon = gdk_pixbuf_copy(s.app_icon);
    int size = gdk_pixbuf_get_width(icon);
    auto* bytes = g_bytes_new(badge->rgba.data(), badge->rgba.size());
    GdkPixbuf* image = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, badge->width,
                                                 badge->height, badge->width * 4);
    g_bytes_unref(bytes);
    int target = size / 2;
    double scale = static_cast<double>(target) / badge->width;
    gdk_pixbuf_composite(image, icon, size - target, 0, target, target, size - target, 0, scale,
                         scale, GDK_INTERP_NEAREST, 255);
    gtk_window_set_icon(s.window, icon);
    g_object_unref(image);
    g_object_unref(icon);
  }

  static Status create(const platform::MainWindowSpec& spec) {
    auto& s = state();
    if (s.window) return fail("the window main already exists");
    s.spec = spec;

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::velmora",
                     G_CALLBACK(on_script_message), nullptr);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            content, kMessageHandler, nullptr)) {
      g_object_unref(content);
      return fail("the IPC bridge could not be registered");
    }
    auto add_script = [&](const std::string& source) {
      WebKitUserScript* script =
          webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    };
    add_script(bridge_script());
    if (!spec.document_start_script.empty()) add_script(spec.document_start_script);

    WebKitWebContext* context = make_web_context();
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, nullptr));
    // The context lives as long as the process: it is never released.
    g_object_unref(content);
    s.view = WEBKIT_WEB_VIEW(view);
    WebKitSettings* settings = webkit_web_view_get_settings(s.view);
    // No window is ever opened: every new-window request is routed by the
    // decide-policy hook. WebKit's pop-up blocker would drop the requests a
    // page makes outside a click before the hook sees them.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    webkit_settings_set_enable_media_stream(settings, TRUE);
    apply_engine_settings(settings);
    webkit_settings_set_enable_webrtc(settings, TRUE);

    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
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
      const auto& ws = remembered->second;
      gtk_window_set_default_size(s.window, ws.width, ws.height);
      gtk_window_move(s.window, ws.x, ws.y);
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

    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), nullptr);
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), nullptr);

    if (spec.theme != platform::Theme::System) apply_dark(spec.theme == platform::Theme::Dark);
    if (spec.visible)
      gtk_widget_show(window);
    else
      gtk_widget_realize(window);

    // The first load starts from the loop, after the caller has configured
    // the webview (user agent, handlers).
    load_uri_later(spec.start_address);
    return {};
  }
};

}  // namespace

BackendState& state() {
  static BackendState instance;
  return instance;
}

bool judged_at_response(const std::string& address) {
  auto parsed = app::parse_address(address);
  return parsed && (parsed->scheme() == "http" || parsed->scheme() == "https") &&
         !app::is_internal_address(parsed);
}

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
  if (s.state_file.empty() || !s.window) return;
  auto& ws = s.window_states[s.spec.label];
  ws.visible = gtk_widget_get_visible(GTK_WIDGET(s.window));
  ws.decorated = gtk_window_get_decorated(s.window);
  app::save_window_states(s.state_file, s.window_states);
}

std::unique_ptr<platform::Shell> make_shell() { return std::make_unique<GtkShell>(); }

}  // namespace velmora::gtk
