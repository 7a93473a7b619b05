#include "app/single_instance.hpp"

#include "app/launch.hpp"
#include "app/lifecycle.hpp"
#include "bridge/copy_link.hpp"
#include "bridge/page.hpp"

namespace velmora::app {

void handle_forwarded_launch(const std::vector<std::string>& args,
                             const std::string& /*working_directory*/) {
  const LaunchOptions options = read_launch_options(args);
  if (options.quit) {
    quit_on_request();
    return;
  }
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
