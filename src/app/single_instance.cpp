#include "app/single_instance.hpp"

#include "app/launch.hpp"
#include "app/lifecycle.hpp"
#include "bridge/copy_link.hpp"
#include "bridge/page.hpp"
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

void handle_forwarded_launch(const std::vector<std::string>& args,
                             const std::string& /*working_directory*/) {
  const LaunchOptions options = read_launch_options(args);
  if (options.copy_link) {
    bridge::copy_page_link();
    return;
  }
  if (!options.open_target) {
    show_main_window();
    return;
  }
  const url::Url address = start_address(options.open_target);
  bridge::open_in_page(address, std::nullopt, address);
}

void receive_hand_over(std::uint32_t tag, std::string_view data) {
  if (tag != kHandOverTag) return;
  const ForwardedLaunch launch = read_launch_payload(data);
  handle_forwarded_launch(launch.args, launch.working_directory);
}

}  // namespace velmora::app
