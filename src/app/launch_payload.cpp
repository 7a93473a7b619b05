// The hand-over payload, apart from its handling: the launcher builds it
// without the rest of the client.
#include "app/single_instance.hpp"
#include "platform/text.hpp"

namespace velmora::app {

std::string launch_payload(std::string_view working_directory,
                           const std::vector<std::string>& args) {
  std::string payload(working_directory);
  for (const auto& arg : args) {
    payload += '|';
    payload += arg;
  }
  payload += '\0';
  return payload;
}

ForwardedLaunch read_launch_payload(std::string_view data) {
  data = data.substr(0, data.find('\0'));
  const std::string text = text::decode_lossy(data);
  ForwardedLaunch launch;
  std::string_view rest = text;
  const auto first = rest.find('|');
  launch.working_directory = std::string(rest.substr(0, first));
  if (first == std::string_view::npos) return launch;
  rest.remove_prefix(first + 1);
  while (true) {
    const auto bar = rest.find('|');
    launch.args.emplace_back(rest.substr(0, bar));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  return launch;
}

}  // namespace velmora::app
