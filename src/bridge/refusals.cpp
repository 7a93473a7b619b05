#include "bridge/refusals.hpp"

#include <fmt/format.h>

#include "app/launch.hpp"

namespace velmora::bridge {

std::string RefusalLog::admit(std::string_view kind, std::string_view address,
                              std::string_view line, Clock::time_point now) {
  auto parsed = app::parse_address(address);
  std::string origin = parsed ? parsed->origin() : std::string("null");
  std::lock_guard lock(mutex_);
  if (now - window_start_ >= kWindow) {
    window_start_ = now;
    lines_in_window_ = 0;
  }
  auto key = std::make_pair(std::string(kind), std::move(origin));
  auto found = seen_.find(key);
  if (found == seen_.end()) {
    if (seen_.size() >= kMaxKeys) {
      // Forget the origins heard from longest ago.
      auto oldest = seen_.begin();
      for (auto it = seen_.begin(); it != seen_.end(); ++it) {
        if (it->second.written < oldest->second.written) oldest = it;
      }
      seen_.erase(oldest);
    }
    found = seen_.emplace(std::move(key), Seen{now - kWindow, 0}).first;
  }
  Seen& seen = found->second;
  if (now - seen.written < kWindow || lines_in_window_ >= kLinesPerWindow) {
    ++seen.left_out;
    return {};
  }
  ++lines_in_window_;
  seen.written = now;
  std::string text(line);
  if (seen.left_out != 0) {
    text += fmt::format(" (и ещё {} с {} не записано)", seen.left_out, found->first.second);
    seen.left_out = 0;
  }
  return text;
}

void RefusalLog::reset() {
  std::lock_guard lock(mutex_);
  seen_.clear();
  window_start_ = {};
  lines_in_window_ = 0;
}

RefusalLog& refusal_log() {
  static RefusalLog log;
  return log;
}

}  // namespace velmora::bridge
