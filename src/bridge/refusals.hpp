// Lines about what a page's frames were refused (a window, a download): a
// frame may ask again and again, and each refusal written in full would push
// the earlier records out of the rotating log that goes to support. One line
// per kind and origin a minute, and at most a few a minute in all; how many
// were left out is said with the next line written for that kind and origin.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::bridge {

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::size_t kLinesPerWindow = 10;  // all kinds and origins together
  static constexpr std::size_t kMaxKeys = 256;

  // The text to write for a refusal of `kind` from `address` ("" to write
  // nothing): `line` followed, where earlier ones were left out, by their
  // count.
  std::string admit(std::string_view kind, std::string_view address, std::string_view line,
                    Clock::time_point now = Clock::now());
  // Forgets everything (a new process's state).
  void reset();

 private:
  struct Seen {
    Clock::time_point written{};
    std::size_t left_out = 0;
  };
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Seen> seen_;
  Clock::time_point window_start_{};
  std::size_t lines_in_window_ = 0;
};

// The client's own log of refusals.
RefusalLog& refusal_log();

}  // namespace velmora::bridge
