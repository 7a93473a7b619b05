// Placeholder definitions; the real implementation replaces this file.
#include "store/logs.hpp"

namespace velmora::store {
std::string format_log_line(const log::Record&) { return {}; }
std::string rotated_file_name(std::string_view, std::chrono::system_clock::time_point) {
  return {};
}
std::shared_ptr<log::Sink> make_file_sink(std::filesystem::path, std::string, std::uint64_t,
                                          std::size_t, bool) {
  return nullptr;
}
Result<std::string> read_log_tail(const std::filesystem::path&, std::size_t) {
  return fail("not implemented");
}
Result<std::string> collect_log(const std::filesystem::path&, std::string_view, std::size_t) {
  return fail("not implemented");
}
std::string log_header() { return {}; }
void send_log() {}
}  // namespace velmora::store
