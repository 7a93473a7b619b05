/*
 * Writes log records to a size-capped file that is rotated into timestamped copies, and reads the
 * logs back so they can be sent to the page. FileSink formats each record outside its lock, then
 * under one mutex optionally echoes it to stdout and appends it to name.log, opening the file
 * lazily and rotating once the next line would pass max_bytes. Rotation renames the file to
 * name_YYYY-MM-DD_hh-mm-ss.log and prunes older copies; failed opens, writes and renames set
 * back-off times instead of throwing. collect_log joins the current file's tail with the newest
 * rotated file, and send_log adds a header and hands the text to the page.
 */
#include "store/logs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "app/lifecycle.hpp"
#include "bridge/page.hpp"
#include "notify/delivery.hpp"
#include "platform/private_files.hpp"
#include "platform/seams.hpp"
#include "platform/text.hpp"
#include "tray/strings.hpp"
#include "velmora/config.hpp"
#include "webview/lite.hpp"

namespace velmora::store {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// UTC calendar fields of a system_clock time: civil counts days from the clock's epoch and applies
// no time zone.
struct Civil {
  int year;
  unsigned month, day;
  long hour, minute, second;
};

// Splits the time into whole days and the seconds left over; 90061 seconds past the epoch is one
// day plus 3661 seconds, so hour, minute and second are 1, 1 and 1.
Civil civil(Clock::time_point time) {
  using namespace std::chrono;
  // floor, unlike a cast, keeps times before the epoch on the correct day and second.
  const auto secs = floor<seconds>(time);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          static_cast<long>(hms.hours().count()),
          static_cast<long>(hms.minutes().count()),
          static_cast<long>(hms.seconds().count())};
}

// errno stays 0 when the failing call did not set it, so the caller's fallback text is used
// instead of a success message.
std::string errno_text(int err, std::string_view fallback) {
  if (err == 0) return std::string(fallback);
  return std::error_code(err, std::generic_category()).message();
}

// Tests ASCII digits without the locale and without handing a possibly negative char to isdigit.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

class FileSink final : public log::Sink {
 public:
  // The live file is dir/name.log, for example dir/app.log for the name app; rotated copies sit
  // beside it.
  explicit FileSink(FileSinkOptions options)
      : options_(std::move(options)), current_(options_.dir / (options_.name + ".log")) {}

  ~FileSink() override {
    if (file_) std::fclose(file_);
  }

