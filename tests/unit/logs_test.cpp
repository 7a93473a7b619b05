#include "store/logs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "bridge/page.hpp"
#include "fake/fake_platform.hpp"
#include "tray/strings.hpp"
#include "webview/lite.hpp"

namespace velmora::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;

system_clock::time_point at(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
         milliseconds{ms};
}

log::Record record(std::string message, system_clock::time_point time,
                   log::Level level = log::Level::Info,
                   std::string target = std::string(log::kTarget)) {
  return {level, std::move(target), std::move(message), time};
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& file, std::string_view content) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::set<std::string> dir_entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// A fresh directory per test, removed afterwards.
class LogDir : public testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    root_ = fs::temp_directory_path() /
            ("velmora-logs-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(root_);
    dir_ = root_ / "logs";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::shared_ptr<log::Sink> sink(std::uint64_t max_bytes, std::size_t keep,
                                  milliseconds retry = 5000ms) {
    FileSinkOptions options;
    options.dir = dir_;
    options.name = "Velmora";
    options.max_bytes = max_bytes;
    options.keep = keep;
    options.echo_stdout = false;
    options.retry_interval = retry;
    return make_file_sink(options);
  }

  fs::path root_, dir_;
};

TEST(LogLine, FormatIsDateTimeTargetLevelMessageInUtc) {
  struct Case {
    log::Record record;
    std::string line;
  };
  const Case cases[] = {
      {record("настройка theme не сохранилась: Permission denied", at(2025, 3, 1, 14, 5, 9, 750),
              log::Level::Warn, "velmora_desktop::prefs"),
       "[2025-03-01][14:05:09][velmora_desktop::prefs][WARN] настройка theme не сохранилась: "
       "Permission denied"},
      {record("started", at(1970, 1, 1, 0, 0, 0)),
       "[1970-01-01][00:00:00][velmora_desktop][INFO] started"},
      {record("x", at(2024, 2, 29, 23, 59, 59, 999), log::Level::Error, "webkit"),
       "[2024-02-29][23:59:59][webkit][ERROR] x"},
      {record("", at(2099, 12, 31, 9, 8, 7)), "[2099-12-31][09:08:07][velmora_desktop][INFO] "},
  };
  for (const auto& c : cases) EXPECT_EQ(format_log_line(c.record), c.line);
}

