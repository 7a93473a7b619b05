/*
 * Stores per-window geometry as one JSON object keyed by window label, and adjusts that geometry
 * against what the window system reports. load_window_states keeps only entries that have all ten
 * fields with the right types and a positive size. save_window_states writes a temporary file made
 * owner-only and then renames it over the target. merge_observed folds a fresh observation into
 * the remembered state. fit_to_work_areas then pulls the result onto a usable work area before it
 * is applied.
 */
#include "app/window_state.hpp"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "platform/private_files.hpp"

namespace velmora::app {

// A missing or unreadable file, invalid JSON, or a top level that is not an object each yield an
// empty map, not an error.
std::map<std::string, WindowState> load_window_states(const std::filesystem::path& file) {
  std::map<std::string, WindowState> states;
  std::ifstream in(file, std::ios::binary);
  if (!in) return states;
  std::stringstream content;
  content << in.rdbuf();
  auto doc = nlohmann::json::parse(content.str(), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return states;
  for (const auto& item : doc.items()) {
    const auto& value = item.value();
    if (!value.is_object()) continue;
    WindowState s;
    // A missing or wrongly typed field drops the whole entry instead of leaving that field at its
    // default.
    bool complete = true;
    auto number = [&](const char* key, int& out) {
      auto it = value.find(key);
      if (it == value.end() || !it->is_number_integer()) {
        complete = false;
        return;
      }
      out = it->get<int>();
    };
    auto flag = [&](const char* key, bool& out) {
      auto it = value.find(key);
      if (it == value.end() || !it->is_boolean()) {
        complete = false;
        return;
      }
      out = it->get<bool>();
    };
    number("width", s.width);
    number("height", s.height);
    number("x", s.x);
    number("y", s.y);
    number("prev_x", s.prev_x);
    number("prev_y", s.prev_y);
    flag("maximized", s.maximized);
    flag("visible", s.visible);
    flag("decorated", s.decorated);
    flag("fullscreen", s.fullscreen);
    // Entries without a positive size are dropped.
    if (complete && s.width > 0 && s.height > 0) states[item.key()] = s;
  }
  return states;
}

bool save_window_states(const std::filesystem::path& file,
                        const std::map<std::string, WindowState>& states) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [label, s] : states) {
    doc[label] = {{"width", s.width},
                  {"height", s.height},
                  {"x", s.x},
                  {"y", s.y},
                  {"prev_x", s.prev_x},
                  {"prev_y", s.prev_y},
                  {"maximized", s.maximized},
                  {"visible", s.visible},
                  {"decorated", s.decorated},
                  {"fullscreen", s.fullscreen}};
  }
  (void)platform::create_private_directories(file.parent_path());
  auto temp = file;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    platform::make_owner_only(temp);  // before the geometry is in it
    out << doc.dump();
    if (!out.flush()) return false;
  }
  std::error_code ec;
  // std::filesystem::rename replaces an existing regular file at the target.
  std::filesystem::rename(temp, file, ec);
  return !ec;
}

// Only a mapped window that is neither maximized nor fullscreen, and has a positive size, reveals
// its normal geometry.
bool gives_normal_size(const ObservedWindow& seen) {
  return seen.mapped && !seen.maximized && !seen.fullscreen && seen.width > 0 && seen.height > 0;
}

// maximized and fullscreen always follow the observation, but size and position change only on a
// normal-size observation. Leaving a maximized state therefore restores the last normal geometry.
// prev_x and prev_y hold the position from before the latest move; they are left alone when the
// position is absent or unchanged.
WindowState merge_observed(WindowState remembered, const ObservedWindow& seen) {
  remembered.maximized = seen.maximized;
  remembered.fullscreen = seen.fullscreen;
  if (!gives_normal_size(seen)) return remembered;
  remembered.width = seen.width;
  remembered.height = seen.height;
  if (seen.position && (seen.position->x != remembered.x || seen.position->y != remembered.y)) {
    remembered.prev_x = remembered.x;
    remembered.prev_y = remembered.y;
    remembered.x = seen.position->x;
    remembered.y = seen.position->y;
  }
  return remembered;
}

WindowState fit_to_work_areas(WindowState state, const std::vector<WorkArea>& areas,
                              bool placeable) {
  // When the window cannot be placed, only its size is clamped, to the first area with a positive
  // size; its position is kept as is.
  if (!placeable) {
    for (const WorkArea& area : areas) {
      if (area.width <= 0 || area.height <= 0) continue;
      state.width = std::clamp(state.width, 1, area.width);
      state.height = std::clamp(state.height, 1, area.height);
      break;
    }
    return state;
  }
  auto overlap = [&](const WorkArea& a) -> long long {
    const long long left = std::max<long long>(a.x, state.x);
    const long long top = std::max<long long>(a.y, state.y);
    const long long right = std::min<long long>(static_cast<long long>(a.x) + a.width,
                                                static_cast<long long>(state.x) + state.width);
    const long long bottom = std::min<long long>(static_cast<long long>(a.y) + a.height,
                                                 static_cast<long long>(state.y) + state.height);
    return right > left && bottom > top ? (right - left) * (bottom - top) : 0;
  };
  const WorkArea* best = nullptr;
  // Starting at -1 means that a valid area with zero overlap is still chosen. On equal overlap the
  // earlier area wins.
  long long best_overlap = -1;
  for (const WorkArea& area : areas) {
    if (area.width <= 0 || area.height <= 0) continue;
    const long long o = overlap(area);
    if (o > best_overlap) {
      best = &area;
      best_overlap = o;
    }
  }
  if (best == nullptr) return state;
  // The size is clamped first, so each position range stays valid. For example, an area at x 0
  // with width 1920 and a state of width 800 at x 1500 gives x = 1120.
  state.width = std::clamp(state.width, 1, best->width);
  state.height = std::clamp(state.height, 1, best->height);
  state.x = std::clamp(state.x, best->x, best->x + best->width - state.width);
  state.y = std::clamp(state.y, best->y, best->y + best->height - state.height);
  return state;
}

}  // namespace velmora::app
