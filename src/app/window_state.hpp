// Remembered window geometry (".window-state.json" in the configuration directory).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace velmora::app {

struct WindowState {
  int width = 0, height = 0, x = 0, y = 0, prev_x = 0, prev_y = 0;
  bool maximized = false, visible = true, decorated = true, fullscreen = false;
};

inline constexpr const char* kWindowStateFile = ".window-state.json";

// Reads every label's state; a missing, unreadable or corrupt file gives nothing.
std::map<std::string, WindowState> load_window_states(const std::filesystem::path& file);
bool save_window_states(const std::filesystem::path& file,
                        const std::map<std::string, WindowState>& states);

}  // namespace velmora::app
