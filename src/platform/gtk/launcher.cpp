// Placeholder definitions; the real implementation replaces this file.
#include "platform/gtk/backend.hpp"

namespace velmora::gtk {
void publish_launcher_count(std::uint32_t) {}
}  // namespace velmora::gtk
