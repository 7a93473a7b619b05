// The rotating log file and sending its newest part to support.
#pragma once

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
std::string rotated_file_name(std::string_view name,
                              std::chrono::system_clock::time_point time);

// Sink writing to standard output and to <dir>/<name>.log with size rotation.
// A directory that cannot be created or a full disk only loses the file copy.
std::shared_ptr<log::Sink> make_file_sink(std::filesystem::path dir, std::string name,
                                          std::uint64_t max_bytes = kMaxLogFileBytes,
                                          std::size_t keep = kKeptRotatedFiles,
                                          bool echo_stdout = true);

Result<std::string> read_log_tail(const std::filesystem::path& file, std::size_t limit);
Result<std::string> collect_log(const std::filesystem::path& dir, std::string_view name,
                                std::size_t limit);
std::string log_header();
void send_log();

}  // namespace velmora::store
