// The window's theme: "dark" and "light" force both the window (its GTK
// theme and the variant that window managers draw the frame in) and the
// page's prefers-color-scheme, which WebKitGTK derives from the same GTK
// settings; "system" follows the desktop, later changes included.
//
// A desktop may also choose its theme through GTK_THEME, which outranks
// every setting in GTK and in WebKit, so that nothing could force light
// under GTK_THEME=Adwaita:dark. The variable is taken out of the process's
// environment at start (before any thread exists) and its theme applied as
// settings instead; child processes get it back (desktop_theme_environment).
//
// Where the desktop publishes its colour preference through the settings
// portal (org.freedesktop.appearance color-scheme: GNOME 42 and later, KDE
// Plasma, on Wayland and X11 alike), "system" follows that preference, later
// changes included; without the portal, or with no preference, the theme
// settings (XSettings, settings.ini) decide.
#include <gtk/gtk.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "app/lifecycle.hpp"
#include "platform/gtk/backend.hpp"
#include "platform/gtk/internal.hpp"
#include "platform/gtk/session_bus.hpp"
#include "platform/log.hpp"

namespace velmora::gtk {
namespace {

constexpr const char* kThemeEnv = "GTK_THEME";
constexpr const char* kThemeName = "gtk-theme-name";
constexpr const char* kPreferDark = "gtk-application-prefer-dark-theme";

// The theme GTK_THEME chose ("Adwaita:dark": name Adwaita, dark variant).
struct EnvTheme {
  std::string raw;
  std::string name;
  bool dark = false;
};

std::optional<EnvTheme>& env_theme() {
  static std::optional<EnvTheme> theme;
  return theme;
}

// "Adwaita-dark" and the like: themes that are dark by name, as WebKit
// reads them.
bool dark_by_name(std::string_view name) {
  constexpr std::string_view suffix = "-dark";
  if (name.size() <= suffix.size()) return false;
  return g_ascii_strcasecmp(std::string(name.substr(name.size() - suffix.size())).c_str(),
                            suffix.data()) == 0;
}

std::string light_name(const std::string& name) {
  return dark_by_name(name) ? name.substr(0, name.size() - 5) : name;
}

std::string current_theme_name(GtkSettings* settings) {
  gchar* name = nullptr;
  g_object_get(settings, kThemeName, &name, nullptr);
  std::string text = name != nullptr ? name : "";
  g_free(name);
  return text;
}

// Whether the theme GTK has loaded draws a dark window: its background colour.
bool window_is_dark(GtkWindow* window) {
  GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(window));
  GdkRGBA background{};
  if (!gtk_style_context_lookup_color(style, "theme_bg_color", &background)) return false;
  return 0.2126 * background.red + 0.7152 * background.green + 0.0722 * background.blue < 0.5;
}

void log_appearance(GtkSettings* settings) {
  static std::string last;
  GtkWindow* window = state().window;
  if (window == nullptr) return;
  const std::string text =
      fmt::format("оформление окна: {} ({})", window_is_dark(window) ? "тёмное" : "светлое",
                  current_theme_name(settings));
  if (text == last) return;
  last = text;
  log::info(log::kTarget, text);
}

struct DesktopValues {
  GValue name = G_VALUE_INIT;
  GValue dark = G_VALUE_INIT;
};

DesktopValues desktop_values(GtkSettings* settings) {
  DesktopValues values;
  g_value_init(&values.name, G_TYPE_STRING);
  g_value_init(&values.dark, G_TYPE_BOOLEAN);
  if (const std::optional<EnvTheme>& env = env_theme()) {
    g_value_set_string(&values.name, env->name.c_str());
    g_value_set_boolean(&values.dark, env->dark);
  } else {
    g_object_get_property(G_OBJECT(settings), kThemeName, &values.name);
    g_object_get_property(G_OBJECT(settings), kPreferDark, &values.dark);
  }
  return values;
}

// Whether the client has set `property` itself since it started. GTK reloads
// its whole theme at every set or reset of these properties, also to the
// same value (tens of milliseconds at start).
bool& set_by_client(const char* property) {
  static bool name = false;
  static bool dark = false;
  return std::string_view(property) == kThemeName ? name : dark;
}

void set(GtkSettings* settings, const char* property, const GValue& value) {
  g_object_set_property(G_OBJECT(settings), property, &value);
  set_by_client(property) = true;
}

// A gboolean or a string.
template <typename Value>
void set(GtkSettings* settings, const char* property, Value value) {
  g_object_set(settings, property, value, nullptr);
  set_by_client(property) = true;
}

// Back to the desktop's value of `property`: where the session publishes it
// (XSettings, the desktop's settings on Wayland) the client follows the
// session again, later changes included; otherwise it takes `at_start`, the
// value from before the client changed it (settings.ini, GTK_THEME). A value
// the client never changed is the desktop's already (GTK_THEME's is not: it
// is always set).
void restore(GtkSettings* settings, const char* property, const GValue& at_start) {
  if (!env_theme()) {
    if (!set_by_client(property)) return;
    GValue live = G_VALUE_INIT;
    g_value_init(&live, G_VALUE_TYPE(&at_start));
    GdkScreen* screen = gdk_screen_get_default();
    const bool published = screen != nullptr && gdk_screen_get_setting(screen, property, &live);
    g_value_unset(&live);
    if (published) {
      gtk_settings_reset_property(settings, property);
      set_by_client(property) = false;
      return;
    }
  }
  set(settings, property, at_start);
}

// The settings portal's colour preference (app::prefers_dark), as last read
// or announced by the portal's current owner.
std::optional<bool>& portal_prefers_dark() {
  static std::optional<bool> dark;
  return dark;
}

// The choice last applied; "system" is applied again when the portal's
// preference changes.
std::optional<platform::Theme>& applied_theme() {
  static std::optional<platform::Theme> applied;
  return applied;
}

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";

struct PortalWatch {
  GDBusConnection* bus = nullptr;  // borrowed from session_bus()
  std::string owner;               // unique name of the portal's owner, empty if none
  unsigned generation = 0;         // counts owner changes: late answers are dropped
};

PortalWatch& portal() {
  static PortalWatch watch;
  return watch;
}

// A color-scheme value: "u", or "v" holding it (Read nests one more level).
std::optional<std::uint32_t> scheme_of(GVariant* value) {
  while (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    const auto found = scheme_of(inner);
    g_variant_unref(inner);
    return found;
  }
  if (value == nullptr || !g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) return std::nullopt;
  return g_variant_get_uint32(value);
}

void set_portal_preference(std::optional<bool> dark) {
  if (portal_prefers_dark() == dark) return;
  portal_prefers_dark() = dark;
  if (applied_theme() != platform::Theme::System) return;
  applied_theme().reset();
  apply_theme(platform::Theme::System);
}

void read_color_scheme(bool one);

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
  const auto generation = static_cast<unsigned>(GPOINTER_TO_UINT(data) >> 1);
  const bool one = GPOINTER_TO_UINT(data) & 1u;
  ErrorHolder error;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error.error);
  if (generation != portal().generation) {
    if (reply != nullptr) g_variant_unref(reply);
    return;
  }
  if (reply == nullptr) {
    // A portal older than ReadOne still has Read.
    if (one && g_error_matches(error.error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
      read_color_scheme(false);
    }
    return;
  }
  GVariant* value = g_variant_get_child_value(reply, 0);
  set_portal_preference(app::prefers_dark(scheme_of(value)));
  g_variant_unref(value);
  g_variant_unref(reply);
}

