// The single-instance start-up check of the GTK backend in a process of its
// own, for the hand-over test: the lock and the channel live in
// $XDG_RUNTIME_DIR, which the test gives.
//
//   velmora_hand_over_probe ARG...
//
// Hands the launch (this program and ARG...) to a running client and exits 0,
// or prints "first instance" once this process holds the lock and listens on
// the channel, and exits 0. Like the client, it first takes what a launcher
// passed in its environment (a lock and a channel already held). A launch the
// running client did not take ends the process with a line on stderr and a
// non-zero code (the check does that). Before it ends it prints "kept FD" for
// each descriptor the launcher's variable named that is still open.
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/gtk/backend.hpp"
#include "platform/unix/instance.hpp"

namespace {

// The descriptors "A,B" names (numbers only).
std::vector<int> named_fds(const char* text) {
  std::vector<int> fds;
  if (text == nullptr) return fds;
  std::string rest(text);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string one = rest.substr(0, comma);
    if (!one.empty() && one.find_first_not_of("0123456789") == std::string::npos) {
      fds.push_back(std::atoi(one.c_str()));
    }
    if (comma == std::string::npos) break;
    rest.erase(0, comma + 1);
  }
  return fds;
}

std::vector<int> named;

void report_kept() {
  for (int fd : named) {
    if (fd > 2 && ::fcntl(fd, F_GETFD) >= 0) std::printf("kept %d\n", fd);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  named = named_fds(std::getenv("VELMORA_INSTANCE_FDS"));
  std::atexit(report_kept);
  velmora::posix::take_launcher_hand_off();
  std::vector<std::string> args(argv, argv + argc);
  auto status = velmora::gtk::setup_single_instance(args, "", {});
  if (!status) {
    std::printf("no single instance: %s\n", status.error().c_str());
    return 2;
  }
  std::printf("first instance\n");
  return 0;
}
