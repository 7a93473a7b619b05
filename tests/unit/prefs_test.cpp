/*
 * Tests for the preference store. read_pref, write_pref, is_pref_key, kPrefKeys and once_marker
 * keep one file per fixed key in the configuration directory that fake.paths reports. Local
 * helpers write, read and list files directly, so a test can plant content for the functions to
 * read and can check what they leave on disk. The cases cover trimming and UTF-8 checks on
 * reading, whole-content replacement and logging on writing, rejection of names outside the fixed
 * keys, create-once markers, and concurrent writers and marker callers.
 */
#include "store/prefs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake/fake_platform.hpp"

namespace velmora::store {
namespace {

namespace fs = std::filesystem;

// This dereferences the optional from config_dir(), so it is used only while
// fake.paths.config_fails is unset.
fs::path config_dir(fake::FakePlatform& fake) { return *fake.paths.config_dir(); }

void put_file(const fs::path& file, std::string_view content) {
  fs::create_directories(file.parent_path());
  // Binary mode with truncation makes the file hold exactly these bytes: "\r\n" stays two bytes
  // and no older tail survives.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string file_content(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // The whole file is read as raw bytes. A file that cannot be opened yields an empty string.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> dir_entries(const fs::path& dir) {
  std::set<std::string> names;
  // directory_iterator throws when the directory is absent, so callers list only directories the
  // test expects to exist.
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Makes the configuration directory impossible to create: a plain file sits
// where one of its parent directories should be (this holds even for root).
void block_config_dir(fake::FakePlatform& fake) {
  // Anything already at that path is removed first, because an existing directory there would stop
  // the plain file from being written.
  fs::remove_all(fake.paths.root / "config");
  put_file(fake.paths.root / "config", "not a directory");
}

// Leading and trailing whitespace is trimmed, including no-break space, ideographic space and the
// line and paragraph separators. Text that is empty after trimming counts as absent. Ill-formed
// UTF-8 (overlong, surrogate, a stray 0xFF) makes the whole value absent rather than repaired, and
// so does a 70,000-byte file.
TEST(ReadPref, ReturnsTrimmedValidTextOrNothing) {
  struct Case {
    std::string content;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"en", "en"},
      {"en\n", "en"},
      {"en\r\n", "en"},
      {" \t dark \n", "dark"},
      {"\u00A0on\u3000", "on"},
      {"ON", "ON"},  // no case folding: readers compare exactly
      {"", std::nullopt},
      {"   \n\r\n\t", std::nullopt},
      {"\u2028\u2029", std::nullopt},
      {"o\xC0\xAFn", std::nullopt},    // not UTF-8
      {"\xED\xA0\x80", std::nullopt},  // surrogate
      {"off\xFF", std::nullopt},
      {std::string(70'000, 'a'), std::nullopt},  // far bigger than any value
  };
  for (const auto& c : cases) {
    fake::FakePlatform fake;
    put_file(config_dir(fake) / "theme", c.content);
    // Only the first 20 bytes are printed, so the long case does not flood the failure output.
    EXPECT_EQ(read_pref("theme"), c.expected) << testing::PrintToString(c.content.substr(0, 20));
  }
}

// A missing directory and a missing file both read as absent. A failing config_dir() also reads as
// absent, but the file is read again once the failure is cleared. A null paths service in
// platform::services() reads as absent too.
TEST(ReadPref, AbsentWhenFileDirectoryOrSeamIsMissing) {
  {
    fake::FakePlatform fake;  // the directory does not even exist yet
    EXPECT_EQ(read_pref("locale"), std::nullopt);
    fs::create_directories(config_dir(fake));
    EXPECT_EQ(read_pref("locale"), std::nullopt);
  }
  {
    fake::FakePlatform fake;
    put_file(config_dir(fake) / "locale", "az");
    fake.paths.config_fails = true;
    EXPECT_EQ(read_pref("locale"), std::nullopt);
    fake.paths.config_fails = false;
    EXPECT_EQ(read_pref("locale"), "az");
    platform::services().paths = nullptr;
    EXPECT_EQ(read_pref("locale"), std::nullopt);
  }
}

TEST(WritePref, WritesExactValueAndReplacesWholeContent) {
  fake::FakePlatform fake;
  // The stored file holds the value exactly, with no trailing newline added.
  write_pref("lite-graphics", "on");  // creates the directory and its parents
  EXPECT_EQ(file_content(config_dir(fake) / "lite-graphics"), "on");
  write_pref("lite-graphics", "off");
  EXPECT_EQ(file_content(config_dir(fake) / "lite-graphics"), "off");
  write_pref("theme", "light");
  EXPECT_EQ(read_pref("theme"), "light");
  EXPECT_EQ(read_pref("lite-graphics"), "off");
  // Only the keys' files remain: no temporary copy is left behind.
  EXPECT_EQ(dir_entries(config_dir(fake)), (std::set<std::string>{"lite-graphics", "theme"}));
  EXPECT_TRUE(fake.logs->records.empty());
}

// The old value is longer and ends in newlines. After writing "en", the file is exactly those two
// bytes.
TEST(WritePref, ShorterValueOverLongerLeavesNoTail) {
  fake::FakePlatform fake;
  put_file(config_dir(fake) / "locale", "ru-RU-long-value\n\n");
  write_pref("locale", "en");
  EXPECT_EQ(file_content(config_dir(fake) / "locale"), "en");
}

// Each failed write logs one Warn under velmora_desktop::prefs. The message begins with a fixed
// prefix naming the key, followed by the error text, which the size check requires to be
// non-empty. A second failure logs again.
TEST(WritePref, FailureIsLoggedOncePerWriteWithKeyAndError) {
  fake::FakePlatform fake;
  block_config_dir(fake);
  write_pref("theme", "dark");
  ASSERT_EQ(fake.logs->records.size(), 1u);
  const auto& r = fake.logs->records[0];
  EXPECT_EQ(r.level, log::Level::Warn);
  EXPECT_EQ(r.target, "velmora_desktop::prefs");
  const std::string head = "настройка theme не сохранилась: ";
  ASSERT_GT(r.message.size(), head.size());
  EXPECT_EQ(r.message.substr(0, head.size()), head);
  write_pref("theme", "light");
  EXPECT_EQ(fake.logs->records.size(), 2u);
}

// A directory under the key's name makes the write fail and log. The directory and its contents
// stay, and no other entry appears beside it.
TEST(WritePref, DirectoryUnderKeyNameFailsTheWrite) {
  fake::FakePlatform fake;
  fs::create_directories(config_dir(fake) / "theme" / "inner");
  write_pref("theme", "dark");
  ASSERT_EQ(fake.logs->records.size(), 1u);
  EXPECT_EQ(fake.logs->records[0].message.rfind("настройка theme не сохранилась: ", 0), 0u);
  EXPECT_TRUE(fs::is_directory(config_dir(fake) / "theme" / "inner"));
  EXPECT_EQ(dir_entries(config_dir(fake)), (std::set<std::string>{"theme"}));
}

// When the directory cannot be resolved, whether config_dir() fails or the paths service is null,
// the write does nothing: no log and no directory.
TEST(WritePref, UnresolvableDirectoryWritesAndLogsNothing) {
  fake::FakePlatform fake;
  fake.paths.config_fails = true;
  write_pref("theme", "dark");
  platform::services().paths = nullptr;
  write_pref("theme", "dark");
  EXPECT_TRUE(fake.logs->records.empty());
  EXPECT_FALSE(fs::exists(fake.paths.root / "config"));
}

// Names outside the fixed set are refused by is_pref_key and ignored by write_pref, once_marker
// and read_pref. These include a parent step, an empty name, ".", a name differing only in case, a
// slash, a trailing newline and an absolute path. Because of this the configuration directory is
// never even created, and exactly five keys exist.
TEST(PrefKeys, OnlyFixedNamesBecomeFiles) {
  fake::FakePlatform fake;
  const std::string outside = (fake.paths.root / "escaped").string();
  for (std::string_view key : {"../escaped", "", ".", "Locale", "locale/x", "locale\n"}) {
    EXPECT_FALSE(is_pref_key(key));
    write_pref(key, "x");
    EXPECT_FALSE(once_marker(key));
    EXPECT_EQ(read_pref(key), std::nullopt);
  }
  write_pref(outside, "x");
  EXPECT_FALSE(fs::exists(fake.paths.root / "escaped"));
  EXPECT_FALSE(fs::exists(config_dir(fake)));
  for (std::string_view key :
       {"locale", "lite-graphics", "theme", "tray-hint", "autostart-default"})
    EXPECT_TRUE(is_pref_key(key)) << key;
  EXPECT_EQ(kPrefKeys.size(), 5u);
}

// The first call creates an empty regular file and returns true; later calls return false.
// read_pref then gives nothing, because an empty file counts as absent.
TEST(OnceMarker, TrueOnlyTheFirstTimeAndLeavesEmptyFile) {
  fake::FakePlatform fake;
  EXPECT_TRUE(once_marker("autostart-default"));
  const fs::path file = config_dir(fake) / "autostart-default";
  ASSERT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(fs::file_size(file), 0u);
  EXPECT_FALSE(once_marker("autostart-default"));
  EXPECT_FALSE(once_marker("autostart-default"));
  // A marker has no value, and markers are independent of each other.
  EXPECT_EQ(read_pref("autostart-default"), std::nullopt);
  EXPECT_TRUE(once_marker("tray-hint"));
  EXPECT_FALSE(once_marker("tray-hint"));
  EXPECT_TRUE(fake.logs->records.empty());
}

// Any existing entry under the marker's name makes once_marker return false: a directory, a file
// with content, or a link whose target is missing. read_pref still returns the content of a
// non-empty file.
TEST(OnceMarker, AnythingUnderTheNameCountsAsDone) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"directory", [](const fs::path& p) { fs::create_directories(p); }},
      {"non-empty file", [](const fs::path& p) { put_file(p, "yes"); }},
      {"dangling link",
       [](const fs::path& p) { fs::create_symlink(p.parent_path() / "nowhere", p); }},
  };
  for (const auto& c : cases) {
    fake::FakePlatform fake;
    fs::create_directories(config_dir(fake));
    const fs::path marker = config_dir(fake) / "tray-hint";
    c.make(marker);
    EXPECT_FALSE(once_marker("tray-hint")) << c.what;
    EXPECT_EQ(read_pref("tray-hint"), c.what == std::string("non-empty file")
                                          ? std::optional<std::string>("yes")
                                          : std::nullopt)
        << c.what;
    // The link's target must still be missing, so once_marker does not create anything through a
    // link.
    EXPECT_FALSE(fs::exists(marker.parent_path() / "nowhere")) << c.what;
  }
}

// When the file cannot be created, the marker reports false on every call and writes no log
// record. The same holds when config_dir() fails or the paths service is null.
TEST(OnceMarker, FalseEveryTimeWhenItCannotBeCreated) {
  fake::FakePlatform fake;
  block_config_dir(fake);
  EXPECT_FALSE(once_marker("autostart-default"));
  EXPECT_FALSE(once_marker("autostart-default"));
  EXPECT_TRUE(fake.logs->records.empty());  // a failed marker is not logged

  fake.paths.config_fails = true;
  EXPECT_FALSE(once_marker("tray-hint"));
  platform::services().paths = nullptr;
  EXPECT_FALSE(once_marker("tray-hint"));
}

// Eight threads race on one marker and exactly one of them sees true, so checking and creating act
// as a single step.
TEST(OnceMarker, ConcurrentCallersGetExactlyOneTrue) {
  fake::FakePlatform fake;
  std::atomic<int> yes{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (once_marker("autostart-default")) ++yes;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(yes.load(), 1);
}

// Four writers store values of 3000 and 5000 bytes, 50 times each, while a reader reads 200 times.
// Because the two values differ in length and content, a torn or truncated write would show up as
// a third value. The final file must hold one whole value, be the only entry in the directory, and
// come with no log records.
TEST(WritePref, ConcurrentWritersLeaveOneWholeValue) {
  fake::FakePlatform fake;
  const std::string a(3000, 'a'), b(5000, 'b');
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 50; ++k) write_pref("theme", i % 2 ? a : b);
    });
  }
  std::atomic<bool> torn{false};
  std::thread reader([&] {
    for (int k = 0; k < 200; ++k) {
      auto v = read_pref("theme");
      if (v && *v != a && *v != b) torn = true;
    }
  });
  for (auto& t : threads) t.join();
  reader.join();
  EXPECT_FALSE(torn.load());
  const std::string last = file_content(config_dir(fake) / "theme");
  EXPECT_TRUE(last == a || last == b);
  EXPECT_EQ(dir_entries(config_dir(fake)), (std::set<std::string>{"theme"}));
  EXPECT_TRUE(fake.logs->records.empty());
}

}  // namespace
}  // namespace velmora::store
