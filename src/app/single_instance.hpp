// Single instance: the launch a second process hands to the running client,
// and what the running client does with it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::app {

// Suffixes appended to the application identifier for the objects of the
// hand-over: the lock that marks a running client and the channel a second
// launch talks to.
inline constexpr std::string_view kInstanceLockSuffix = "-sim";
inline constexpr std::string_view kHandOverChannelSuffix = "-siw";
// Tag of a hand-over message; a message with any other tag is ignored.
inline constexpr std::uint32_t kHandOverTag = 1542;

struct ForwardedLaunch {
  std::string working_directory;
  std::vector<std::string> args;  // program path first
};

// The hand-over payload: the working directory, then "|" and each argument,
// then one NUL byte. Nothing is escaped: a "|" inside an element splits it on
// the receiving side.
std::string launch_payload(std::string_view working_directory,
                           const std::vector<std::string>& args);

// Reads a payload as NUL-terminated text (a missing NUL ends it at the end of
// the data), replaces ill-formed UTF-8 with U+FFFD and splits it at every "|":
// the first piece is the working directory, the others the arguments.
ForwardedLaunch read_launch_payload(std::string_view data);

// A launch with "--quit" only asks a running client to quit: after handing
// itself over it waits this long for that client to end, and it ends with 0
// whether a client ran or not, never starting one of its own.
inline constexpr auto kQuitWait = std::chrono::seconds(10);
inline constexpr std::string_view kQuitArgument = "--quit";

// Whether some element is exactly kQuitArgument (header-only: the launcher
// links nothing of the client).
inline bool asks_to_quit(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), kQuitArgument) != args.end();
}

// Acts on a launch forwarded by a second process (main thread): quits
// ("--quit", before anything else), copies the page link, opens the requested
// portal address, or brings the window forward.
void handle_forwarded_launch(const std::vector<std::string>& args,
                             const std::string& working_directory);

// One hand-over message as the running client receives it: a message tagged
// kHandOverTag is read and handled; any other tag is ignored. Never fails.
void receive_hand_over(std::uint32_t tag, std::string_view data);

}  // namespace velmora::app