TEST(RotatedName, StampIsUtcWithFixedWidthFields) {
  EXPECT_EQ(rotated_file_name("Velmora", at(2025, 3, 1, 14, 5, 9, 999)),
            "Velmora_2025-03-01_14-05-09.log");
  EXPECT_EQ(rotated_file_name("Velmora", at(2026, 12, 31, 23, 59, 59)),
            "Velmora_2026-12-31_23-59-59.log");

  struct Case {
    std::string_view file;
    bool rotated;
  };
  const Case cases[] = {
      {"Velmora_2025-03-01_14-05-09.log", true},      {"Velmora.log", false},
      {"Velmora_2025-03-01_14-05-09.log.bak", false}, {"Velmora_2025-3-01_14-05-09.log", false},
      {"Velmora_2025-03-01 14-05-09.log", false},     {"Velmora_notes.log", false},
      {"Other_2025-03-01_14-05-09.log", false},       {"velmora_2025-03-01_14-05-09.log", false},
      {"Velmora_2025-03-01_14-05-0x.log", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_rotated_file_name("Velmora", c.file), c.rotated) << c.file;
}

TEST_F(LogDir, SinkAppendsFormattedLinesAndDropsDebugAndTrace) {
  auto s = sink(kMaxLogFileBytes, 2);
  s->write(record("first", at(2025, 3, 1, 14, 5, 9)));
  s->write(record("hidden", at(2025, 3, 1, 14, 5, 9), log::Level::Debug));
  s->write(record("hidden", at(2025, 3, 1, 14, 5, 9), log::Level::Trace));
  s->write(record("второй", at(2025, 3, 1, 14, 5, 10), log::Level::Warn, "velmora_desktop::media"));
  EXPECT_EQ(read_file(dir_ / "Velmora.log"),
            "[2025-03-01][14:05:09][velmora_desktop][INFO] first\n"
            "[2025-03-01][14:05:10][velmora_desktop::media][WARN] второй\n");
  EXPECT_EQ(dir_entries(dir_), std::set<std::string>{"Velmora.log"});
}

TEST_F(LogDir, SinkAppendsToAnExistingFileAndEndsACutLine) {
  write_file(dir_ / "Velmora.log", "[old][line][x][INFO] complete\n[old][line][x][INFO] cut sh");
  auto s = sink(kMaxLogFileBytes, 2);
  s->write(record("new", at(2025, 3, 1, 0, 0, 0)));
  EXPECT_EQ(
      lines_of(read_file(dir_ / "Velmora.log")),
      (std::vector<std::string>{"[old][line][x][INFO] complete", "[old][line][x][INFO] cut sh",
                                "[2025-03-01][00:00:00][velmora_desktop][INFO] new"}));
}

TEST_F(LogDir, EchoesEveryRecordToStandardOutput) {
  FileSinkOptions options;
  options.dir = dir_;
  options.name = "Velmora";
  auto s = make_file_sink(options);
  testing::internal::CaptureStdout();
  s->write(record("to both", at(2025, 3, 1, 14, 5, 9)));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[2025-03-01][14:05:09][velmora_desktop][INFO] to both\n");
  EXPECT_EQ(read_file(dir_ / "Velmora.log"), out);
}

// Each line is 48 bytes: "[2025-03-01][14:05:09][velmora_desktop][INFO] " is 46.
std::string msg(int i) { return i < 10 ? "0" + std::to_string(i) : std::to_string(i); }

TEST_F(LogDir, RotatesBeforeALineWouldPassTheLimitAndKeepsTwoNewest) {
  auto s = sink(100, 2);  // two 49-byte lines per file
  for (int i = 0; i < 8; ++i) s->write(record(msg(i), at(2025, 3, 1, 14, 5, i)));
  // Rotations happened at the records 2, 4 and 6; the oldest rotated file is gone.
  EXPECT_EQ(dir_entries(dir_),
            (std::set<std::string>{"Velmora.log", "Velmora_2025-03-01_14-05-04.log",
                                   "Velmora_2025-03-01_14-05-06.log"}));
  const auto line = [](int i) {
    return "[2025-03-01][14:05:0" + std::to_string(i) + "][velmora_desktop][INFO] " + msg(i);
  };
  EXPECT_EQ(lines_of(read_file(dir_ / "Velmora_2025-03-01_14-05-04.log")),
            (std::vector<std::string>{line(2), line(3)}));
  EXPECT_EQ(lines_of(read_file(dir_ / "Velmora_2025-03-01_14-05-06.log")),
            (std::vector<std::string>{line(4), line(5)}));
  EXPECT_EQ(lines_of(read_file(dir_ / "Velmora.log")),
            (std::vector<std::string>{line(6), line(7)}));
  for (const auto& e : fs::directory_iterator(dir_)) EXPECT_LE(fs::file_size(e.path()), 100u);
}

TEST_F(LogDir, RotationsWithinOneSecondTakeTheNextFreeSecond) {
  auto s = sink(100, 10);
  const auto t = at(2025, 3, 1, 23, 59, 58, 100);
  for (int i = 0; i < 8; ++i) s->write(record(msg(i), t));
  EXPECT_EQ(dir_entries(dir_),
            (std::set<std::string>{"Velmora.log", "Velmora_2025-03-01_23-59-58.log",
                                   "Velmora_2025-03-01_23-59-59.log",
                                   "Velmora_2025-03-02_00-00-00.log"}));
  // Nothing lost, and the names sort in the order the files were rotated.
  std::vector<std::string> all;
  for (const auto& name : dir_entries(dir_)) {
    if (name == "Velmora.log") continue;
    for (auto& l : lines_of(read_file(dir_ / name))) all.push_back(l.substr(l.size() - 2));
  }
  for (auto& l : lines_of(read_file(dir_ / "Velmora.log"))) all.push_back(l.substr(l.size() - 2));
  EXPECT_EQ(all, (std::vector<std::string>{"00", "01", "02", "03", "04", "05", "06", "07"}));
}

TEST_F(LogDir, RetentionTouchesOnlyRotatedFilesOfThisName) {
  for (const char* name : {"Velmora_2020-01-01_00-00-00.log", "Velmora_2020-01-02_00-00-00.log",
                           "Velmora_2030-01-01_00-00-00.log", "Velmora_notes.log",
                           "Other_2020-01-01_00-00-00.log", "Velmora.log.old"}) {
    write_file(dir_ / name, "x\n");
  }
  write_file(dir_ / "Velmora.log", std::string(99, 'a') + "\n");  // already full
  auto s = sink(100, 2);
  s->write(record("00", at(2025, 3, 1, 14, 5, 9)));
  // The file just rotated stays even though a stamp from the future sorts after it.
  EXPECT_EQ(dir_entries(dir_),
            (std::set<std::string>{"Velmora.log", "Velmora_2025-03-01_14-05-09.log",
                                   "Velmora_2030-01-01_00-00-00.log", "Velmora_notes.log",
                                   "Other_2020-01-01_00-00-00.log", "Velmora.log.old"}));
  EXPECT_EQ(read_file(dir_ / "Velmora_2025-03-01_14-05-09.log"), std::string(99, 'a') + "\n");
  EXPECT_EQ(read_file(dir_ / "Velmora.log"), "[2025-03-01][14:05:09][velmora_desktop][INFO] 00\n");
}

TEST_F(LogDir, LineLongerThanTheLimitGetsAFileOfItsOwn) {
  auto s = sink(60, 5);
  s->write(record("short", at(2025, 3, 1, 0, 0, 1)));
  s->write(record(std::string(200, 'L'), at(2025, 3, 1, 0, 0, 2)));
  s->write(record("after", at(2025, 3, 1, 0, 0, 3)));
  EXPECT_EQ(lines_of(read_file(dir_ / "Velmora_2025-03-01_00-00-02.log")).size(), 1u);
  EXPECT_EQ(read_file(dir_ / "Velmora_2025-03-01_00-00-03.log").size(), 46u + 200u + 1u);
  EXPECT_EQ(read_file(dir_ / "Velmora.log"),
            "[2025-03-01][00:00:03][velmora_desktop][INFO] after\n");
}

TEST_F(LogDir, UncreatableDirectoryLosesOnlyTheFileCopyAndIsRetried) {
  write_file(root_ / "blocker", "a file where a directory should be");
  FileSinkOptions options;
  options.dir = root_ / "blocker" / "logs";
  options.name = "Velmora";
  options.retry_interval = 0ms;
  auto s = make_file_sink(options);
  testing::internal::CaptureStdout();
  s->write(record("still printed", at(2025, 3, 1, 14, 5, 9)));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[2025-03-01][14:05:09][velmora_desktop][INFO] still printed\n");

  fs::remove(root_ / "blocker");  // the obstacle goes away: the file comes back
  testing::internal::CaptureStdout();
  s->write(record("back", at(2025, 3, 1, 14, 5, 10)));
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_file(root_ / "blocker" / "logs" / "Velmora.log"),
            "[2025-03-01][14:05:10][velmora_desktop][INFO] back\n");
}

