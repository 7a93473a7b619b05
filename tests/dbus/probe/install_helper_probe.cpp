// The install helper's work with a release key and a system root of the
// test's own (the shipped helper has both built in):
//
//   velmora_install_helper_probe KEY_B64 WORK_PARENT SYSTEM_ROOT PACKAGE SIGNATURE [pause]
//
// Prints the helper's line and exits with its code. With "pause" it prints
// "copied" once it has its copies and goes on after a line on its input.
#include <cstdio>
#include <string>

#include "platform/gtk/tools/update_helper.hpp"

int main(int argc, char** argv) {
  if (argc != 6 && !(argc == 7 && std::string(argv[6]) == "pause")) {
    std::fprintf(stderr, "usage: %s KEY_B64 WORK_PARENT SYSTEM_ROOT PACKAGE SIGNATURE\n", argv[0]);
    return 2;
  }
  velmora::helper::Config config;
  config.public_key = argv[1];
  config.package_name = "velmora";
  config.work_parent = argv[2];
  config.system_root = argv[3];
  if (argc == 7) {
    config.after_copy = [] {
      std::printf("copied\n");
      std::fflush(stdout);
      char line[16];
      if (std::fgets(line, sizeof line, stdin) == nullptr) return;
    };
  }
  char* args[] = {argv[0], argv[4], argv[5], nullptr};
  return velmora::helper::helper_main(config, 3, args);
}
