// The tray icon and its menu.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "platform/seams.hpp"

namespace velmora::tray {

// Ids of the six items that carry text, in retitling order.
inline constexpr std::array<const char*, 6> kTrayItemIds = {"open", "copy_link", "autostart",
                                                            "lite", "send_log",  "quit"};

// Present once the tray has been built.
bool tray_items_built();
// Retitles the six items from the current locale; failures are ignored.
void retitle_tray_items();
// Drops the record of built items (a fresh process has none).
void forget_tray_items();

std::vector<platform::TrayEntry> tray_menu_entries();
Status build_tray();
void handle_menu_event(const std::string& item_id);
void handle_icon_event(const platform::TrayIconEvent& event);

}  // namespace velmora::tray