  void write(const log::Record& record) override {
    // Debug and trace records never reach the file or stdout.
    if (record.level == log::Level::Debug || record.level == log::Level::Trace) return;
    // Logging must never take the client down: whatever goes wrong here
    // (even running out of memory) costs at most this one record.
    try {
      // Formatting happens before the lock is taken, so concurrent writers wait only for the
      // output itself.
      std::string line = format_log_line(record);
      line.push_back('\n');
      // One lock covers both stdout and the file, so lines appear in the same order in each.
      std::lock_guard lock(mutex_);
      if (options_.echo_stdout) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
      }
      // The record's own time, not the time of writing, names a rotated copy.
      write_file(line, record.time);
    } catch (...) {
    }
  }

 private:
  using Steady = std::chrono::steady_clock;

  void write_file(const std::string& line, Clock::time_point when) {
    if (!file_ && !open_file()) return;
    // size_ > 0 keeps an empty file from being rotated: with max_bytes 1000, size 900 and a
    // 200-byte line the file rotates first, while a 2000-byte line into an empty file is written
    // as it is.
    if (size_ > 0 && size_ + line.size() > options_.max_bytes && rotation_allowed()) {
      rotate(when);
      // rotate always closes the file, whether or not the rename worked, so it is reopened here: a
      // fresh name.log, or the same file when rotation failed.
      if (!file_ && !open_file()) return;
    }
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0) {
      // Full disk or a vanished file: drop the handle and try again later.
      close_file();
      // Until retry_at_ passes, open_file refuses, so records in that window are dropped without
      // touching the disk.
      retry_at_ = Steady::now() + options_.retry_interval;
      return;
    }
    size_ += line.size();
  }

  // Returns false without trying while a retry time is pending. The result of creating the
  // directory is ignored: if it is still missing, the open below fails and sets the back-off.
  bool open_file() {
    const auto now = Steady::now();
    if (retry_at_ && now < *retry_at_) return false;
    (void)platform::create_private_directories(options_.dir, options_.own_dir_levels);
    // "a+b" appends and also allows reading, which the last-byte check needs; in append mode every
    // write lands at the end whatever the position.
    file_ = platform::open_file(current_, "a+b");
    if (!file_) {
      retry_at_ = now + options_.retry_interval;
      return false;
    }
    platform::make_owner_only(current_);
    retry_at_.reset();
    size_ = 0;
    // The existing length seeds size_ so rotation counts bytes already in the file; if seeking or
    // ftell fails it stays 0.
    if (std::fseek(file_, 0, SEEK_END) == 0) {
      const long end = std::ftell(file_);
      if (end > 0) size_ = static_cast<std::uint64_t>(end);
    }
    // A line cut short (by a crash or a full disk) is ended first, so every
    // record starts a line of its own.
    if (size_ > 0 && std::fseek(file_, -1, SEEK_END) == 0 && std::fgetc(file_) != '\n') {
      std::fseek(file_, 0, SEEK_END);
      if (std::fputc('\n', file_) != EOF) ++size_;
    }
    // C requires a positioning call between a read and a write on an update stream, so this seek
    // also covers the fgetc above when the last byte was a newline.
    std::fseek(file_, 0, SEEK_END);
    return true;
  }

  // size_ is reset with the handle so the next open measures the file afresh.
  void close_file() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
    size_ = 0;
  }

  bool rotation_allowed() const { return !rotate_retry_at_ || Steady::now() >= *rotate_retry_at_; }

  // Looks for the first free rotated name, starting at the record's second and moving one second
  // on for each taken name, for up to 1000 tries.
  void rotate(Clock::time_point when) {
    close_file();
    std::optional<fs::path> target;
    for (int i = 0; i < 1000 && !target; ++i) {
      fs::path candidate = options_.dir / rotated_file_name(options_.name, when);
      std::error_code ec;
      // symlink_status does not follow links, so a name held by any symlink, even a dangling one,
      // is not chosen.
      const auto type = fs::symlink_status(candidate, ec).type();
      if (type == fs::file_type::not_found) target = std::move(candidate);
      when += std::chrono::seconds(1);
    }
    std::error_code ec;
    // ec stays clear when no target was found, hence the separate !target test below.
    if (target) fs::rename(current_, *target, ec);
    if (!target || ec) {
      // Keep writing to the current file; rotation is tried again later.
      rotate_retry_at_ = Steady::now() + options_.retry_interval;
      return;
    }
    rotate_retry_at_.reset();
    // Pruning runs only after a successful rename, and the new copy's name is passed so it
    // survives.
    prune(target->filename().string());
  }

  // Removes rotated files beyond the `keep` newest; `kept` stays in any case.
  void prune(const std::string& kept) {
    // Only names of the exact rotated shape, other than kept, are collected; the live name.log
    // never matches.
    std::vector<std::string> others;
    std::error_code ec;
    fs::directory_iterator it(options_.dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::string file = it->path().filename().string();
      if (file != kept && is_rotated_file_name(options_.name, file)) {
        others.push_back(std::move(file));
      }
    }
    // The timestamp fields are fixed-width and zero-padded, so descending string order is newest
    // first.
    std::sort(others.begin(), others.end(), std::greater<>());
    // kept counts towards keep: keep 3 leaves kept plus the two newest others, keep 1 leaves kept
    // alone, and keep 0 removes every copy, kept included.
    const std::size_t keep_others = options_.keep > 0 ? options_.keep - 1 : 0;
    for (std::size_t i = keep_others; i < others.size(); ++i) {
      std::error_code ignored;
      // Removal errors are ignored; a copy that stays is considered again at the next prune.
      fs::remove(options_.dir / others[i], ignored);
    }
    if (options_.keep == 0) {
      std::error_code ignored;
      fs::remove(options_.dir / kept, ignored);
    }
  }

  const FileSinkOptions options_;
  const fs::path current_;
  std::mutex mutex_;
  std::FILE* file_ = nullptr;  // guarded by mutex_, like everything below
  // Bytes in the open file: its length at open plus every line written since, compared with
  // max_bytes.
  std::uint64_t size_ = 0;
  // Set after a failed open or write; open_file refuses until this time.
  std::optional<Steady::time_point> retry_at_;
  // Set after a failed rotation; until then the file keeps growing past max_bytes.
  std::optional<Steady::time_point> rotate_retry_at_;
};

