// The GTK/WebKitGTK backend of the seams. This header carries no GTK types,
// so the entry point can include it; each seam lives in its own .cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/seams.hpp"

namespace velmora::gtk {

// The desktop's activation token of this launch (XDG_ACTIVATION_TOKEN or
// DESKTOP_STARTUP_ID), or empty. Read it before init_toolkit, which takes it
// out of the environment.
std::string activation_token();
// The desktop's activation token (XDG_ACTIVATION_TOKEN, DESKTOP_STARTUP_ID,
// a notification server's ActivationToken) for the window's next
// presentation: GDK hands it to the compositor (xdg-activation on Wayland,
// the startup id on X11) when the window is shown or focused; end_activation
// tells the desktop the activation is over (single_instance.cpp). An empty
// token does nothing.
void begin_activation(const std::string& token);
void end_activation(const std::string& token);
// The single-instance facility, first of all facilities. When another client
// of this user runs, hands this launch (`args`, program path first, and the
// activation token) to it, waits until it has been handled and ends the
// process with code 0. Otherwise this process is the running client: it keeps
// the lock and from the main loop on hands every launch it receives to
// app::receive_hand_over. An error means the process carries on without the
// hand-over (for example no usable directory); `fallback_dir` serves when
// there is no runtime directory.
Status setup_single_instance(const std::vector<std::string>& args, const std::string& token,
                             const std::filesystem::path& fallback_dir);
// Names the program and prepares the environment of the client and of the
// processes it starts; first of all, on the main thread. Routes the toolkit's
// messages into the client's log.
void prepare_process();
// Starts the web engine's network process for the client's web profile, so
// that it gets ready while the toolkit starts. After the single-instance and
// log facilities: a launch that hands itself over starts nothing, and a
// profile that cannot be opened is logged.
void start_web_engine();
// Initialises GTK (on the main thread, after prepare_process). False without a
// display.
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
// The ids of shown notifications are kept across runs in
// $XDG_RUNTIME_DIR/<identifier>-notifications (not at all without a runtime
// directory), so that clearing also closes those of earlier runs.
std::unique_ptr<platform::Notifier> make_notifier();
// The same with the ids kept in `ids_file` (empty: not kept).
std::unique_ptr<platform::Notifier> make_notifier(const std::filesystem::path& ids_file);
// The tray icon shows the application icon.
void use_app_icon_for_tray();
std::unique_ptr<platform::Tray> make_tray();
std::unique_ptr<platform::Autostart> make_autostart();
// The jump list as the actions of the per-user desktop entry
// $XDG_DATA_HOME/applications/<identifier>.desktop.
std::unique_ptr<platform::JumpList> make_jump_list();
// The text of that entry: the installed entry's text (empty when there is
// none) with its actions replaced by the tasks, each starting `program` with
// the task's argument.
std::string jump_list_entry_text(const std::string& installed, const std::string& program,
                                 const std::vector<platform::JumpTask>& tasks);
// The desktop's GTK_THEME, which the client keeps out of its own environment
// (empty when there was none): programs it starts get it back.
std::string desktop_theme_environment();
// The environment the client was started with, as NAME=VALUE strings: what
// it set for itself taken out, the desktop's GTK_THEME given back.
std::vector<std::string> child_environment();
// Publishes the unread count to docks (com.canonical.Unity.LauncherEntry).
void publish_launcher_count(std::uint32_t count);

// The updater facility: https through libsoup, installs through the client's
// install helper (run by pkexec) when both are there, else through
// PackageKit. Only a client that runs from `installed_executable` hands
// packages over. A PackageKit transaction still open after `patience` (it may
// wait for a password) is cancelled.
std::unique_ptr<platform::HttpClient> make_http_client();
struct InstallHelper {
  // The helper, pkexec that starts it, and pkcheck that asks polkit first
  // whether this process may start it without a question.
  std::filesystem::path program, pkexec, pkcheck;
  // The helper the client's package installs, and the system's tools.
  static InstallHelper installed();
};
std::unique_ptr<platform::PackageInstaller> make_package_installer(
    const std::filesystem::path& installed_executable, const std::filesystem::path& running,
    const InstallHelper& helper, std::chrono::seconds patience = std::chrono::hours(1));
// Starts `executable` with `args` once this process has ended.
Status restart_after_exit(const std::filesystem::path& executable,
                          const std::vector<std::string>& args);
// The program users start: the launcher that started this client, else this
// process's executable (empty when unknown).
std::filesystem::path running_executable();

// Whether the desktop has animations/effects switched off (nullopt if unknown).
std::optional<bool> transparency_off();

}  // namespace velmora::gtk