TEST_F(LogDir, RetryWaitsForTheInterval) {
  write_file(root_ / "blocker", "x");
  FileSinkOptions options;
  options.dir = root_ / "blocker";
  options.name = "Velmora";
  options.echo_stdout = false;
  options.retry_interval = 1h;
  auto s = make_file_sink(options);
  s->write(record("lost", at(2025, 3, 1, 0, 0, 0)));
  fs::remove(root_ / "blocker");
  s->write(record("also lost: the next attempt is an hour away", at(2025, 3, 1, 0, 0, 1)));
  EXPECT_FALSE(fs::exists(root_ / "blocker" / "Velmora.log"));
}

TEST_F(LogDir, DeletedDirectoryIsCreatedAgainAtRotation) {
  auto s = sink(100, 2, 0ms);
  s->write(record("00", at(2025, 3, 1, 0, 0, 0)));
  fs::remove_all(dir_);
  for (int i = 1; i < 5; ++i) s->write(record(msg(i), at(2025, 3, 1, 0, 0, i)));
  ASSERT_TRUE(fs::exists(dir_ / "Velmora.log"));
  const auto lines = lines_of(read_file(dir_ / "Velmora.log"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[2025-03-01][00:00:04][velmora_desktop][INFO] 04");
}

TEST_F(LogDir, ConcurrentWritersProduceWholeLinesAndLoseNothing) {
  auto s = sink(4096, 1000);
  constexpr int kThreads = 4, kEach = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        s->write(record("thread " + std::to_string(t) + " record " + std::to_string(i),
                        system_clock::now()));
      }
    });
  }
  for (auto& th : threads) th.join();

  const std::regex shape(
      R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[velmora_desktop\]\[INFO\] thread (\d) record (\d+))");
  std::map<int, std::vector<int>> seen;
  std::size_t rotated = 0;
  for (const auto& name : dir_entries(dir_)) {
    if (name != "Velmora.log") {
      EXPECT_TRUE(is_rotated_file_name("Velmora", name)) << name;
      ++rotated;
    }
    for (const auto& line : lines_of(read_file(dir_ / name))) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
      seen[std::stoi(m[1])].push_back(std::stoi(m[2]));
    }
  }
  EXPECT_GT(rotated, 5u);
  ASSERT_EQ(seen.size(), std::size_t{kThreads});
  for (auto& [t, records] : seen) {
    std::sort(records.begin(), records.end());
    ASSERT_EQ(records.size(), std::size_t{kEach}) << "thread " << t;
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(records[static_cast<std::size_t>(i)], i);
  }
}

