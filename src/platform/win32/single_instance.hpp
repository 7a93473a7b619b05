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

// The first half of the start-up check for the names derived from
// `identifier`, made before COM, the web engine's loader or any window of
// this process: takes the mutex, or hands `args` to the running client's
// hand-over window and ends the process with code 0. When the mutex exists
// but no window answers (the running client is starting or ending), this
// process carries on without the mutex.
Status check_single_instance(const std::string& identifier, const std::vector<std::string>& args);

// The whole facility: the check above, unless it ran already, then the
// hand-over window on this thread (when this process holds the mutex), whose
// messages go to `receiver` from the message loop on.
Status setup_single_instance(const std::string& identifier, const std::vector<std::string>& args,
                             HandOverReceiver receiver);

}  // namespace velmora::win32
