// Placeholder definitions; the real implementation replaces this file.
#include "platform/gtk/backend.hpp"

namespace velmora::gtk {
std::unique_ptr<platform::Notifier> make_notifier() { return nullptr; }
}  // namespace velmora::gtk