// Deleter for unique_ptr, which calls it only with a non-null handle.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

// Produces "[YYYY-MM-DD][hh:mm:ss][target][level] message" in UTC with no trailing newline; the
// sink appends that itself.
std::string format_log_line(const log::Record& record) {
  const Civil t = civil(record.time);
  const std::string stamp = fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}]", t.year, t.month,
                                        t.day, t.hour, t.minute, t.second);
  return fmt::format("{}[{}][{}] {}", stamp, record.target, log::level_name(record.level),
                     record.message);
}

// For the name app and a time of 10:05:09 this gives app_YYYY-MM-DD_10-05-09.log, the shape
// is_rotated_file_name accepts.
std::string rotated_file_name(std::string_view name, Clock::time_point time) {
  const Civil t = civil(time);
  return fmt::format("{}_{:04}-{:02}-{:02}_{:02}-{:02}-{:02}.log", name, t.year, t.month, t.day,
                     t.hour, t.minute, t.second);
}

bool is_rotated_file_name(std::string_view name, std::string_view file_name) {
  // Each '0' marks a position that must hold a digit; every other character must match exactly.
  constexpr std::string_view kShape = "_0000-00-00_00-00-00.log";
  // This length test also guarantees rest is exactly as long as kShape for the loop below.
  if (file_name.size() != name.size() + kShape.size()) return false;
  if (file_name.substr(0, name.size()) != name) return false;
  const std::string_view rest = file_name.substr(name.size());
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == '0' ? !is_digit(rest[i]) : rest[i] != kShape[i]) return false;
  }
  return true;
}

std::shared_ptr<log::Sink> make_file_sink(FileSinkOptions options) {
  return std::make_shared<FileSink>(std::move(options));
}

std::shared_ptr<log::Sink> make_file_sink(fs::path dir, std::string name, std::uint64_t max_bytes,
                                          std::size_t keep, bool echo_stdout) {
  FileSinkOptions options;
  options.dir = std::move(dir);
  options.name = std::move(name);
  options.max_bytes = max_bytes;
  options.keep = keep;
  options.echo_stdout = echo_stdout;
  return make_file_sink(std::move(options));
}

// Returns at most the last limit bytes of the file as text; when it had to cut, the partial first
// line is dropped.
Result<std::string> read_log_tail(const fs::path& file, std::size_t limit) {
  std::error_code ec;
  const fs::file_status status = fs::status(file, ec);
  if (ec) return fail(ec.message());
  if (fs::is_directory(status)) {
    return fail(std::make_error_code(std::errc::is_a_directory).message());
  }
  // A pipe or device of that name would block or never end: only files are read.
  if (!fs::is_regular_file(status)) return fail("not a regular file");
  // A plain read-only open shares the file: the log facility keeps appending
  // to it and may rename it while it is read.
  errno = 0;
  // errno was cleared just before, so a failure that sets nothing falls back to the fixed message.
  std::unique_ptr<std::FILE, FileCloser> f(platform::open_file(file, "rb"));
  if (!f) return fail(errno_text(errno, "cannot open the file"));
  errno = 0;
  if (std::fseek(f.get(), 0, SEEK_END) != 0) return fail(errno_text(errno, "cannot seek"));
  const long end = std::ftell(f.get());
  if (end < 0) return fail(errno_text(errno, "cannot query the length"));
  const auto length = static_cast<std::uint64_t>(end);
  // For a 1000-byte file and limit 300, start is 700 and 300 bytes are read; a file of 300 bytes
  // or fewer is read whole.
  const bool cut = length > limit;
  const std::uint64_t start = cut ? length - limit : 0;
  if (std::fseek(f.get(), static_cast<long>(start), SEEK_SET) != 0) {
    return fail(errno_text(errno, "cannot seek"));
  }

  // Read what the length promised, no more: lines appended meanwhile are left out.
  std::string bytes;
  std::uint64_t left = length - start;
  // 64 KiB on the stack, reused for every read.
  char chunk[64 * 1024];
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof chunk));
    const std::size_t got = std::fread(chunk, 1, want, f.get());
    bytes.append(chunk, got);
    left -= got;
    // A short read without the error flag means the file ended early.
    if (got < want) {
      if (std::ferror(f.get())) return fail(errno_text(errno, "cannot read the file"));
      break;  // the file became shorter
    }
  }

  std::string text = text::decode_lossy(bytes);
  if (cut) {
    const std::size_t feed = text.find('\n');
    // A cut tail with no newline is all one partial line, so the result is empty rather than a
    // fragment.
    if (feed == std::string::npos) return std::string();
    text.erase(0, feed + 1);
  }
  return text;
}

