// The unread count on the taskbar/launcher entry and in the tray tooltip.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/seams.hpp"

namespace velmora::notify {

inline std::atomic<std::uint32_t> unread_count{0};

std::optional<std::string> badge_label(std::uint32_t count);
platform::Image render_badge(const std::string& label);
std::string tray_tooltip(std::uint32_t count);
void refresh_badge();

}  // namespace velmora::notify
