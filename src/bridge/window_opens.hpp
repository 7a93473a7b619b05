// The top document's own window.open calls, announced by the page module just
// before the engine asks for the new window: a new-window request for an
// announced address is the top document's own. Each announcement is used once,
// and only for a moment: a frame that opens the same address later (the top
// document's call failed before the engine asked, or the request never came)
// is not taken for the top document.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace velmora::bridge {

class WindowOpens {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kValidFor{1000};
  static constexpr std::size_t kMaxAnnounced = 16;

  void announce(std::string address, Clock::time_point now = Clock::now());
  // Whether `address` was announced a moment ago; the announcement is used up.
  bool take(const std::string& address, Clock::time_point now = Clock::now());
  // A new document: what the old one announced goes with it.
  void clear() { announced_.clear(); }

 private:
  struct Announced {
    std::string address;
    Clock::time_point at;
  };
  void forget_stale(Clock::time_point now);
  std::vector<Announced> announced_;
};

}  // namespace velmora::bridge
