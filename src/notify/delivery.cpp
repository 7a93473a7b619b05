// Placeholder definitions; the real implementation replaces this file.
#include "notify/delivery.hpp"

namespace velmora::notify {
ToastAction parse_toast_activation(const platform::ToastActivation&) { return {}; }
Status show_toast(const platform::Toast&, std::function<void(const ToastAction&)>) {
  return fail("notifications are not available");
}
void show_notice(const std::string&, const std::optional<std::string>&) {}
void notify(const bridge::NotifyRequest&) {}
void set_unread(std::uint32_t) {}
void clear_notifications_on_sign_out(std::uint32_t) {}
}  // namespace velmora::notify
