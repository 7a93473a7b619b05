// The XDG autostart entry, in a temporary configuration directory.

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bus_support.hpp"
#include "platform/gtk/backend.hpp"
#include "platform/gtk/session_services.hpp"
#include "velmora/config.hpp"

namespace velmora::dbus_test {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> saved_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void restore_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

// The argument vector a launcher builds from an Exec value: string escapes,
// then field codes (%% is a literal %), then the quoting rules.
std::vector<std::string> exec_argv(const std::string& entry_text) {
  std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> file(g_key_file_new(), &g_key_file_free);
  if (!g_key_file_load_from_data(file.get(), entry_text.c_str(), entry_text.size(), G_KEY_FILE_NONE,
                                 nullptr)) {
    return {"<not a key file>"};
  }
  gchar* exec = g_key_file_get_string(file.get(), "Desktop Entry", "Exec", nullptr);
  if (exec == nullptr) return {"<no Exec>"};
  std::string expanded;
  for (const char* p = exec; *p != '\0'; ++p) {
    expanded += *p;
    if (p[0] == '%' && p[1] == '%') ++p;
  }
  g_free(exec);
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(expanded.c_str(), nullptr, &argv, nullptr)) return {"<unparsable>"};
  std::vector<std::string> args;
  for (gchar** a = argv; *a != nullptr; ++a) args.emplace_back(*a);
  g_strfreev(argv);
  return args;
}

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_home_ = saved_env("XDG_CONFIG_HOME");
    home_ = saved_env("HOME");
    ASSERT_FALSE(dir_.path().empty());
    setenv("XDG_CONFIG_HOME", (dir_.path() + "/config").c_str(), 1);
    setenv("HOME", (dir_.path() + "/home").c_str(), 1);
    entry_ = fs::path(dir_.path()) / "config" / "autostart" /
             (std::string(config::kIdentifier) + ".desktop");
    autostart_ = gtk::make_autostart();
    ASSERT_NE(autostart_, nullptr);
  }

  void TearDown() override {
    restore_env("XDG_CONFIG_HOME", config_home_);
    restore_env("HOME", home_);
  }

  void write_entry(const std::string& text) {
    fs::create_directories(entry_.parent_path());
    std::ofstream(entry_) << text;
  }

  std::string read_entry() {
    std::ifstream in(entry_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempDir dir_;
  fs::path entry_;
  std::optional<std::string> config_home_, home_;
  std::unique_ptr<platform::Autostart> autostart_;
};

TEST_F(AutostartTest, EnableWritesAnEntryThatStartsThisExecutableHidden) {
  Status enabled = autostart_->enable();
  ASSERT_TRUE(enabled.ok()) << enabled.error();
  ASSERT_TRUE(fs::exists(entry_));
  // Written whole and renamed into place: nothing else is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry_.parent_path()), fs::directory_iterator()),
            1);

  const std::string text = read_entry();
  std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> file(g_key_file_new(), &g_key_file_free);
  ASSERT_TRUE(
      g_key_file_load_from_data(file.get(), text.c_str(), text.size(), G_KEY_FILE_NONE, nullptr))
      << text;
  auto value = [&](const char* key) {
    gchar* v = g_key_file_get_string(file.get(), "Desktop Entry", key, nullptr);
    std::string s = v != nullptr ? v : "<absent>";
    g_free(v);
    return s;
  };
  EXPECT_EQ(value("Type"), "Application");
  EXPECT_EQ(value("Name"), std::string(config::kProductName));
  EXPECT_EQ(value("X-GNOME-Autostart-enabled"), "true");
  const std::string exec = value("Exec");
  ASSERT_GE(exec.size(), 9u);
  EXPECT_EQ(exec.substr(exec.size() - 9), " --hidden");

  const std::string self = fs::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(exec_argv(text), (std::vector<std::string>{self, "--hidden"}));

  Result<bool> on = autostart_->is_enabled();
  ASSERT_TRUE(on.ok()) << on.error();
  EXPECT_TRUE(*on);

  // GIO's own reader takes the program up to the first space, which is right
  // for a path without reserved characters (the usual case).
  if (self.find_first_of(" \t\n\"'\\><~|&;$*?#()`%") == std::string::npos) {
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry_.c_str());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(std::string(g_app_info_get_executable(G_APP_INFO(info))), self);
    g_object_unref(info);
  }
}

