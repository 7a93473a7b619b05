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
#include <gtk/gtk.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gtk/backend.hpp"
#include "platform/gtk/internal.hpp"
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

}  // namespace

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
  static std::optional<platform::Theme> applied;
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
      break;
  }
  log_appearance(settings);
}

}  // namespace velmora::gtk
