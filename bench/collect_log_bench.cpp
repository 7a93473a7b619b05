// store::collect_log over a log directory with one rotated file and the
// current file. Only the tails are read, so a 1 GiB rotated file should cost
// about as much as a small one.
//
// The large rotated file is sparse: its head is a hole of NUL bytes that
// costs no disk space, and its last MiB holds real log lines, which is all
// that the tail reading ever touches.
//
// Arguments: rotated file size in bytes, current file size in bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "store/logs.hpp"

namespace {

namespace fs = std::filesystem;
using velmora::store::collect_log;
using velmora::store::kSendLimit;

constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = 1024 * kKiB;
constexpr std::int64_t kGiB = 1024 * kMiB;
// Real lines at the end of a sparse file; the rest is a hole.
constexpr std::int64_t kRealTail = 1 * kMiB;

// About `bytes` of log lines in the file's format, mixing ASCII and Cyrillic.
std::string log_lines(std::int64_t bytes, int seed) {
  std::string text;
  text.reserve(static_cast<std::size_t>(bytes) + 256);
  for (int i = 0; static_cast<std::int64_t>(text.size()) < bytes; ++i) {
    const int n = seed + i;
    text += fmt::format(
        "[2024-05-{:02}][{:02}:{:02}:{:02}][velmora_desktop::offline][WARN] нет связи с "
        "порталом (COREWEBVIEW2_WEB_ERROR_STATUS({}), HTTP {}) — экран ожидания #{}\n",
        1 + n % 28, n % 24, n % 60, (n / 60) % 60, n % 17, n % 3 == 0 ? 502 : 0, n);
  }
  return text;
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t wrote = ::write(fd, data.data() + done, data.size() - done);
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

// A file of exactly `size` bytes whose last min(size, kRealTail) bytes are log
// lines and whose head, if any, is a hole.
bool make_log_file(const fs::path& path, std::int64_t size, int seed) {
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  if (fd < 0) return false;
  const std::int64_t tail = std::min(size, kRealTail);
  std::string lines = log_lines(tail, seed);
  lines.erase(0, lines.size() - static_cast<std::size_t>(tail));
  const bool ok = ::ftruncate(fd, static_cast<off_t>(size - tail)) == 0 &&
                  ::lseek(fd, 0, SEEK_END) == static_cast<off_t>(size - tail) &&
                  write_all(fd, lines);
  return ::close(fd) == 0 && ok;
}

class LogDir {
 public:
  LogDir(std::int64_t rotated, std::int64_t current) {
    static std::atomic<int> counter{0};
    dir_ = fs::temp_directory_path() /
           fmt::format("velmora-collect-log-bench-{}-{}", ::getpid(), counter++);
    std::error_code ec;
    fs::remove_all(dir_, ec);
    fs::create_directories(dir_, ec);
    ok_ = !ec && make_log_file(dir_ / "Velmora_2024-05-01_09-59-59.log", rotated, 0) &&
          make_log_file(dir_ / "Velmora.log", current, 1'000'000);
  }
  ~LogDir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  LogDir(const LogDir&) = delete;
  LogDir& operator=(const LogDir&) = delete;

  bool ok() const { return ok_; }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  bool ok_ = false;
};

void BM_CollectLog(benchmark::State& state) {
  const LogDir logs(state.range(0), state.range(1));
  if (!logs.ok()) {
    state.SkipWithError("cannot create the log files");
    return;
  }
  std::size_t collected = 0;
  for (auto _ : state) {
    auto text = collect_log(logs.dir(), "Velmora", kSendLimit);
    if (!text) {
      state.SkipWithError(text.error().c_str());
      return;
    }
    collected = text->size();
    benchmark::DoNotOptimize(text->data());
  }
  state.counters["collected_bytes"] = static_cast<double>(collected);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(collected));
}

// The pairs to compare: 1 GiB rotated against 300 KB rotated, once with a
// 300 KB current file (nearly the whole limit comes from it) and once with a
// 10 KB one (most of the limit comes from the rotated file's tail).
BENCHMARK(BM_CollectLog)
    ->ArgNames({"rotated", "current"})
    ->Args({kGiB, 300'000})
    ->Args({300'000, 300'000})
    ->Args({kGiB, 10'000})
    ->Args({300'000, 10'000})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
