// The single-instance facility with its names and its receiver chosen by the
// caller (the backend passes the application identifier and
// app::receive_hand_over).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace velmora::win32 {

using HandOverReceiver = std::function<void(std::uint32_t tag, std::string_view data)>;

// Hand-over messages larger than this are ignored.
inline constexpr std::size_t kMaxHandOverBytes = 64 * 1024;

// The start-up check for the names derived from `identifier`: hands `args` to
// a running client and ends the process with code 0, or creates the hand-over
// window on this thread, whose messages go to `receiver` from the message
// loop on.
Status setup_single_instance(const std::string& identifier, const std::vector<std::string>& args,
                             HandOverReceiver receiver);

}  // namespace velmora::win32
