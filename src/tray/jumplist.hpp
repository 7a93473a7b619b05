// Jump-list tasks of the taskbar entry.
#pragma once

namespace velmora::tray {

// Queues a rebuild on the main thread; it reads the locale when it runs.
void queue_jump_list_rebuild();

}  // namespace velmora::tray
