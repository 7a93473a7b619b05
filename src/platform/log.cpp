#include "platform/log.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace velmora::log {
namespace {

std::mutex g_mutex;
std::shared_ptr<Sink> g_sink;  // guarded by g_mutex

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "INFO";
}

void set_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(g_mutex);
  g_sink = std::move(sink);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (level == Level::Debug || level == Level::Trace) return;
  Record record{level, std::string(target), std::string(message), std::chrono::system_clock::now()};
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(g_mutex);
    sink = g_sink;
  }
  if (sink) {
    sink->write(record);
    return;
  }
  std::fprintf(stdout, "[%s][%s] %s\n", record.target.c_str(),
               std::string(level_name(level)).c_str(), record.message.c_str());
  std::fflush(stdout);
}

}  // namespace velmora::log
