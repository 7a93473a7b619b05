// The GTK/WebKitGTK backend of the seams. This header carries no GTK types,
// so the entry point can include it; each seam lives in its own .cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/seams.hpp"

namespace velmora::gtk {

// Initialises GTK (must run first, on the main thread). False without a display.
// Routes the toolkit's messages into the client's log first.
bool init_toolkit(int* argc, char*** argv);
// GLib, GTK and WebKit messages (warnings, criticals, ...) also go into the
// client's log: the target is their log domain, the level mapped.
void route_toolkit_messages();
// The window-state facility: reads the remembered geometry from the
// configuration directory; it is written back at exit.
void setup_window_state(const std::filesystem::path& config_dir);
// Runs the GTK main loop until Shell::exit; returns the exit code.
int run_main_loop();

std::unique_ptr<platform::Shell> make_shell();
// The webview control of the shell's main window (valid once it exists).
std::unique_ptr<platform::WebviewControl> make_webview_control(platform::Shell& shell);
std::unique_ptr<platform::Paths> make_paths();
std::unique_ptr<platform::Opener> make_opener();
std::unique_ptr<platform::Clipboard> make_clipboard();
std::unique_ptr<platform::Dialogs> make_dialogs(platform::Shell& shell);

// Session-bus services.
std::unique_ptr<platform::Notifier> make_notifier();
// The tray icon shows the application icon.
void use_app_icon_for_tray();
std::unique_ptr<platform::Tray> make_tray();
std::unique_ptr<platform::Autostart> make_autostart();
// Publishes the unread count to docks (com.canonical.Unity.LauncherEntry).
void publish_launcher_count(std::uint32_t count);

// Whether the desktop has animations/effects switched off (nullopt if unknown).
std::optional<bool> transparency_off();

}  // namespace velmora::gtk
