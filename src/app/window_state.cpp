#include "app/window_state.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "platform/private_files.hpp"

namespace velmora::app {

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
  std::filesystem::rename(temp, file, ec);
  return !ec;
}

}  // namespace velmora::app
