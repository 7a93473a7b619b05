// Simplified graphics: one style sheet that switches off costly effects.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

namespace velmora::webview {

inline std::atomic<bool> lite_graphics{false};

inline constexpr std::string_view kLiteCss =
    "*,*::before,*::after{-webkit-backdrop-filter:none!important;backdrop-filter:none!"
    "important}.app-orbs{display:none!important}";

// Process id and start time, fixed on first use.
const std::string& run_token();
std::string lite_script(bool on);
void set_lite_graphics(bool on);

}  // namespace velmora::webview
