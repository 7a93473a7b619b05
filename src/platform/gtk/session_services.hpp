// Extras of the session-bus services of the GTK backend (notifications, the
// StatusNotifierItem tray icon, XDG autostart) beyond the seams: the tray
// icon image, and what tests and diagnostics read back. No GTK types here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "platform/seams.hpp"

namespace velmora::gtk {

// Icon image of tray icons created from now on (straight-alpha RGBA). An
// image whose size does not match its pixel data is ignored; an empty image
// (0 x 0) goes back to the small built-in image that trays use by default.
void set_tray_icon_image(const platform::Image& image);

// The window icon that the shell sets for an unread badge (nullopt: none),
// as an image: the application icon with the badge in its top-right quarter.
platform::Image window_icon_image(const std::optional<platform::Image>& badge);

// Ids of the notifications that a notifier from make_notifier() (or an
// earlier one with the same ids file) has shown and that the notification
// server has not closed yet, in the order shown. Empty for any other notifier.
std::vector<std::uint32_t> open_notification_ids(platform::Notifier& notifier);

// $XDG_CONFIG_HOME/autostart/<identifier>.desktop (XDG_CONFIG_HOME defaults to
// ~/.config; a relative value is ignored, as the base-directory rules say).
Result<std::filesystem::path> autostart_entry_path();
// The autostart entry that starts `executable` with --hidden.
std::string autostart_entry_text(const std::string& executable);
// One argument of a desktop entry's Exec key: quoted and escaped for the Exec
// rules ("%" doubled), then escaped as a desktop-entry string value.
std::string exec_argument(const std::string& argument);

}  // namespace velmora::gtk
