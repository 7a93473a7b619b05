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
#include "platform/gtk/backend.hpp"
#include "platform/log.hpp"
#include "platform/private_files.hpp"
#include "platform/seams.hpp"
#include "store/logs.hpp"
#include "velmora/config.hpp"

namespace {

using namespace velmora;

[[noreturn]] void fatal(const std::string& error) {
  std::fprintf(stderr, "приложение не запустилось: %s\n", error.c_str());
  std::fflush(stderr);
  std::exit(1);
}

struct Facility {
  const char* name;
  std::function<void()> setup;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  app::LaunchOptions options = app::read_launch_options(args);
  url::Url start = app::start_address(options.open_target);
  const std::string activation_token = gtk::activation_token();

  if (!gtk::init_toolkit(&argc, &argv)) fatal("no display to open the window on");

  auto shell = gtk::make_shell();
  auto webview = gtk::make_webview_control(*shell);
  auto paths = gtk::make_paths();
  auto clipboard = gtk::make_clipboard();
  auto dialogs = gtk::make_dialogs(*shell);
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
         auto fallback = paths->config_dir();
         hand_over = gtk::setup_single_instance(args, activation_token,
                                                fallback ? *fallback : std::filesystem::path());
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
         opener = gtk::make_opener();
         services.opener = opener.get();
       }},
      {"autostart",
       [&] {
         autostart = gtk::make_autostart();
         services.autostart = autostart.get();
       }},
      {"updater",
       [&] {
         // Both live for the whole process: the update thread may use them
         // until the very end.
         services.http = gtk::make_http_client().release();
         services.installer =
             gtk::make_package_installer(config::kInstalledExecutable, gtk::running_executable())
                 .release();
       }},
      {"window-state",
       [&] {
         if (auto dir = paths->config_dir()) {
           platform::tighten_private_directory(*dir);
           gtk::setup_window_state(*dir);
         }
       }},
  };
  for (const auto& facility : facilities) facility.setup();
  if (!hand_over) {
    log::warn(log::kTarget,
              fmt::format("повторные запуски не будут переданы: {}", hand_over.error()));
  }

  auto notifier = gtk::make_notifier();
  gtk::use_app_icon_for_tray();
  auto tray = gtk::make_tray();
  auto jump_list = gtk::make_jump_list();
  services.notifier = notifier.get();
  services.tray = tray.get();
  services.jump_list = jump_list.get();

  shell->set_command_handler(bridge::dispatch_command);
  shell->set_window_event_handler(app::handle_window_event);

  if (auto setup = app::run_setup(start, options.hidden, gtk::transparency_off()); !setup) {
    fatal(setup.error());
  }
  int code = gtk::run_main_loop();
  // The detached update thread may still be inside an attempt that reads the
  // services: end the process here instead of destroying them under it. Every
  // log record is already flushed; the window state was written by exit().
  std::fflush(nullptr);
  std::_Exit(code);
}
