// The Win32/WebView2 backend of the seams. This header carries no Windows
// types, so the entry point can include it; each seam lives in its own .cpp.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/seams.hpp"
#include "platform/updater.hpp"

namespace velmora::win32 {

// --- process, window and webview ---------------------------------------------
// The process's arguments in UTF-8, program path first.
std::vector<std::string> command_line_arguments();
// Per-process set-up before any window: COM on this thread, the process's
// AppUserModelID, DPI awareness. An error ends the start.
Status init_process();
std::unique_ptr<platform::Shell> make_shell();
// The webview control of the shell's main window (valid once it exists).
std::unique_ptr<platform::WebviewControl> make_webview_control(platform::Shell& shell);
// Toasts through the WinRT notification API.
std::unique_ptr<platform::Notifier> make_notifier();
// The window-state facility: reads the remembered geometry from the
// configuration directory; it is written back at exit.
void setup_window_state(const std::filesystem::path& config_dir);
// Runs the message loop until Shell::exit; returns the exit code.
int run_main_loop();

// --- system facilities ----------------------------------------------------------
// The single-instance facility (named mutex and hand-over window). When another
// client of this user runs, hands `args` (program path first) to it and ends
// the process with code 0. Otherwise from the message loop on hands every launch
// it receives to app::receive_hand_over. An error means the process carries on
// without the hand-over. check_single_instance is its first half (the mutex
// and the hand-over to a running client), for the very start of main, before
// init_process; setup_single_instance then only adds the hand-over window.
Status check_single_instance(const std::vector<std::string>& args);
Status setup_single_instance(const std::vector<std::string>& args);
std::unique_ptr<platform::Paths> make_paths();
std::unique_ptr<platform::Clipboard> make_clipboard();
std::unique_ptr<platform::Dialogs> make_dialogs(platform::Shell& shell);
std::unique_ptr<platform::Opener> make_opener();
// Start with Windows through the current user's Run key.
std::unique_ptr<platform::Autostart> make_autostart();
// The updater facility: https through WinHTTP, installs by starting the
// downloaded installer.
std::unique_ptr<platform::HttpClient> make_http_client();
// Also tells the update logic which kind of installer put this client in
// place (installer_kind()), which picks the release's platform entry.
std::unique_ptr<platform::PackageInstaller> make_package_installer();
// "nsis" or "msi", as the installer recorded it (value "Kind" of the current
// user's key Software\<identifier>\Installer); nullopt when there is none.
std::optional<std::string> installer_kind();
// The path of this process's executable (empty when unknown).
std::filesystem::path running_executable();
// Whether the user switched transparency effects off (the EnableTransparency
// value of the personalisation key); nullopt if unknown.
std::optional<bool> transparency_off();

// --- shell integration --------------------------------------------------------
// The notification-area icon with its menu.
std::unique_ptr<platform::Tray> make_tray();
// The taskbar button's jump list (tasks).
std::unique_ptr<platform::JumpList> make_jump_list();

}  // namespace velmora::win32
