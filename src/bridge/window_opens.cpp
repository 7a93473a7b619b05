#include "bridge/window_opens.hpp"

#include <algorithm>

namespace velmora::bridge {

void WindowOpens::forget_stale(Clock::time_point now) {
  std::erase_if(announced_, [&](const Announced& a) { return now - a.at > kValidFor; });
}

void WindowOpens::announce(std::string address, Clock::time_point now) {
  forget_stale(now);
  if (announced_.size() >= kMaxAnnounced) announced_.erase(announced_.begin());
  announced_.push_back({std::move(address), now});
}

bool WindowOpens::take(const std::string& address, Clock::time_point now) {
  forget_stale(now);
  auto found = std::find_if(announced_.begin(), announced_.end(),
                            [&](const Announced& a) { return a.address == address; });
  if (found == announced_.end()) return false;
  announced_.erase(found);
  return true;
}

}  // namespace velmora::bridge
