// Program entry: launch options, facilities in their fixed order, handlers,
// the setup hook and the event loop.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/launch.hpp"
#include "app/lifecycle.hpp"
#include "app/startup.hpp"
#include "bridge/commands.hpp"
#include "platform/log.hpp"
#include "platform/private_files.hpp"
#include "platform/seams.hpp"
#include "store/logs.hpp"
#include "velmora/config.hpp"

// The backend is chosen when the program is built.
#ifdef _WIN32
#include "platform/win32/backend.hpp"
namespace backend = velmora::win32;
#else
#include "platform/gtk/backend.hpp"
#include "platform/unix/instance.hpp"
namespace backend = velmora::gtk;
#endif

namespace {

using namespace velmora;

[[noreturn]] void fatal(const std::string& error) {
  // Also into the log, once it exists: a start that failed leaves its reason there.
  log::write(log::Level::Error, log::kTarget, fmt::format("приложение не запустилось: {}", error));
  std::fprintf(stderr, "приложение не запустилось: %s\n", error.c_str());
  std::fflush(stderr);
  std::exit(1);
}

struct Facility {
  const char* name;
  std::function<void()> setup;
};

}  // namespace

int main([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
#ifndef _WIN32
  // What the launcher passed (its lock and channel, its path) leaves the
  // environment before anything could start a process with it.
  posix::take_launcher_hand_off();
#endif
#ifdef _WIN32
  std::vector<std::string> args = backend::command_line_arguments();
#else
  std::vector<std::string> args(argv, argv + argc);
#endif
  app::LaunchOptions options = app::read_launch_options(args);
  url::Url start = app::start_address(options.open_target);
#ifdef _WIN32
  // A second launch hands itself over here, before COM, the web engine's
  // loader or any window of its own; an error is reported by the facility.
  (void)backend::check_single_instance(args);
  // "--quit" with no client to hand it to: nothing to quit, nothing to start.
  if (options.quit) return 0;
  if (auto started = backend::init_process(); !started) fatal(started.error());
#else
  const std::string activation_token = gtk::activation_token();
  gtk::prepare_process();
#endif

  auto shell = backend::make_shell();
  auto webview = backend::make_webview_control(*shell);
  auto paths = backend::make_paths();
  auto clipboard = backend::make_clipboard();
  auto dialogs = backend::make_dialogs(*shell);
  std::unique_ptr<platform::Opener> opener;
  std::unique_ptr<platform::Autostart> autostart;
  auto& services = platform::services();
  services.shell = shell.get();
  services.webview = webview.get();
  services.paths = paths.get();
  services.clipboard = clipboard.get();
  services.dialogs = dialogs.get();

  // Facilities, set up in this order. A second launch hands itself over to
  // the running client in the first one and ends there.
  Status hand_over;
  const Facility facilities[] = {
      {"single-instance",
       [&] {
#ifdef _WIN32
         hand_over = backend::setup_single_instance(args);
#else
         auto fallback = paths->config_dir();
         hand_over = gtk::setup_single_instance(args, activation_token,
                                                fallback ? *fallback : std::filesystem::path());
#endif
         // A launch that only asks a running client to quit has been handed
         // over by now, or found none: it never starts a client.
         if (options.quit) std::exit(0);
       }},
      {"log",
       [&] {
         if (auto dir = paths->log_dir()) {
           // <state>/<identifier>/logs: both directories are the client's own,
           // owner-only like the files (also those of earlier versions).
           platform::tighten_private_directory(*dir, 2);
           store::FileSinkOptions options;
           options.dir = *dir;
           options.name = std::string(config::kProductName);
           options.own_dir_levels = 2;
           log::set_sink(store::make_file_sink(std::move(options)));
         }
       }},
      {"opener",
       [&] {
         opener = backend::make_opener();
         services.opener = opener.get();
       }},
      {"autostart",
       [&] {
         autostart = backend::make_autostart();
         services.autostart = autostart.get();
       }},
      {"updater",
       [&] {
         // Both live for the whole process: the update thread may use them
         // until the very end.
         services.http = backend::make_http_client().release();
#ifdef _WIN32
         services.installer = backend::make_package_installer().release();
#else
         services.installer =
             gtk::make_package_installer(config::kInstalledExecutable, gtk::running_executable(),
                                         gtk::InstallHelper::installed())
                 .release();
#endif
       }},
      {"window-state",
       [&] {
         if (auto dir = paths->config_dir()) {
           platform::tighten_private_directory(*dir);
           backend::setup_window_state(*dir);
         }
       }},
  };
  for (const auto& facility : facilities) facility.setup();
  if (!hand_over) {
    log::warn(log::kTarget,
              fmt::format("повторные запуски не будут переданы: {}", hand_over.error()));
  }
#ifndef _WIN32
  // The engine's helper processes take longer to start than the toolkit:
  // they start first.
  gtk::start_web_engine();
  if (!gtk::init_toolkit(&argc, &argv)) fatal("no display to open the window on");
#endif

  auto notifier = backend::make_notifier();
#ifndef _WIN32
  gtk::use_app_icon_for_tray();
#endif
  auto tray = backend::make_tray();
  auto jump_list = backend::make_jump_list();
  services.notifier = notifier.get();
  // A toast of an earlier run only brings the window forward.
  notifier->set_unknown_activation_handler([] { app::show_main_window(); });
  services.tray = tray.get();
  services.jump_list = jump_list.get();

  shell->set_command_handler(bridge::dispatch_command);
  shell->set_window_event_handler(app::handle_window_event);

  if (auto setup = app::run_setup(start, options.hidden, backend::transparency_off()); !setup) {
    fatal(setup.error());
  }
  int code = backend::run_main_loop();
  // The detached update thread may still be inside an attempt that reads the
  // services: end the process here instead of destroying them under it. Every
  // log record is already flushed; the window state was written by exit().
  std::fflush(nullptr);
  std::_Exit(code);
}