// ------------------------------------------------------------ log tail ---

TEST_F(LogDir, ReadLogTailEdgeCases) {
  struct Case {
    const char* what;
    std::string content;
    std::size_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {"shorter than the limit: whole", "aaa\nbbb\n", 100, "aaa\nbbb\n"},
      {"exactly the limit: whole", "aaa\nbbb\n", 8, "aaa\nbbb\n"},
      {"not cut, no line feed: whole", "no feed", 100, "no feed"},
      {"empty file", "", 10, ""},
      {"cut: partial first line dropped", "aaa\nbbb\nccc\n", 6, "ccc\n"},
      {"cut on a line boundary still drops the first line", "aaa\nbbb\n", 4, ""},
      {"cut with no line feed: empty", "aaaaaaaaaaaa", 5, ""},
      {"cut, last line without feed", "aaa\nbbb\nccc", 6, "ccc"},
      {"limit 0", "aaa\n", 0, ""},
      {"ill-formed bytes replaced",
       "a\xFF"
       "b\n\xC0\xAF\n",
       100, "a\uFFFDb\n\uFFFD\uFFFD\n"},
      {"truncated sequence is one replacement", "x\xE2\x82y\xF0\x9F\x98\n", 100,
       "x\uFFFDy\uFFFD\n"},
      {"surrogate bytes", "\xED\xA0\x80\n", 100, "\uFFFD\uFFFD\uFFFD\n"},
      {"cut inside a character: it goes with the partial line", "é\nжж\n", 7, "жж\n"},
      {"cut inside a character, no line feed", "abжж", 3, ""},
  };
  for (const auto& c : cases) {
    write_file(dir_ / "f.log", c.content);
    auto text = read_log_tail(dir_ / "f.log", c.limit);
    ASSERT_TRUE(text.ok()) << c.what << ": " << text.error();
    EXPECT_EQ(*text, c.expected) << c.what;
  }
}

