// The jump list as actions of the per-user desktop entry, in temporary data
// directories.

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bus_support.hpp"
#include "platform/gtk/backend.hpp"
#include "velmora/config.hpp"

namespace velmora::dbus_test {
namespace {

namespace fs = std::filesystem;
using platform::JumpTask;

const std::vector<JumpTask> kTasks = {{"Новая задача", "--open=/tasks/new"},
                                      {"Чат", "--open=/chat"},
                                      {"Календарь", "--open=/calendar"},
                                      {"Поиск", "--open=/search"},
                                      {"Скопировать ссылку на страницу", "--copy-link"}};

std::optional<std::string> saved_env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void restore_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

using KeyFile = std::unique_ptr<GKeyFile, decltype(&g_key_file_free)>;

KeyFile load(const std::string& text) {
  KeyFile file(g_key_file_new(), &g_key_file_free);
  EXPECT_TRUE(g_key_file_load_from_data(file.get(), text.c_str(), text.size(),
                                        G_KEY_FILE_KEEP_TRANSLATIONS, nullptr))
      << text;
  return file;
}

std::string value(GKeyFile* file, const std::string& group, const char* key) {
  gchar* v = g_key_file_get_string(file, group.c_str(), key, nullptr);
  std::string s = v != nullptr ? v : "<absent>";
  g_free(v);
  return s;
}

// The argument vector a launcher builds from an Exec value without field codes.
std::vector<std::string> argv_of(const std::string& exec) {
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(exec.c_str(), nullptr, &argv, nullptr)) return {"<unparsable>"};
  std::vector<std::string> args;
  for (gchar** a = argv; *a != nullptr; ++a) args.emplace_back(*a);
  g_strfreev(argv);
  return args;
}

// desktop-file-validate's verdict: nullopt when it is not installed.
std::optional<std::string> validation_errors(const fs::path& entry) {
  gchar* program = g_find_program_in_path("desktop-file-validate");
  if (program == nullptr) return std::nullopt;
  const gchar* argv[] = {program, entry.c_str(), nullptr};
  gchar* out = nullptr;
  gint status = 0;
  const bool ran =
      g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr,
                   nullptr, &out, nullptr, &status, nullptr);
  g_free(program);
  std::string text = out != nullptr ? out : "";
  g_free(out);
  if (!ran) return "desktop-file-validate did not run";
  if (!g_spawn_check_wait_status(status, nullptr) || text.find("error") != std::string::npos) {
    return text.empty() ? "rejected" : text;
  }
  return std::string();
}

class JumpListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_home_ = saved_env("XDG_DATA_HOME");
    data_dirs_ = saved_env("XDG_DATA_DIRS");
    ASSERT_FALSE(dir_.path().empty());
    setenv("XDG_DATA_HOME", (dir_.path() + "/data").c_str(), 1);
    setenv("XDG_DATA_DIRS", (dir_.path() + "/system:" + dir_.path() + "/other").c_str(), 1);
    file_name_ = std::string(config::kIdentifier) + ".desktop";
    entry_ = fs::path(dir_.path()) / "data" / "applications" / file_name_;
    jump_list_ = gtk::make_jump_list();
  }

  void TearDown() override {
    restore_env("XDG_DATA_HOME", data_home_);
    restore_env("XDG_DATA_DIRS", data_dirs_);
  }

  void install(const std::string& dir, const std::string& text) {
    const fs::path apps = fs::path(dir_.path()) / dir / "applications";
    fs::create_directories(apps);
    std::ofstream(apps / file_name_) << text;
  }

  std::string read_entry() {
    std::ifstream in(entry_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  Status rebuild(const std::vector<JumpTask>& tasks = kTasks) {
    return jump_list_->rebuild(std::string(config::kIdentifier), tasks);
  }

  TempDir dir_;
  std::string file_name_;
  fs::path entry_;
  std::optional<std::string> data_home_, data_dirs_;
  std::unique_ptr<platform::JumpList> jump_list_;
};

TEST_F(JumpListTest, WritesTheTasksAsActionsOfAValidEntry) {
  Status built = rebuild();
  ASSERT_TRUE(built.ok()) << built.error();
  // Written whole and renamed into place: nothing else is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry_.parent_path()), fs::directory_iterator()),
            1);
  struct stat info {};
  ASSERT_EQ(::stat(entry_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  const std::string self = fs::read_symlink("/proc/self/exe").string();
  KeyFile file = load(read_entry());
  EXPECT_EQ(value(file.get(), "Desktop Entry", "Type"), "Application");
  EXPECT_EQ(value(file.get(), "Desktop Entry", "Name"), std::string(config::kProductName));
  EXPECT_EQ(argv_of(value(file.get(), "Desktop Entry", "Exec")), std::vector<std::string>{self});
  EXPECT_EQ(value(file.get(), "Desktop Entry", "TryExec"), self);
  EXPECT_EQ(value(file.get(), "Desktop Entry", "Actions"),
            "open-tasks-new;open-chat;open-calendar;open-search;copy-link;");

  // As the desktop reads it.
  GDesktopAppInfo* info_app = g_desktop_app_info_new_from_filename(entry_.c_str());
  ASSERT_NE(info_app, nullptr);
  const gchar* const* actions = g_desktop_app_info_list_actions(info_app);
  std::vector<JumpTask> read;
  for (const gchar* const* a = actions; *a != nullptr; ++a) {
    gchar* name = g_desktop_app_info_get_action_name(info_app, *a);
    const std::string exec = value(file.get(), std::string("Desktop Action ") + *a, "Exec");
    const auto argv = argv_of(exec);
    ASSERT_EQ(argv.size(), 2u) << exec;
    EXPECT_EQ(argv[0], self);
    read.push_back({name, argv[1]});
    g_free(name);
  }
  g_object_unref(info_app);
  EXPECT_EQ(read, kTasks);

  if (auto errors = validation_errors(entry_)) {
    EXPECT_EQ(*errors, "") << read_entry();
  }
}

TEST_F(JumpListTest, TheInstalledEntryIsTheTemplateAndItsActionsGiveWay) {
  install("other", "[Desktop Entry]\nType=Application\nName=Other\nExec=other\n");
  install("system",
          "# installed with the package\n"
          "[Desktop Entry]\nType=Application\nName=Velmora\nName[ru]=Велмора\n"
          "Comment=Intranet\nExec=/usr/bin/velmora\nIcon=az.velmora.intranet\n"
          "Categories=Network;Office;\nActions=old;\n\n"
          "[Desktop Action old]\nName=Old\nExec=/usr/bin/velmora --old\n");
  ASSERT_TRUE(rebuild().ok());
  const std::string text = read_entry();
  KeyFile file = load(text);
  EXPECT_EQ(value(file.get(), "Desktop Entry", "Name"), "Velmora");
  gchar* ru = g_key_file_get_locale_string(file.get(), "Desktop Entry", "Name", "ru", nullptr);
  EXPECT_STREQ(ru, "Велмора");
  g_free(ru);
  EXPECT_EQ(value(file.get(), "Desktop Entry", "Comment"), "Intranet");
  EXPECT_EQ(value(file.get(), "Desktop Entry", "Categories"), "Network;Office;");
  EXPECT_FALSE(g_key_file_has_group(file.get(), "Desktop Action old")) << text;
  EXPECT_EQ(value(file.get(), "Desktop Entry", "Actions"),
            "open-tasks-new;open-chat;open-calendar;open-search;copy-link;");
  EXPECT_EQ(argv_of(value(file.get(), "Desktop Entry", "Exec")),
            std::vector<std::string>{fs::read_symlink("/proc/self/exe").string()});
  if (auto errors = validation_errors(entry_)) {
    EXPECT_EQ(*errors, "") << text;
  }

  // A rebuild replaces the whole list.
  ASSERT_TRUE(rebuild({{"Chat", "--open=/chat"}}).ok());
  file = load(read_entry());
  EXPECT_EQ(value(file.get(), "Desktop Entry", "Actions"), "open-chat;");
  EXPECT_FALSE(g_key_file_has_group(file.get(), "Desktop Action open-tasks-new"));
  EXPECT_EQ(value(file.get(), "Desktop Action open-chat", "Name"), "Chat");
}

TEST_F(JumpListTest, TitlesAndArgumentsAreEscaped) {
  const std::vector<JumpTask> tasks = {{"Line\nbreak; \"quoted\" \\", "--open=/a b?x=1&y=$z%"},
                                       {"Same id", "--open=/a-b?x=1&y=$z%"}};
  ASSERT_TRUE(rebuild(tasks).ok());
  KeyFile file = load(read_entry());
  EXPECT_EQ(value(file.get(), "Desktop Entry", "Actions"), "open-a-b-x-1-y-z;open-a-b-x-1-y-z-2;");
  EXPECT_EQ(value(file.get(), "Desktop Action open-a-b-x-1-y-z", "Name"), tasks[0].title);
  std::string exec = value(file.get(), "Desktop Action open-a-b-x-1-y-z", "Exec");
  std::string expanded;  // field codes: %% is a literal %
  for (std::size_t i = 0; i < exec.size(); ++i) {
    expanded += exec[i];
    if (exec[i] == '%' && i + 1 < exec.size() && exec[i + 1] == '%') ++i;
  }
  EXPECT_EQ(argv_of(expanded)[1], tasks[0].argument);
}

TEST_F(JumpListTest, TheEntryGoesWithItsProgram) {
  // An installed template that names another TryExec: the entry names the
  // program it starts.
  const fs::path program = fs::path(dir_.path()) / "opt" / "velmora bin";
  fs::create_directories(program.parent_path());
  std::ofstream(program) << "#!/bin/sh\n";
  fs::permissions(program, fs::perms::owner_all);
  const std::string text = gtk::jump_list_entry_text(
      "[Desktop Entry]\nType=Application\nName=Velmora\nExec=velmora\nTryExec=velmora\n",
      program.string(), kTasks);
  KeyFile file = load(text);
  EXPECT_EQ(value(file.get(), "Desktop Entry", "TryExec"), program.string());
  fs::create_directories(entry_.parent_path());
  std::ofstream(entry_) << text;

  GDesktopAppInfo* present = g_desktop_app_info_new_from_filename(entry_.c_str());
  EXPECT_NE(present, nullptr) << text;
  if (present != nullptr) g_object_unref(present);
  // The package is removed: launchers no longer offer the entry.
  fs::remove(program);
  GDesktopAppInfo* gone = g_desktop_app_info_new_from_filename(entry_.c_str());
  EXPECT_EQ(gone, nullptr) << text;
  if (gone != nullptr) g_object_unref(gone);
  if (auto errors = validation_errors(entry_)) {
    EXPECT_EQ(*errors, "") << text;
  }
}

TEST_F(JumpListTest, AnUnwritableDirectoryIsAnError) {
  fs::create_directories(entry_.parent_path().parent_path());
  std::ofstream(entry_.parent_path()) << "a file where the directory belongs";
  Status built = rebuild();
  EXPECT_FALSE(built.ok());
}

}  // namespace
}  // namespace velmora::dbus_test
