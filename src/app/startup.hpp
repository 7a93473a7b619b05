// Program entry and the setup hook.
#pragma once

#include <string>
#include <vector>

#include "app/launch.hpp"
#include "platform/result.hpp"

namespace velmora::app {

enum class ThemeChoice { Dark, Light, System };

// The decision of simplified graphics at start: "on"/"off" preference, else
// the desktop's "transparency off" setting (nullopt when it cannot be read).
bool decide_lite_graphics(const std::optional<std::string>& pref,
                          std::optional<bool> transparency_off);
ThemeChoice theme_from_pref(const std::optional<std::string>& pref);

// The setup hook, run once on the main thread before the loop.
Status run_setup(const url::Url& start, bool hidden, std::optional<bool> transparency_off);

}  // namespace velmora::app