TEST_F(LogDir, ReadLogTailReportsTheSystemsError) {
  auto missing = read_log_tail(dir_ / "Velmora.log", 100);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), std::make_error_code(std::errc::no_such_file_or_directory).message());
  fs::create_directories(dir_ / "dir.log");
  auto directory = read_log_tail(dir_ / "dir.log", 100);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error(), std::make_error_code(std::errc::is_a_directory).message());
  // A pipe under the log's name is refused instead of waiting for a writer.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.log").c_str(), 0600), 0);
  auto pipe = read_log_tail(dir_ / "pipe.log", 100);
  ASSERT_FALSE(pipe.ok());
  EXPECT_EQ(pipe.error(), "not a regular file");
}

TEST_F(LogDir, ReadLogTailReadsWhileTheSinkWrites) {
  auto s = sink(kMaxLogFileBytes, 2);
  const std::string prefix = "[2025-03-01][00:00:00][velmora_desktop][INFO] ";
  // Another thread writes while this one reads the tail again and again.
  std::atomic<int> written{0};
  std::atomic<bool> stop{false};
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::thread writer([&] {
    while (!stop && std::chrono::steady_clock::now() < give_up) {
      s->write(record(std::to_string(written.load()), at(2025, 3, 1, 0, 0, 0)));
      ++written;
    }
  });
  int reads_during_writes = 0;
  auto read_while_writing = [&] {
    int last_seen = -1;
    while (reads_during_writes < 50 && std::chrono::steady_clock::now() < give_up) {
      const int before = written;
      auto text = read_log_tail(dir_ / "Velmora.log", 4096);
      const int after = written;
      if (!text.ok()) continue;  // the file may not exist yet
      // A line still being written may show in part at the end: only whole lines count.
      std::string whole = *text;
      whole.erase(whole.find_last_of('\n') == std::string::npos ? 0 : whole.find_last_of('\n') + 1);
      int previous = -1;
      for (const std::string& line : lines_of(whole)) {
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        const int n = std::stoi(line.substr(prefix.size()));
        if (previous >= 0) {
          ASSERT_EQ(n, previous + 1) << whole;
        }
        previous = n;
      }
      if (previous >= 0) {
        ASSERT_GE(previous, last_seen);
        last_seen = previous;
      }
      if (before > 0 && after > before) ++reads_during_writes;
    }
  };
  read_while_writing();  // a failed assertion returns from here; the writer still ends
  stop = true;
  writer.join();
  EXPECT_GE(reads_during_writes, 50);
}

// ------------------------------------------------------------- collect ---

void set_time(const fs::path& file, fs::file_time_type::duration ago) {
  fs::last_write_time(file, fs::file_time_type::clock::now() - ago);
}

// "<tag>NNNN\n" lines of ten bytes each.
std::string ten_byte_lines(char tag, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    std::string n = std::to_string(i);
    out += std::string(1, tag) + std::string(8 - n.size(), '0') + n + "\n";
  }
  return out;
}

