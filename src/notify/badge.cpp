// Placeholder definitions; the real implementation replaces this file.
#include "notify/badge.hpp"

namespace velmora::notify {
std::optional<std::string> badge_label(std::uint32_t) { return std::nullopt; }
platform::Image render_badge(const std::string&) { return {}; }
std::string tray_tooltip(std::uint32_t) { return {}; }
void refresh_badge() {}
}  // namespace velmora::notify
