// Front end of the log facility: records with a level and a target.
// Where records end up (standard output, the rotating file) is decided by the
// sink installed at startup; until then records go to standard output only.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace velmora::log {

enum class Level { Error, Warn, Info, Debug, Trace };

inline constexpr std::string_view kTarget = "velmora_desktop";
inline constexpr std::string_view kTargetOffline = "velmora_desktop::offline";
inline constexpr std::string_view kTargetMedia = "velmora_desktop::media";
inline constexpr std::string_view kTargetDownloads = "velmora_desktop::downloads";
inline constexpr std::string_view kTargetPrefs = "velmora_desktop::prefs";

struct Record {
  Level level;
  std::string target;
  std::string message;
  std::chrono::system_clock::time_point time;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Called from any thread; implementations serialise internally.
  virtual void write(const Record& record) = 0;
};

// Installs the process-wide sink (nullptr restores the standard-output default).
void set_sink(std::shared_ptr<Sink> sink);

// Records below Info are discarded here, before any sink sees them.
void write(Level level, std::string_view target, std::string_view message);

inline void warn(std::string_view target, std::string_view message) {
  write(Level::Warn, target, message);
}
inline void info(std::string_view target, std::string_view message) {
  write(Level::Info, target, message);
}

std::string_view level_name(Level level);

}  // namespace velmora::log
