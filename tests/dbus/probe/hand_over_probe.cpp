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
// non-zero code (the check does that).
#include <cstdio>
#include <string>
#include <vector>

#include "platform/gtk/backend.hpp"
#include "platform/unix/instance.hpp"

int main(int argc, char** argv) {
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