// Asks the portal's current owner (never starts one: a desktop without it
// keeps its theme settings).
void read_color_scheme(bool one) {
  PortalWatch& w = portal();
  if (w.bus == nullptr || w.owner.empty()) return;
  g_dbus_connection_call(w.bus, w.owner.c_str(), kPortalPath, kSettingsInterface,
                         one ? "ReadOne" : "Read", g_variant_new("(ss)", kAppearance, kColorScheme),
                         nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, on_read,
                         GUINT_TO_POINTER((w.generation << 1) | (one ? 1u : 0u)));
}

void on_setting_changed(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                        const gchar*, GVariant* parameters, gpointer) {
  // Anyone may send the signal to this connection: only the portal's owner counts.
  if (sender == nullptr || portal().owner.empty() || portal().owner != sender) return;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar* space = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
  if (std::string_view(space) == kAppearance && std::string_view(key) == kColorScheme) {
    set_portal_preference(app::prefers_dark(scheme_of(value)));
  }
  g_variant_unref(value);
}

void set_portal_owner(const std::string& owner) {
  PortalWatch& w = portal();
  w.owner = owner;
  ++w.generation;
  if (owner.empty()) {
    set_portal_preference(std::nullopt);
  } else {
    read_color_scheme(true);
  }
}

void on_portal_owner_changed(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                             const gchar*, GVariant* parameters, gpointer) {
  if (sender == nullptr || std::string_view(sender) != "org.freedesktop.DBus") return;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
  const gchar* new_owner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
  set_portal_owner(new_owner != nullptr ? new_owner : "");
}