TEST_F(AutostartTest, IsEnabledReadsTheEntry) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nullopt: no entry
    std::optional<bool> expected;     // nullopt: an error
  };
  const std::vector<Case> cases = {
      {"no entry", std::nullopt, false},
      {"plain entry", "[Desktop Entry]\nType=Application\nExec=velmora --hidden\n", true},
      {"hidden", "[Desktop Entry]\nType=Application\nHidden=true\n", false},
      {"explicitly not hidden", "[Desktop Entry]\nType=Application\nHidden=false\n", true},
      {"switched off in GNOME", "[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
      {"unreadable", "this is not a desktop entry\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(entry_);
    if (c.text) write_entry(*c.text);
    Result<bool> enabled = autostart_->is_enabled();
    if (!c.expected) {
      EXPECT_FALSE(enabled.ok());
      continue;
    }
    ASSERT_TRUE(enabled.ok()) << enabled.error();
    EXPECT_EQ(*enabled, *c.expected);
  }
}

TEST_F(AutostartTest, EnableReplacesAHiddenEntryAndDisableRemovesIt) {
  write_entry("[Desktop Entry]\nType=Application\nHidden=true\n");
  ASSERT_FALSE(autostart_->is_enabled().value_or(true));

  ASSERT_TRUE(autostart_->enable().ok());
  EXPECT_TRUE(autostart_->is_enabled().value_or(false));

  Status disabled = autostart_->disable();
  ASSERT_TRUE(disabled.ok()) << disabled.error();
  EXPECT_FALSE(fs::exists(entry_));
  EXPECT_FALSE(autostart_->is_enabled().value_or(true));
  // Already absent: still a success.
  EXPECT_TRUE(autostart_->disable().ok());
}

TEST_F(AutostartTest, EntryLocationFollowsTheBaseDirectoryRules) {
  const fs::path home_entry = fs::path(dir_.path()) / "home" / ".config" / "autostart" /
                              (std::string(config::kIdentifier) + ".desktop");
  struct Case {
    const char* name;
    std::optional<std::string> config_home;
    fs::path expected;
  };
  for (const Case& c :
       {Case{"set", dir_.path() + "/config", entry_}, Case{"unset", std::nullopt, home_entry},
        Case{"empty", "", home_entry}, Case{"relative (ignored)", "relative/config", home_entry}}) {
    SCOPED_TRACE(c.name);
    restore_env("XDG_CONFIG_HOME", c.config_home);
    Result<fs::path> path = gtk::autostart_entry_path();
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(*path, c.expected);
  }
  ASSERT_TRUE(autostart_->enable().ok());
  EXPECT_TRUE(fs::exists(home_entry));
}

TEST_F(AutostartTest, AConfigDirectoryThatIsAFileMakesEnableFail) {
  std::ofstream(dir_.path() + "/file") << "x";
  setenv("XDG_CONFIG_HOME", (dir_.path() + "/file").c_str(), 1);
  Status enabled = autostart_->enable();
  ASSERT_FALSE(enabled.ok());
  EXPECT_NE(enabled.error().find(dir_.path() + "/file"), std::string::npos) << enabled.error();
  EXPECT_FALSE(autostart_->is_enabled().value_or(true));
}

TEST(AutostartExecTest, ExecArgumentSurvivesTheDesktopEntryRules) {
  struct Case {
    std::string path;
    std::optional<std::string> exact;
  };
  const std::vector<Case> cases = {
      {"/opt/Velmora/velmora", "/opt/Velmora/velmora"},
      {"/home/user/My Apps/velmora", "\"/home/user/My Apps/velmora\""},
      {"/tmp/a$b", "\"/tmp/a\\\\$b\""},
      {"/tmp/100%/velmora", "/tmp/100%%/velmora"},
      {"/tmp/it's", "\"/tmp/it's\""},
      {"/tmp/q\"u`o$t\\e's/velmora", std::nullopt},
      {"/tmp/tab\there/new\nline", std::nullopt},
      {"/tmp/Ünïcødé/приложение", std::nullopt},
      {"/tmp/#;&|<>*?()~/velmora", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string argument = gtk::exec_argument(c.path);
    if (c.exact) {
      EXPECT_EQ(argument, *c.exact);
    }
    EXPECT_EQ(exec_argv("[Desktop Entry]\nExec=" + argument + " --hidden\n"),
              (std::vector<std::string>{c.path, "--hidden"}));
    EXPECT_EQ(exec_argv(gtk::autostart_entry_text(c.path)),
              (std::vector<std::string>{c.path, "--hidden"}));
  }
}

}  // namespace
}  // namespace velmora::dbus_test
