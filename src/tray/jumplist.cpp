// Placeholder definitions; the real implementation replaces this file.
#include "tray/jumplist.hpp"

namespace velmora::tray {
void queue_jump_list_rebuild() {}
}  // namespace velmora::tray
