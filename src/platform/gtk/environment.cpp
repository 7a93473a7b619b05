// The process environment the toolkit and the engine start with, and the one
// programs the client starts get back.
//
// Without a GPU render node everything GL in this process runs on Mesa's
// software driver, which drags in libLLVM (about 20 MB of relocated pages and
// tens of milliseconds to load) although the page is drawn without
// accelerated compositing: GTK probes GLX when it opens the display, and
// WebKit opens an EGL display to choose the renderer's buffers and to look
// for the DRM device it hands the web process. GL stays off here: GDK without
// GL, WebKit's plain (non-DMA-BUF) drawing, and no EGL driver in this process
// (see keep_egl_drivers_out). The web process keeps its own EGL display.
//
// The Russian spell-checking dictionary comes from Aspell where it is
// installed: Aspell maps its compiled word list (a few MB, read in
// milliseconds), while Hunspell builds a 16 MB table on the main thread
// before the first load. Enchant takes the order of its back-ends from the
// configuration directory named by ENCHANT_CONFIG_DIR: the client's own
// (with the personal word lists the user had, copied once).
//
// Each variable is set only where the user has not set it; whatever the
// client set is taken out again for programs it starts.
#include <EGL/egl.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/gtk/backend.hpp"
#include "platform/gtk/internal.hpp"
#include "velmora/config.hpp"

extern char** environ;

namespace velmora::gtk {
namespace {

namespace fs = std::filesystem;

constexpr char kSpellOrdering[] =
    "ru_RU:aspell,hunspell,nuspell\n"
    "ru:aspell,hunspell,nuspell\n";

// The variables this process set for itself (not the user).
std::vector<std::string>& own_variables() {
  static std::vector<std::string> names;
  return names;
}

void set_own(const char* name, const std::string& value) {
  if (std::getenv(name) != nullptr) return;  // the user's choice stands
  if (::setenv(name, value.c_str(), 1) == 0) own_variables().emplace_back(name);
}

// Whether `file` holds exactly `text`.
bool holds(const fs::path& file, std::string_view text) {
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(file.c_str(), &contents, &length, nullptr)) return false;
  const bool same = std::string_view(contents, length) == text;
  g_free(contents);
  return same;
}

// The client's Enchant configuration directory with its back-end order; empty
// when it cannot be written (Enchant then keeps the system's order).
fs::path spell_config_dir() {
  const fs::path dir = fs::path(g_get_user_config_dir()) / config::kIdentifier / "enchant";
  std::error_code error;
  const bool fresh = !fs::exists(dir, error);
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return {};
  if (fresh) {
    // Words the user taught Enchant before stay known.
    const fs::path shared = fs::path(g_get_user_config_dir()) / "enchant";
    for (const auto& entry : fs::directory_iterator(shared, error)) {
      const auto extension = entry.path().extension();
      if ((extension == ".dic" || extension == ".exc") && entry.is_regular_file(error)) {
        fs::copy_file(entry.path(), dir / entry.path().filename(), error);
      }
    }
  }
  // Written to a temporary file beside it and renamed over it.
  const fs::path ordering = dir / "enchant.ordering";
  const std::string_view text = kSpellOrdering;
  if (!holds(ordering, text) &&
      !g_file_set_contents_full(ordering.c_str(), text.data(), static_cast<gssize>(text.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0600, nullptr)) {
    return {};
  }
  return dir;
}

// libglvnd reads the EGL driver list (__EGL_VENDOR_LIBRARY_FILENAMES) once,
// at this process's first EGL call: made here with an empty list, every later
// EGL call in this process fails at once instead of loading Mesa. WebKit then
// finds no EGL display and hands the web process no render device, as Mesa's
// software driver would have; the variable is gone again before any program
// (the web process too) is started. A list the user chose stays theirs.
void keep_egl_drivers_out() {
  constexpr const char* kVendors = "__EGL_VENDOR_LIBRARY_FILENAMES";
  if (std::getenv(kVendors) != nullptr || std::getenv("__EGL_VENDOR_LIBRARY_DIRS") != nullptr) {
    return;
  }
  void* egl = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
  if (egl == nullptr) return;
  using QueryString = const char* (*)(EGLDisplay, EGLint);
  auto query = reinterpret_cast<QueryString>(dlsym(egl, "eglQueryString"));
  if (query != nullptr && ::setenv(kVendors, "", 1) == 0) {
    query(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    ::unsetenv(kVendors);
  }
  // The handle stays open: libEGL keeps the (empty) list for the process.
}

bool own_variable(std::string_view assignment) {
  const auto name = assignment.substr(0, assignment.find('='));
  for (const auto& own : own_variables()) {
    if (name == own) return true;
  }
  return false;
}

}  // namespace

bool has_render_node() {
  // Looked up once: the environment and the engine settings ask at start.
  static const bool found = [] {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/dev/dri", error)) {
      if (entry.path().filename().string().rfind("renderD", 0) == 0) return true;
    }
    return false;
  }();
  return found;
}

void prepare_environment() {
  take_desktop_theme_from_environment();
  if (!has_render_node()) {
    set_own("GDK_GL", "disable");
    set_own("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    keep_egl_drivers_out();
  }
  if (std::getenv("ENCHANT_CONFIG_DIR") == nullptr) {  // else the user's folder stands
    if (const fs::path dir = spell_config_dir(); !dir.empty()) {
      set_own("ENCHANT_CONFIG_DIR", dir.string());
    }
  }
}

void apply_env_to_launch(GAppLaunchContext* context) {
  for (const auto& name : own_variables()) g_app_launch_context_unsetenv(context, name.c_str());
  if (const std::string theme = desktop_theme_environment(); !theme.empty()) {
    g_app_launch_context_setenv(context, "GTK_THEME", theme.c_str());
  }
}

std::vector<std::string> child_environment() {
  std::vector<std::string> variables;
  for (char** v = environ; *v != nullptr; ++v) {
    if (!own_variable(*v)) variables.emplace_back(*v);
  }
  if (const std::string theme = desktop_theme_environment(); !theme.empty()) {
    variables.push_back("GTK_THEME=" + theme);
  }
  return variables;
}

}  // namespace velmora::gtk
