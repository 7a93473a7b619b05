// The install helper's work with a release key and a system root of the
// test's own (the shipped helper has both built in):
//
//   velmora_install_helper_probe KEY_B64 WORK_PARENT SYSTEM_ROOT PACKAGE SIGNATURE [pause|checked]
//
// Prints the helper's line and exits with its code. With "pause" it prints
// "copied" once it has its copies, with "checked" it prints "checked" once
// the package passed every check and is about to be installed; either goes on
// after a line on its input. The environment may set the lock's wait
// (VELMORA_HELPER_LOCK_WAIT_MS), the free space kept (VELMORA_HELPER_SPACE_MARGIN,
// bytes), and the service runner with the folder that says systemd runs
// (VELMORA_HELPER_SERVICE_RUNNER, VELMORA_HELPER_SYSTEMD_MARKER).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/gtk/tools/update_helper.hpp"

namespace {

void wait_for_go(const char* said) {
  std::printf("%s\n", said);
  std::fflush(stdout);
  char line[16];
  if (std::fgets(line, sizeof line, stdin) == nullptr) return;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string pause = argc == 7 ? argv[6] : "";
  if (argc != 6 && !(argc == 7 && (pause == "pause" || pause == "checked"))) {
    std::fprintf(stderr,
                 "usage: %s KEY_B64 WORK_PARENT SYSTEM_ROOT PACKAGE SIGNATURE [pause|checked]\n",
                 argv[0]);
    return 2;
  }
  velmora::helper::Config config;
  config.public_key = argv[1];
  config.package_name = "velmora";
  config.work_parent = argv[2];
  config.system_root = argv[3];
  if (const char* wait = std::getenv("VELMORA_HELPER_LOCK_WAIT_MS")) {
    config.lock_wait = std::chrono::milliseconds(std::strtoll(wait, nullptr, 10));
  }
  if (const char* margin = std::getenv("VELMORA_HELPER_SPACE_MARGIN")) {
    config.space_margin = std::strtoull(margin, nullptr, 10);
  }
  if (const char* runner = std::getenv("VELMORA_HELPER_SERVICE_RUNNER")) {
    config.service_runner = runner;
  }
  if (const char* marker = std::getenv("VELMORA_HELPER_SYSTEMD_MARKER")) {
    config.systemd_marker = marker;
  }
  if (pause == "pause") config.after_copy = [] { wait_for_go("copied"); };
  if (pause == "checked") config.after_check = [] { wait_for_go("checked"); };
  char* args[] = {argv[0], argv[4], argv[5], nullptr};
  return velmora::helper::helper_main(config, 3, args);
}
