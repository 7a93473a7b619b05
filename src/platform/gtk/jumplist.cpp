// The jump list as the actions of the client's desktop entry (the launcher's
// right-click menu): a per-user entry $XDG_DATA_HOME/applications/
// <identifier>.desktop, which overrides the entry installed with the package.
// The installed entry, when there is one, is the template: its keys stay, its
// actions are replaced. Each action starts the running executable with the
// task's argument.

#include <glib.h>
#include <glib/gstdio.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "platform/gtk/backend.hpp"
#include "platform/gtk/session_bus.hpp"
#include "platform/gtk/session_services.hpp"
#include "platform/unix/instance.hpp"
#include "velmora/config.hpp"

namespace velmora::gtk {
namespace {

constexpr const char* kGroup = "Desktop Entry";
constexpr const char* kActionPrefix = "Desktop Action ";

using KeyFile = std::unique_ptr<GKeyFile, decltype(&g_key_file_free)>;

KeyFile new_key_file() { return KeyFile(g_key_file_new(), &g_key_file_free); }

// The base directory named by an XDG variable, if it is absolute.
std::optional<std::filesystem::path> xdg_dir(const char* variable) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return std::filesystem::path(value);
  return std::nullopt;
}

Result<std::filesystem::path> data_home() {
  if (auto dir = xdg_dir("XDG_DATA_HOME")) return *dir;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') home = g_get_home_dir();
  if (home == nullptr || home[0] != '/') return fail("the home directory is unknown");
  return std::filesystem::path(home) / ".local" / "share";
}

// The entry installed for the identifier in the system's data directories.
KeyFile installed_entry(const std::string& file_name) {
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  const std::string list =
      dirs != nullptr && dirs[0] != '\0' ? dirs : "/usr/local/share:/usr/share";
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(':', start), list.size());
    const std::string dir = list.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    const std::filesystem::path path = std::filesystem::path(dir) / "applications" / file_name;
    KeyFile file = new_key_file();
    if (g_key_file_load_from_file(
            file.get(), path.c_str(),
            GKeyFileFlags(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS), nullptr) &&
        g_key_file_has_group(file.get(), kGroup)) {
      return file;
    }
  }
  return KeyFile(nullptr, &g_key_file_free);
}

// The program users start (the launcher), as the entry names it.
Result<std::string> executable() {
  Result<std::filesystem::path> path = posix::launcher_executable();
  if (!path) return fail(path.error());
  return path->string();
}

// An action identifier from the task's argument: "--open=/tasks/new" gives
// "open-tasks-new"; letters, digits and single hyphens only.
std::string action_id(const std::string& argument, std::set<std::string>& taken) {
  std::string id;
  for (char c : argument) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      id += c;
    } else if (!id.empty() && id.back() != '-') {
      id += '-';
    }
  }
  while (!id.empty() && id.back() == '-') id.pop_back();
  if (id.empty()) id = "task";
  std::string unique = id;
  for (int n = 2; taken.count(unique) != 0; ++n) unique = id + "-" + std::to_string(n);
  taken.insert(unique);
  return unique;
}

class DesktopEntryJumpList final : public platform::JumpList {
 public:
  Status rebuild(const std::string& identifier,
                 const std::vector<platform::JumpTask>& tasks) override {
    Result<std::filesystem::path> base = data_home();
    if (!base) return fail(base.error());
    Result<std::string> program = executable();
    if (!program) return fail(program.error());
    const std::string file_name = identifier + ".desktop";
    const std::string text = jump_list_entry_text(installed_entry_text(file_name), *program, tasks);

    const std::filesystem::path directory = *base / "applications";
    if (g_mkdir_with_parents(directory.c_str(), 0755) != 0) {
      const int code = errno;
      return fail(directory.string() + ": " + g_strerror(code));
    }
    const std::filesystem::path entry = directory / file_name;
    // Written to a temporary file beside it and renamed over it.
    ErrorHolder error;
    if (!g_file_set_contents_full(entry.c_str(), text.data(), static_cast<gssize>(text.size()),
                                  G_FILE_SET_CONTENTS_CONSISTENT, 0644, error.out())) {
      return fail(error.text());
    }
    return Status::success();
  }

 private:
  static std::string installed_entry_text(const std::string& file_name) {
    KeyFile installed = installed_entry(file_name);
    if (!installed) return {};
    gsize size = 0;
    std::unique_ptr<gchar, decltype(&g_free)> data(
        g_key_file_to_data(installed.get(), &size, nullptr), &g_free);
    return data ? std::string(data.get(), size) : std::string();
  }
};

}  // namespace

std::string jump_list_entry_text(const std::string& installed, const std::string& program,
                                 const std::vector<platform::JumpTask>& tasks) {
  KeyFile file = new_key_file();
  const auto flags = GKeyFileFlags(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS);
  if (installed.empty() ||
      !g_key_file_load_from_data(file.get(), installed.data(), installed.size(), flags, nullptr) ||
      !g_key_file_has_group(file.get(), kGroup)) {
    file = new_key_file();
    const std::string name(config::kProductName);
    const std::string identifier(config::kIdentifier);
    g_key_file_set_string(file.get(), kGroup, "Type", "Application");
    g_key_file_set_string(file.get(), kGroup, "Name", name.c_str());
    g_key_file_set_string(file.get(), kGroup, "Icon", identifier.c_str());
    g_key_file_set_string(file.get(), kGroup, "Terminal", "false");
    g_key_file_set_string(file.get(), kGroup, "Categories", "Network;");
    g_key_file_set_string(file.get(), kGroup, "StartupNotify", "true");
    g_key_file_set_string(file.get(), kGroup, "StartupWMClass", identifier.c_str());
  }
  // The template's own actions give way to the tasks.
  gsize count = 0;
  gchar** groups = g_key_file_get_groups(file.get(), &count);
  for (gsize i = 0; i < count; ++i) {
    if (g_str_has_prefix(groups[i], kActionPrefix)) {
      g_key_file_remove_group(file.get(), groups[i], nullptr);
    }
  }
  g_strfreev(groups);

  // Exec values are already escaped for the key file: set them as they are.
  g_key_file_set_value(file.get(), kGroup, "Exec", exec_argument(program).c_str());
  // Once the program is gone (the package removed), launchers drop this
  // entry instead of letting it hide the packaged one or start nothing.
  g_key_file_set_string(file.get(), kGroup, "TryExec", program.c_str());
  std::set<std::string> taken;
  std::string actions;
  for (const auto& task : tasks) {
    const std::string id = action_id(task.argument, taken);
    const std::string group = kActionPrefix + id;
    actions += id + ";";
    g_key_file_set_string(file.get(), group.c_str(), "Name", task.title.c_str());
    const std::string exec = exec_argument(program) + " " + exec_argument(task.argument);
    g_key_file_set_value(file.get(), group.c_str(), "Exec", exec.c_str());
  }
  if (actions.empty()) {
    g_key_file_remove_key(file.get(), kGroup, "Actions", nullptr);
  } else {
    g_key_file_set_value(file.get(), kGroup, "Actions", actions.c_str());
  }
  gsize size = 0;
  std::unique_ptr<gchar, decltype(&g_free)> data(g_key_file_to_data(file.get(), &size, nullptr),
                                                 &g_free);
  return data ? std::string(data.get(), size) : std::string();
}

std::unique_ptr<platform::JumpList> make_jump_list() {
  return std::make_unique<DesktopEntryJumpList>();
}

}  // namespace velmora::gtk