// Fills up to limit: the tail of name.log first, then the remaining budget from the newest rotated
// file, with the older text placed first.
Result<std::string> collect_log(const fs::path& dir, std::string_view name, std::size_t limit) {
  auto current = read_log_tail(dir / fmt::format("{}.log", name), limit);
  if (!current) return current;
  // A current tail that already reaches limit leaves no room for older text.
  if (current->size() >= limit) return current;
  // For limit 1000 and a 400-character current tail, up to 600 bytes are taken from the rotated
  // file.
  const std::size_t budget = limit - current->size();

  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return fail(ec.message());
  const std::string prefix = fmt::format("{}_", name);
  std::optional<fs::path> newest;
  fs::file_time_type newest_time{};
  // An error in the directory iteration fails the whole collection, while an error on a single
  // entry only skips it.
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(ec.message());
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || entry_ec) continue;
    const std::string file = text::decode_lossy(it->path().filename().string());
    // Accepts any regular file named name_*.log, a broader match than is_rotated_file_name, and
    // chooses among them by modification time rather than by name.
    if (file.size() < prefix.size() + 4 || !file.starts_with(prefix) || !file.ends_with(".log")) {
      continue;
    }
    const fs::file_time_type time = it->last_write_time(entry_ec);
    if (entry_ec) continue;
    // Equal times: the later name, for a stable choice.
    if (!newest || time > newest_time || (time == newest_time && it->path() > *newest)) {
      newest = it->path();
      newest_time = time;
    }
  }
  if (ec) return fail(ec.message());
  // With no rotated file, the current tail is returned alone.
  if (!newest) return current;

  // An error reading the older file fails the whole result, even though the current tail was read.
  auto older = read_log_tail(*newest, budget);
  if (!older) return older;
  // Older text comes first, so the result reads in time order.
  return *older + *current;
}

// One line with product, version, the lite graphics flag and the UI locale, ending in a newline so
// the log text starts on its own line.
std::string log_header() {
  return fmt::format("{} {} · lite={} · locale={}\n", config::kProductName, config::kVersion,
                     webview::lite_graphics.load() ? "true" : "false",
                     tray::locale_code(tray::current_locale()));
}

void send_log() {
  app::show_main_window();

  // Remains this failure when the platform offers no paths service.
  Result<std::string> collected = fail("the log directory is not available");
  if (platform::Paths* paths = platform::services().paths) {
    auto dir = paths->log_dir();
    collected = dir ? collect_log(*dir, config::kProductName, kSendLimit)
                    : Result<std::string>(fail(dir.error()));
  }
  // A failed read does not stop the send: the header and a line with the error reason go out
  // instead.
  const std::string text =
      log_header() +
      (collected ? *collected : fmt::format("журнал не прочитан: {}", collected.error()));

  const std::string script =
      bridge::send_log_script(text, tray::ui_text(tray::UiText::LogNeedSignIn));
  // When the script cannot be run on the page, a notice is shown instead.
  if (bridge::run_page_script(script)) return;
  notify::show_notice(std::string(tray::ui_text(tray::UiText::LogOffline)), std::nullopt);
}

}  // namespace velmora::store
