// Single instance on Linux and other POSIX systems, without any toolkit: an
// exclusive lock (flock) on <identifier>-sim marks the running client, and a
// Unix-domain stream socket <identifier>-siw beside it is the channel through
// which a later launch hands its launch over. Both live in $XDG_RUNTIME_DIR,
// or in the configuration directory when there is none. The system drops the
// lock with the process, so a client that crashed never blocks the next
// start; its socket file is replaced.
//
// The launcher (`velmora`) runs the check and, as the first instance, execs
// the client with the lock and the listening socket still open; the client
// adopts them (take_launcher_hand_off, adopt_inherited) instead of checking
// again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace velmora::posix {

struct InstancePaths {
  std::filesystem::path lock;
  std::filesystem::path channel;
};

// The lock's and the channel's paths: in $XDG_RUNTIME_DIR, else in
// `fallback_dir` (created owner-only when missing).
Result<InstancePaths> instance_paths(const std::filesystem::path& fallback_dir);

// The configuration directory of the client as the toolkit names it
// ($XDG_CONFIG_HOME, else ~/.config, then the identifier); empty when no home
// is known.
std::filesystem::path config_dir();

// What the start-up check of a launch ended in.
struct InstanceOutcome {
  enum class Kind {
    First,       // this process holds the lock and listens on the channel
    HandedOver,  // the running client took the launch: end with status 0
    Failed,      // end with status 1 after printing `message`
    Alongside,   // nobody answers: start as a client of its own, without the lock
  };
  Kind kind = Kind::Alongside;
  int lock_fd = -1;     // First: held for the life of the process (close-on-exec)
  int listen_fd = -1;   // First: non-blocking, close-on-exec
  std::string message;  // Failed: the line for standard error
};

// The check: takes the lock and opens the channel, or hands the launch
// (`args`, the program path first, and the desktop's activation `token`) to
// the client that holds it. An error means neither could be done (no
// directory, no lock file): the caller starts without a single instance.
Result<InstanceOutcome> check_instance(const std::vector<std::string>& args,
                                       const std::string& token,
                                       const std::filesystem::path& fallback_dir);

// The desktop's activation token of this launch (XDG_ACTIVATION_TOKEN, else
// DESKTOP_STARTUP_ID) when it is well-formed, else empty.
std::string activation_token();

// The working directory as the hand-over payload carries it: empty when it
// cannot be read or is not UTF-8.
std::string working_directory();

// ------------------------------------------------- launcher and client ---

// Environment variables by which the launcher passes the first instance's
// lock and channel, and its own path, to the client it execs.
inline constexpr const char* kInstanceFdsVariable = "VELMORA_INSTANCE_FDS";
inline constexpr const char* kLauncherVariable = "VELMORA_LAUNCHER";

// For the launcher, just before it execs the client: names this launcher in
// the environment, and what its check found: the first instance's lock and
// channel (kept open across exec), or that a client of its own is to start
// beside the running one (Alongside). Without `outcome` the client checks for
// itself. False when the descriptors cannot be kept open.
bool pass_to_client(const std::filesystem::path& launcher, const InstanceOutcome* outcome);

// For the client, first thing in main (before any thread or child process):
// reads what the launcher passed and removes it from the environment.
void take_launcher_hand_off();

// What the launcher's check found. First: the lock and channel it passed,
// when they really are the lock held on `paths.lock` and a socket listening
// on `paths.channel` (the lock alone, listen_fd -1, when the channel is not:
// the caller opens it again), both made close-on-exec. Alongside: start
// without the lock. Nothing when the launcher passed nothing usable: the
// caller runs the check itself.
std::optional<InstanceOutcome> adopt_inherited(const InstancePaths& paths);

// Listens on the channel (replacing a socket file left by an earlier client;
// only the lock holder calls this): a non-blocking, close-on-exec socket.
Result<int> open_channel(const std::filesystem::path& channel);

// The program users start: the launcher that passed its path, else this
// process's executable (a client started directly). A program replaced while
// running reads as "<path> (deleted)"; the path is given without it.
Result<std::filesystem::path> launcher_executable();

// Whether `fd`'s peer runs as this user.
bool same_user(int fd);

}  // namespace velmora::posix
