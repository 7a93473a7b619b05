// The rotating log file and sending its newest part to support.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/log.hpp"
#include "platform/result.hpp"

namespace velmora::store {

inline constexpr std::uint64_t kMaxLogFileBytes = 1'000'000;
inline constexpr std::size_t kKeptRotatedFiles = 2;
inline constexpr std::size_t kSendLimit = 262'144;

// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" (UTC), without the line feed.
std::string format_log_line(const log::Record& record);
// "<name>_YYYY-MM-DD_HH-MM-SS.log" for a rotation at that time (UTC).
std::string rotated_file_name(std::string_view name, std::chrono::system_clock::time_point time);
// Whether a file name has exactly the form rotated_file_name gives for `name`.
bool is_rotated_file_name(std::string_view name, std::string_view file_name);

struct FileSinkOptions {
  std::filesystem::path dir;
  std::string name;
  std::uint64_t max_bytes = kMaxLogFileBytes;
  std::size_t keep = kKeptRotatedFiles;
  bool echo_stdout = true;
  // `dir` and this many - 1 directories above it are the client's own: they
  // are made owner-only, like the log files.
  int own_dir_levels = 1;
  // After the file could not be opened or written, the next attempt waits this long.
  std::chrono::milliseconds retry_interval{5000};
};

// Sink writing each record (Info and above) as one line to standard output
// and to <dir>/<name>.log. The sink is safe to use from several threads.
//
// Rotation: a line that would take the current file past max_bytes first
// moves the file to rotated_file_name(name, time of that record) and starts a
// new one; a single line longer than max_bytes still goes whole into a file of
// its own. When that name is taken (two rotations within one second), the
// stamp moves forward one second at a time to the first free name: names keep
// their fixed form and still sort in rotation order. After a rotation only
// the `keep` newest rotated files (by the stamp in their names) remain; the
// file just rotated is always among them.
//
// A directory that cannot be created, a file that cannot be opened or a full
// disk only lose the file copy: records still reach standard output, nothing
// throws, and the file is opened again after retry_interval.
std::shared_ptr<log::Sink> make_file_sink(FileSinkOptions options);
std::shared_ptr<log::Sink> make_file_sink(std::filesystem::path dir, std::string name,
                                          std::uint64_t max_bytes = kMaxLogFileBytes,
                                          std::size_t keep = kKeptRotatedFiles,
                                          bool echo_stdout = true);

// At most the last `limit` bytes of the file, decoded with U+FFFD for bytes
// that are not UTF-8; when the start was cut off, the text begins after the
// first line feed (empty when there is none).
Result<std::string> read_log_tail(const std::filesystem::path& file, std::size_t limit);
// The tail of <dir>/<name>.log, preceded, while the limit allows, by the tail
// of the newest rotated file (<name>_*.log, by last-write time).
Result<std::string> collect_log(const std::filesystem::path& dir, std::string_view name,
                                std::size_t limit);
// "Velmora 0.2.4 · lite=<true|false> · locale=<code>\n".
std::string log_header();
// The tray's "send log to support" action.
void send_log();

}  // namespace velmora::store
