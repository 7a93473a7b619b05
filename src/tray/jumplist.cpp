#include "tray/jumplist.hpp"

#include <fmt/format.h>

#include <string>

#include "platform/log.hpp"
#include "platform/seams.hpp"
#include "velmora/config.hpp"

namespace velmora::tray {

std::vector<platform::JumpTask> jump_tasks(Locale locale) {
  const auto task = [locale](UiText title, std::string argument) {
    return platform::JumpTask{std::string(ui_text(locale, title)), std::move(argument)};
  };
  return {
      task(UiText::JumpNewTask, "--open=/tasks/new"), task(UiText::JumpChat, "--open=/chat"),
      task(UiText::JumpCalendar, "--open=/calendar"), task(UiText::JumpSearch, "--open=/search"),
      task(UiText::CopyLink, "--copy-link"),
  };
}

void queue_jump_list_rebuild() {
  platform::Shell* shell = platform::services().shell;
  if (!shell) return;
  // The job reads the seams and the locale when it runs.
  (void)shell->post([] {
    platform::JumpList* jump_list = platform::services().jump_list;
    if (!jump_list) return;
    auto status =
        jump_list->rebuild(std::string(config::kIdentifier), jump_tasks(current_locale()));
    if (!status) {
      log::warn(log::kTarget, fmt::format("меню значка не обновилось: {}", status.error()));
    }
  });
}

}  // namespace velmora::tray
