// Placeholder definitions; the real implementation replaces this file.
#include "bridge/commands.hpp"

namespace velmora::bridge {
bool command_allowed(const std::string&, const std::string&) { return false; }
platform::CommandReply dispatch_command(const std::string&, const std::string&,
                                        const std::string& command, const std::string&) {
  return "Command " + command + " not allowed by ACL";
}
}  // namespace velmora::bridge