void on_portal_owner(GObject* source, GAsyncResult* result, gpointer data) {
  ErrorHolder error;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error.error);
  if (reply == nullptr) return;  // no portal (yet): NameOwnerChanged tells when one comes
  if (GPOINTER_TO_UINT(data) == portal().generation) {
    const gchar* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    set_portal_owner(owner);
  }
  g_variant_unref(reply);
}

}  // namespace

void follow_settings_portal() {
  PortalWatch& w = portal();
  if (w.bus != nullptr) return;
  Result<GDBusConnection*> bus = session_bus();
  if (!bus) return;  // no session bus: the theme settings alone
  w.bus = *bus;
  g_dbus_connection_signal_subscribe(w.bus, nullptr, kSettingsInterface, "SettingChanged",
                                     kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                     on_setting_changed, nullptr, nullptr);
  g_dbus_connection_signal_subscribe(w.bus, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                     "NameOwnerChanged", "/org/freedesktop/DBus", kPortalName,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_portal_owner_changed, nullptr,
                                     nullptr);
  // The owner now; the bus sends later changes after this answer.
  g_dbus_connection_call(w.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", kPortalName),
                         G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                         on_portal_owner, GUINT_TO_POINTER(w.generation));
}

void take_desktop_theme_from_environment() {
  const char* value = std::getenv(kThemeEnv);
  if (value == nullptr) return;
  EnvTheme theme;
  theme.raw = value;
  theme.name = value;
  if (const auto colon = theme.name.rfind(':'); colon != std::string::npos) {
    theme.dark = theme.name.substr(colon + 1) == "dark";
    theme.name.erase(colon);
  }
  ::unsetenv(kThemeEnv);
  if (!theme.name.empty()) env_theme() = std::move(theme);
}

std::string desktop_theme_environment() { return env_theme() ? env_theme()->raw : std::string(); }

void apply_theme(platform::Theme theme) {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return;

  // The desktop's values before the client changed anything.
  static const DesktopValues at_start = desktop_values(settings);
  // The page may repeat its choice at every load: GTK reloads its theme at
  // every change of these settings, so only a new choice changes them.
  std::optional<platform::Theme>& applied = applied_theme();
  if (applied == theme) return log_appearance(settings);
  applied = theme;

  // The desktop's own values first (as the session has them now), then the choice.
  restore(settings, kThemeName, at_start.name);
  restore(settings, kPreferDark, at_start.dark);
  switch (theme) {
    case platform::Theme::Dark:
      set(settings, kPreferDark, TRUE);
      break;
    case platform::Theme::Light: {
      const std::string name = current_theme_name(settings);
      if (dark_by_name(name)) set(settings, kThemeName, light_name(name).c_str());
      set(settings, kPreferDark, FALSE);
      break;
    }
    case platform::Theme::System:
    default:
      // The portal's preference, where the desktop states one.
      if (portal_prefers_dark() == true) {
        set(settings, kPreferDark, TRUE);
      } else if (portal_prefers_dark() == false) {
        const std::string name = current_theme_name(settings);
        if (dark_by_name(name)) set(settings, kThemeName, light_name(name).c_str());
        set(settings, kPreferDark, FALSE);
      }
      break;
  }
  log_appearance(settings);
}

}  // namespace velmora::gtk
