// Placeholder definitions; the real implementation replaces this file.
#include "notify/toast.hpp"

namespace velmora::notify {
std::string escape_toast_text(std::string_view text) { return std::string(text); }
std::string build_toast_xml(std::string_view, const std::optional<std::string>&, ToastActions,
                            const tray::UiTable&) {
  return {};
}
}  // namespace velmora::notify
