#pragma once

#include <chrono>
#include <cstdint>

namespace velmora {

// Milliseconds since the Unix epoch; 0 when the clock is before the epoch.
inline std::uint64_t unix_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace velmora
