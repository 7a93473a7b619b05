// The client's own files and directories are owner-only, whatever the umask.
#include "platform/private_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/window_state.hpp"
#include "fake/fake_platform.hpp"
#include "platform/log.hpp"
#include "store/logs.hpp"
#include "store/prefs.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Expected modes: 0700 for the client's directories and 0600 for its files.
constexpr fs::perms kPrivateDir = fs::perms::owner_all;
constexpr fs::perms kPrivateFile = fs::perms::owner_read | fs::perms::owner_write;

// symlink_status reads the mode of a link itself, not of its target.
fs::perms mode(const fs::path& path) { return fs::symlink_status(path).permissions(); }

// The mode is set explicitly after writing, so planted files do not depend on the umask.
void put_file(const fs::path& file, fs::perms perms) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
  fs::permissions(file, perms);
}

// The usual desktop umask, under which new files are readable by everyone.
class PrivateFiles : public ::testing::Test {
 protected:
  // Under umask 022 a file created without an explicit mode would be 0644, so seeing 0600 shows
  // that the writers set it themselves. The umask is process-wide, which is why TearDown restores
  // it.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }
  fake::FakePlatform fake_;
  mode_t old_umask_ = 0;
};

// Each case clears both trees and runs one writer. It then expects the file at 0600, every one of
// the listed own directories at 0700, and the directory above the last of them left at 0755.
TEST_F(PrivateFiles, EveryWriterCreatesOwnerOnlyFilesInOwnerOnlyDirectories) {
  const fs::path config = *fake_.paths.config_dir();
  const fs::path logs = *fake_.paths.log_dir();
  struct Case {
    const char* what;
    std::function<void()> write;
    fs::path file;
    std::vector<fs::path> own_dirs;
  };
  const std::vector<Case> cases = {
      {"preference", [] { store::write_pref("theme", "dark"); }, config / "theme", {config}},
      {"marker", [] { (void)store::once_marker("tray-hint"); }, config / "tray-hint", {config}},
      {"window state",
       [&] {
         // An ASSERT inside a lambda returns only from the lambda, but its failure is still
         // recorded for the test.
         ASSERT_TRUE(app::save_window_states(config / app::kWindowStateFile,
                                             {{"main", app::WindowState{800, 600}}}));
       },
       config / app::kWindowStateFile,
       {config}},
      {"log",
       [&] {
         store::FileSinkOptions options;
         options.dir = logs;
         options.name = "Velmora";
         options.echo_stdout = false;
         // Two levels make both the log directory and its parent owner-only, which matches the
         // own_dirs listed for this case.
         options.own_dir_levels = 2;
         store::make_file_sink(options)->write({log::Level::Info, "velmora_desktop",
                                                "https://velmora.com/chat/42",
                                                std::chrono::system_clock::now()});
       },
       logs / "Velmora.log",
       {logs, logs.parent_path()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing both trees makes every writer create its directories anew, so their modes come from
    // that writer alone.
    fs::remove_all(fake_.paths.root / "config");
    fs::remove_all(fake_.paths.root / "state");
    c.write();
    ASSERT_TRUE(fs::exists(c.file));
    EXPECT_EQ(mode(c.file), kPrivateFile);
    for (const fs::path& dir : c.own_dirs) EXPECT_EQ(mode(dir), kPrivateDir) << dir;
    // Directories above the client's own keep what they had.
    EXPECT_EQ(mode(c.own_dirs.back().parent_path()), fs::perms(0755));
  }
}

TEST_F(PrivateFiles, FilesOfEarlierVersionsAreTightenedAtStart) {
  const fs::path logs = *fake_.paths.log_dir();
  put_file(logs / "Velmora.log", fs::perms(0644));
  put_file(logs / "Velmora_2025-03-01_14-05-09.log", fs::perms(0664));
  fs::permissions(logs, fs::perms(0755));
  fs::permissions(logs.parent_path(), fs::perms(0755));
  // A link in the directory is not followed to its target.
  const fs::path outside = fake_.paths.root / "outside";
  put_file(outside, fs::perms(0644));
  fs::create_symlink(outside, logs / "link.log");

  // The directory and one parent become 0700, and its files become 0600. The level above and the
  // file behind the link keep their modes.
  platform::tighten_private_directory(logs, 2);
  EXPECT_EQ(mode(logs), kPrivateDir);
  EXPECT_EQ(mode(logs.parent_path()), kPrivateDir);
  EXPECT_EQ(mode(logs.parent_path().parent_path()), fs::perms(0755));
  EXPECT_EQ(mode(logs / "Velmora.log"), kPrivateFile);
  EXPECT_EQ(mode(logs / "Velmora_2025-03-01_14-05-09.log"), kPrivateFile);
  EXPECT_EQ(mode(outside), fs::perms(0644));

  // A missing directory stays missing.
  const fs::path missing = fake_.paths.root / "missing" / "logs";
  // Tightening a path that does not exist creates neither it nor its parent.
  platform::tighten_private_directory(missing, 2);
  EXPECT_FALSE(fs::exists(missing.parent_path()));
}

}  // namespace
}  // namespace velmora
