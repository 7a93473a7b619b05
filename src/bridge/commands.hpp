// Host commands the portal page calls through the IPC bridge.
#pragma once

#include <optional>
#include <string>

#include "platform/seams.hpp"

namespace velmora::bridge {

struct NotifyRequest {
  std::string title;
  std::optional<std::string> body, link, kind, id, room_id, thread_root_id, href;
};

// Whether a window label and page address may call host commands at all.
bool command_allowed(const std::string& window_label, const std::string& page_address);

// Access check, argument extraction and dispatch of one call. Returns the
// rejection text, or nothing when the handler ran (the promise resolves null).
platform::CommandReply dispatch_command(const std::string& window_label,
                                        const std::string& page_address, const std::string& command,
                                        const std::string& args_json);

}  // namespace velmora::bridge
