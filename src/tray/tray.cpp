// Placeholder definitions; the real implementation replaces this file.
#include "tray/tray.hpp"

namespace velmora::tray {
bool tray_items_built() { return false; }
void retitle_tray_items() {}
void forget_tray_items() {}
std::vector<platform::TrayEntry> tray_menu_entries() { return {}; }
Status build_tray() { return {}; }
void handle_menu_event(const std::string&) {}
void handle_icon_event(const platform::TrayIconEvent&) {}
}  // namespace velmora::tray
