// Jump-list tasks of the taskbar entry.
#pragma once

#include <vector>

#include "platform/seams.hpp"
#include "tray/strings.hpp"

namespace velmora::tray {

// The five tasks in their order, titled in the locale.
std::vector<platform::JumpTask> jump_tasks(Locale locale);

// Queues a rebuild on the main thread; it reads the locale when it runs.
void queue_jump_list_rebuild();

}  // namespace velmora::tray
