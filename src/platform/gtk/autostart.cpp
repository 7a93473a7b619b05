// Start at sign-in through an XDG autostart entry:
// $XDG_CONFIG_HOME/autostart/<identifier>.desktop, starting this executable
// with --hidden.

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "platform/gtk/backend.hpp"
#include "platform/gtk/session_bus.hpp"
#include "platform/gtk/session_services.hpp"
#include "platform/unix/instance.hpp"
#include "velmora/config.hpp"

namespace velmora::gtk {

namespace {

constexpr const char* kGroup = "Desktop Entry";

// The program users start (the launcher), as the entry names it.
Result<std::string> executable_path() {
  Result<std::filesystem::path> path = posix::launcher_executable();
  if (!path) return fail(path.error());
  return path->string();
}

class XdgAutostart final : public platform::Autostart {
 public:
  Status enable() override {
    Result<std::filesystem::path> entry = autostart_entry_path();
    if (!entry) return fail(entry.error());
    Result<std::string> executable = executable_path();
    if (!executable) return fail(executable.error());

    const std::string directory = entry->parent_path().string();
    if (g_mkdir_with_parents(directory.c_str(), 0700) != 0) {
      const int code = errno;
      return fail(directory + ": " + g_strerror(code));
    }
    // Written to a temporary file next to it and renamed over it.
    const std::string text = autostart_entry_text(*executable);
    ErrorHolder error;
    if (!g_file_set_contents_full(entry->c_str(), text.data(), static_cast<gssize>(text.size()),
                                  G_FILE_SET_CONTENTS_CONSISTENT, 0644, error.out())) {
      return fail(error.text());
    }
    return Status::success();
  }

  Status disable() override {
    Result<std::filesystem::path> entry = autostart_entry_path();
    if (!entry) return fail(entry.error());
    if (g_unlink(entry->c_str()) != 0) {
      const int code = errno;
      if (code == ENOENT) return Status::success();
      return fail(entry->string() + ": " + g_strerror(code));
    }
    return Status::success();
  }

  Result<bool> is_enabled() override {
    Result<std::filesystem::path> entry = autostart_entry_path();
    if (!entry) return fail(entry.error());
    std::error_code exists_error;
    if (!std::filesystem::exists(*entry, exists_error)) {
      if (exists_error) return fail(entry->string() + ": " + exists_error.message());
      return false;
    }
    std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> file(g_key_file_new(), &g_key_file_free);
    ErrorHolder error;
    if (!g_key_file_load_from_file(file.get(), entry->c_str(), G_KEY_FILE_NONE, error.out())) {
      return fail(entry->string() + ": " + error.text());
    }
    // Hidden=true is how a user (or a settings tool) switches an entry off;
    // GNOME also honours its own key.
    if (g_key_file_get_boolean(file.get(), kGroup, "Hidden", nullptr)) return false;
    ErrorHolder gnome_error;
    const gboolean gnome_enabled =
        g_key_file_get_boolean(file.get(), kGroup, "X-GNOME-Autostart-enabled", gnome_error.out());
    if (gnome_error.error == nullptr && !gnome_enabled) return false;
    return true;
  }
};

}  // namespace

std::unique_ptr<platform::Autostart> make_autostart() { return std::make_unique<XdgAutostart>(); }

Result<std::filesystem::path> autostart_entry_path() {
  std::filesystem::path base;
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  if (config_home != nullptr && config_home[0] == '/') {
    base = config_home;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') home = g_get_home_dir();
    if (home == nullptr || home[0] != '/') return fail("the home directory is unknown");
    base = std::filesystem::path(home) / ".config";
  }
  return base / "autostart" / (std::string(config::kIdentifier) + ".desktop");
}

std::string exec_argument(const std::string& argument) {
  // Exec rules: an argument with a reserved character is quoted, and inside
  // the quotes " ` $ \ take a backslash; a literal % is written %%. Plain
  // paths stay unquoted, which every reader of autostart entries handles.
  const bool reserved =
      argument.empty() || argument.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string::npos;
  std::string quoted = reserved ? "\"" : "";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
    if (c == '%') quoted += '%';
  }
  if (reserved) quoted += '"';
  // The key's value is a string: its own escapes apply on top.
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value += c;
    }
  }
  return value;
}

std::string autostart_entry_text(const std::string& executable) {
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=" + std::string(config::kProductName) + "\n";
  text += "Exec=" + exec_argument(executable) + " --hidden\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

}  // namespace velmora::gtk
