// Remembered window geometry (".window-state.json" in the configuration directory).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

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

// A monitor's area free of panels, in screen coordinates.
struct WorkArea {
  int x = 0, y = 0, width = 0, height = 0;
};

// A remembered state made reachable on the current monitors (the primary one
// first): the window goes to the work area it overlaps most (the first one
// when it overlaps none), no larger than that area and wholly inside it. A
// corrupt or hand-edited file, or a monitor that is gone, can thus never
// restore a window the user cannot reach. Without work areas: unchanged.
WindowState fit_to_work_areas(WindowState state, const std::vector<WorkArea>& areas);

}  // namespace velmora::app