TEST_F(LogDir, CollectLogEdgeCases) {
  const std::string cur = ten_byte_lines('c', 10);    // 100 bytes
  const std::string newer = ten_byte_lines('n', 30);  // 300 bytes
  const std::string older = ten_byte_lines('o', 30);
  struct Case {
    const char* what;
    std::string current;
    bool rotated;
    std::size_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {"current only fits whole, rotated files ignored when none", cur, false, 1000, cur},
      {"current fits: the newer rotated file fills the rest", cur, true, 145,
       newer.substr(300 - 40) + cur},  // 45 bytes left: 4 whole lines
      {"budget exactly whole lines still drops the first", cur, true, 150,
       newer.substr(300 - 40) + cur},
      {"current cut: the freed bytes go to the rotated file", std::string(50, 'x') + "\n" + cur,
       true, 120, newer.substr(300 - 10) + cur},  // 20 bytes left: one whole line
      {"current cut: freed bytes too few for a whole line", cur, true, 95, cur.substr(10)},
      {"current at the limit: nothing else is read", cur, true, 100, cur},
      {"current without a line feed in its tail contributes nothing", std::string(200, 'x'), true,
       55, newer.substr(300 - 50)},
      {"no current text at all", "", true, 35, newer.substr(300 - 30)},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    write_file(dir_ / "Velmora.log", c.current);
    if (c.rotated) {
      // Name order and write-time order disagree: the write time decides.
      write_file(dir_ / "Velmora_2025-01-01_00-00-00.log", newer);
      write_file(dir_ / "Velmora_2025-02-01_00-00-00.log", older);
      set_time(dir_ / "Velmora_2025-01-01_00-00-00.log", 1h);
      set_time(dir_ / "Velmora_2025-02-01_00-00-00.log", 2h);
    }
    auto text = collect_log(dir_, "Velmora", c.limit);
    ASSERT_TRUE(text.ok()) << c.what << ": " << text.error();
    EXPECT_EQ(*text, c.expected) << c.what;
  }
}

TEST_F(LogDir, CollectLogConsidersOnlyNamePrefixedLogFiles) {
  write_file(dir_ / "Velmora.log", "current\n");
  write_file(dir_ / "Velmora_manual.log", "manual\n");  // begins and ends right: counts
  write_file(dir_ / "Velmora.log.1", "numbered\n");     // does not
  write_file(dir_ / "Other_2025-01-01_00-00-00.log", "other\n");
  write_file(dir_ / "Velmora_2025-01-01_00-00-00.txt", "text\n");
  fs::create_directories(dir_ / "Velmora_dir.log");  // not a file
  set_time(dir_ / "Velmora_manual.log", 3h);
  for (const char* newer : {"Velmora.log.1", "Other_2025-01-01_00-00-00.log",
                            "Velmora_2025-01-01_00-00-00.txt", "Velmora_dir.log"}) {
    set_time(dir_ / newer, 1h);
  }
  auto text = collect_log(dir_, "Velmora", 1000);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "manual\ncurrent\n");
}

TEST_F(LogDir, CollectLogFailsWithTheFirstError) {
  auto no_dir = collect_log(dir_, "Velmora", 1000);
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error(), std::make_error_code(std::errc::no_such_file_or_directory).message());

  fs::create_directories(dir_);
  write_file(dir_ / "Velmora_2025-01-01_00-00-00.log", "rotated\n");
  auto no_current = collect_log(dir_, "Velmora", 1000);
  EXPECT_FALSE(no_current.ok());
}

// -------------------------------------------------------------- header ---

TEST(LogHeader, NamesVersionGraphicsAndLocale) {
  fake::FakePlatform fake;
  EXPECT_EQ(log_header(), "Velmora 0.2.4 · lite=false · locale=ru\n");
  tray::store_locale(tray::Locale::Az);
  webview::lite_graphics = true;
  EXPECT_EQ(log_header(), "Velmora 0.2.4 · lite=true · locale=az\n");
  tray::current_locale_byte = 2;
  webview::lite_graphics = false;
  EXPECT_EQ(log_header(), "Velmora 0.2.4 · lite=false · locale=en\n");
  tray::current_locale_byte = 200;  // read as ru
  EXPECT_EQ(log_header(), "Velmora 0.2.4 · lite=false · locale=ru\n");
}

