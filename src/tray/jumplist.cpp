#include "tray/jumplist.hpp"

#include <fmt/format.h>

#include <string>

#include "platform/log.hpp"
#include "platform/seams.hpp"
#include "velmora/config.hpp"

namespace velmora::tray {

void queue_jump_list_rebuild() {
  platform::Shell* shell = platform::services().shell;
  if (!shell) return;
  // The job reads the seams (and, through the backend, the locale) when it runs.
  (void)shell->post([] {
    platform::JumpList* jump_list = platform::services().jump_list;
    if (!jump_list) return;
    auto status = jump_list->rebuild(std::string(config::kIdentifier));
    if (!status) {
      log::warn(log::kTarget, fmt::format("меню значка не обновилось: {}", status.error()));
    }
  });
}

}  // namespace velmora::tray
