// Showing notifications and reacting to their activation.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "bridge/commands.hpp"
#include "platform/seams.hpp"

namespace velmora::notify {

struct ToastAction {
  enum class Kind { Open, Read, Reply };
  Kind kind = Kind::Open;
  std::string text;  // Reply only: the trimmed, non-empty text
};

ToastAction parse_toast_activation(const platform::ToastActivation& activation);

// Shows the toast; `done` receives the platform's answer later (a failure
// when there is no notification service at all).
void show_toast(const platform::Toast& toast, std::function<void(const ToastAction&)> handler,
                std::function<void(Status)> done);
void show_notice(const std::string& title, const std::optional<std::string>& body);

// Effect of the host command notify.
void notify(const bridge::NotifyRequest& request);
// Effect of the host command set_unread (badge first, then the sign-out check).
void set_unread(std::uint32_t count);
void clear_notifications_on_sign_out(std::uint32_t count);

}  // namespace velmora::notify
