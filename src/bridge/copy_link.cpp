// Placeholder definitions; the real implementation replaces this file.
#include "bridge/copy_link.hpp"

namespace velmora::bridge {
void copy_page_link() {}
}  // namespace velmora::bridge
