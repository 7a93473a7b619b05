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

// What the display tells of the window after a change. A Wayland compositor
// places windows itself and tells a client neither where its window is nor
// lets it choose: there `position` is empty.
struct WindowPosition {
  int x = 0, y = 0;
};
struct ObservedWindow {
  bool maximized = false, fullscreen = false;
  bool mapped = false;
  int width = 0, height = 0;  // the size in the current state
  std::optional<WindowPosition> position;
};

// The state to remember after `seen`: the maximised and full-screen flags
// always; the size and the position only from a shown window in its normal
// state (so that leaving maximised restores the size the user had); a moved
// position keeps the one before in prev_x/prev_y. Without a position the one
// remembered stays as it is: the same profile serves X11 and Wayland
// sessions, and a Wayland session must not wipe out where the window was on
// X11.
WindowState merge_observed(WindowState remembered, const ObservedWindow& seen);
// Whether `seen` gave the window's normal-state size (merge_observed took it).
bool gives_normal_size(const ObservedWindow& seen);

// A monitor's area free of panels, in screen coordinates.
struct WorkArea {
  int x = 0, y = 0, width = 0, height = 0;
};

// A remembered state made reachable on the current monitors (the primary one
// first): the window goes to the work area it overlaps most (the first one
// when it overlaps none), no larger than that area and wholly inside it. A
// corrupt or hand-edited file, or a monitor that is gone, can thus never
// restore a window the user cannot reach. Without work areas: unchanged.
// Where the client cannot place its window (`placeable` false: Wayland) only
// the size is fitted, to the first area, and the position is kept as it was.
WindowState fit_to_work_areas(WindowState state, const std::vector<WorkArea>& areas,
                              bool placeable = true);

}  // namespace velmora::app
