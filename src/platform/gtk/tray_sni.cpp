// Placeholder definitions; the real implementation replaces this file.
#include "platform/gtk/backend.hpp"

namespace velmora::gtk {
std::unique_ptr<platform::Tray> make_tray() { return nullptr; }
}  // namespace velmora::gtk