// ----------------------------------------------------------- send log ---

fs::path log_dir(fake::FakePlatform& fake) { return *fake.paths.log_dir(); }

std::string expected_script(const std::string& text) {
  return bridge::send_log_script(text, tray::ui_text(tray::UiText::LogNeedSignIn));
}

TEST(SendLog, GivesHeaderAndLogTailToThePortalPage) {
  fake::FakePlatform fake;
  fake.open_window("https://velmora.com/dashboard", false, false);
  const std::string content = ten_byte_lines('l', 1000);  // 10,000 bytes
  write_file(log_dir(fake) / "Velmora.log", content);
  tray::store_locale(tray::Locale::En);

  send_log();

  EXPECT_TRUE(fake.shell.visible);  // the window was brought forward
  ASSERT_EQ(fake.shell.scripts.size(), 1u);
  EXPECT_EQ(fake.shell.scripts[0],
            expected_script("Velmora 0.2.4 · lite=false · locale=en\n" + content));
  EXPECT_TRUE(fake.notifier.shown.empty());
}

TEST(SendLog, TakesAtMostTheSendLimit) {
  fake::FakePlatform fake;
  fake.open_window("https://velmora.com/chat");
  const std::string current = ten_byte_lines('c', 30'000);  // 300,000 bytes
  const std::string rotated = ten_byte_lines('r', 1'000);
  write_file(log_dir(fake) / "Velmora.log", current);
  write_file(log_dir(fake) / "Velmora_2025-01-01_00-00-00.log", rotated);

  send_log();

  // 262,144 bytes of the current file: the first 4 bytes are a partial line,
  // and the 4 bytes they free cannot hold a whole line of the rotated file.
  ASSERT_EQ(fake.shell.scripts.size(), 1u);
  EXPECT_EQ(fake.shell.scripts[0], expected_script("Velmora 0.2.4 · lite=false · locale=ru\n" +
                                                   current.substr(300'000 - 262'140)));
}

TEST(SendLog, ReportsAnUnreadableLogInsteadOfItsText) {
  struct Case {
    const char* what;
    std::function<void(fake::FakePlatform&)> arrange;
    std::string tail;
  };
  const Case cases[] = {
      {"log directory cannot be resolved", [](fake::FakePlatform& f) { f.paths.log_fails = true; },
       "журнал не прочитан: no log directory"},
      {"log directory deleted", [](fake::FakePlatform&) {},
       "журнал не прочитан: " +
           std::make_error_code(std::errc::no_such_file_or_directory).message()},
      {"no paths facility", [](fake::FakePlatform&) { platform::services().paths = nullptr; },
       "журнал не прочитан: the log directory is not available"},
  };
  for (const auto& c : cases) {
    fake::FakePlatform fake;
    fake.open_window("https://velmora.com/dashboard");
    c.arrange(fake);
    send_log();
    ASSERT_EQ(fake.shell.scripts.size(), 1u) << c.what;
    EXPECT_EQ(fake.shell.scripts[0],
              expected_script("Velmora 0.2.4 · lite=false · locale=ru\n" + c.tail))
        << c.what;
  }
}

TEST(SendLog, WithoutAPortalPageShowsTheOfflineNotice) {
  fake::FakePlatform fake;
  fake.open_window("https://example.org/", false, false);
  write_file(log_dir(fake) / "Velmora.log", "line\n");
  tray::store_locale(tray::Locale::Az);

  send_log();

  EXPECT_TRUE(fake.shell.scripts.empty());
  ASSERT_EQ(fake.notifier.shown.size(), 1u);
  EXPECT_EQ(fake.notifier.shown[0].toast.title,
            "Portalla əlaqə yoxdur — jurnal göndərilmədi. Portal açılanda təkrar edin.");
  EXPECT_EQ(fake.notifier.shown[0].toast.body, std::nullopt);
}

}  // namespace
}  // namespace velmora::store
