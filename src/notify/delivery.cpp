#include "notify/delivery.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "app/launch.hpp"
#include "app/lifecycle.hpp"
#include "bridge/page.hpp"
#include "notify/badge.hpp"
#include "notify/toast.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "store/prefs.hpp"
#include "tray/strings.hpp"

namespace velmora::notify {
namespace {

using Handler = std::function<void(const ToastAction&)>;

const tray::UiTable& current_table() { return tray::ui_table(tray::current_locale()); }

void warn_not_shown(Status status) {
  if (!status) log::warn(log::kTarget, fmt::format("уведомление не показано: {}", status.error()));
}

// Every action of a plain toast opens its target.
Handler plain_handler(url::Url target) {
  return [target = std::move(target)](const ToastAction&) {
    bridge::open_in_page(target, std::nullopt, target);
  };
}

struct BellData {
  url::Url target;
  std::string id;
  std::optional<url::Url> href;
};

Handler bell_handler(BellData data) {
  auto shared = std::make_shared<const BellData>(std::move(data));
  return [shared](const ToastAction& action) {
    const BellData& d = *shared;
    if (action.kind == ToastAction::Kind::Read) {
      if (!bridge::run_page_script(bridge::mark_read_script(d.id, d.target))) {
        bridge::open_in_page(std::nullopt, std::nullopt, d.target);
      }
      return;
    }
    bridge::open_in_page(d.href, d.id, d.target);
  };
}

struct ChatData {
  url::Url target;
  std::string room_id;
  std::optional<std::string> thread_root_id;
};

void send_reply(const ChatData& d, const std::string& text) {
  // The reply-failed text is the one of the language in effect now, not when shown.
  const std::string_view failed_text = tray::ui_text(tray::UiText::ReplyFailed);
  const std::string script =
      bridge::reply_script(d.room_id, text, d.thread_root_id, failed_text, d.target);
  if (bridge::run_page_script(script)) return;
  bridge::open_in_page(d.target, std::nullopt, d.target);
  show_toast(make_toast(failed_text, std::nullopt, ToastActions::None, current_table()),
             plain_handler(d.target), warn_not_shown);
}

Handler chat_handler(ChatData data) {
  auto shared = std::make_shared<const ChatData>(std::move(data));
  return [shared](const ToastAction& action) {
    const ChatData& d = *shared;
    if (action.kind == ToastAction::Kind::Reply) {
      send_reply(d, action.text);
      return;
    }
    bridge::open_in_page(d.target, std::nullopt, d.target);
  };
}

// Whether the user is looking at the portal; a failed query counts as no.
bool window_in_front(platform::Shell& shell) {
  if (!shell.is_visible().value_or(false)) return false;
  if (!shell.is_focused().value_or(false)) return false;
  return !shell.is_minimised().value_or(false);
}

}  // namespace

ToastAction parse_toast_activation(const platform::ToastActivation& activation) {
  if (!activation.readable) return {};
  if (activation.arguments == "reply") {
    if (!activation.reply) return {};
    const std::string_view trimmed = text::trim(*activation.reply);
    if (trimmed.empty()) return {};
    return {ToastAction::Kind::Reply, std::string(trimmed)};
  }
  if (activation.arguments == "read") return {ToastAction::Kind::Read, {}};
  return {};
}

void show_toast(const platform::Toast& toast, std::function<void(const ToastAction&)> handler,
                std::function<void(Status)> done) {
  platform::Notifier* notifier = platform::services().notifier;
  if (!notifier) {
    if (done) done(fail("notifications are not available"));
    return;
  }
  notifier->show(
      toast,
      [handler = std::move(handler)](const platform::ToastActivation& activation) {
        if (handler) handler(parse_toast_activation(activation));
      },
      std::move(done));
}

void show_notice(const std::string& title, const std::optional<std::string>& body) {
  show_toast(
      make_toast(title, body, ToastActions::None, current_table()),
      [](const ToastAction&) { app::show_main_window(); }, warn_not_shown);
}

void notify(const bridge::NotifyRequest& request) {
  platform::Shell* shell = platform::services().shell;
  if (!shell || !shell->has_main_window()) return;
  if (window_in_front(*shell)) return;

  url::Url target = app::start_address(request.link);
  const tray::UiTable& texts = current_table();

  platform::Toast toast;
  Handler handler;
  if (request.kind == "bell" && request.id) {
    toast = make_toast(request.title, std::nullopt, ToastActions::ReadAndOpen, texts);
    handler = bell_handler({std::move(target), *request.id, app::resolve_target(request.href)});
  } else if (request.kind == "chat" && request.room_id) {
    toast = make_toast(request.title, request.body, ToastActions::ReplyAndOpen, texts);
    handler = chat_handler({std::move(target), *request.room_id, request.thread_root_id});
  } else {
    toast = make_toast(request.title, std::nullopt, ToastActions::None, texts);
    handler = plain_handler(std::move(target));
  }

  show_toast(toast, std::move(handler), warn_not_shown);
}

void set_unread(std::uint32_t count) {
  unread_count.store(count);
  refresh_badge();
  clear_notifications_on_sign_out(count);
}

void clear_notifications_on_sign_out(std::uint32_t count) {
  if (count != 0) return;
  const auto address = bridge::current_page_address();
  if (!app::is_portal_address(address) || address->has_explicit_port() ||
      address->path() != "/login") {
    return;
  }
  auto report = [](Status status) {
    if (status) {
      log::info(log::kTarget, "выход из портала — уведомления убраны");
    } else {
      log::warn(log::kTarget,
                fmt::format("уведомления после выхода не убраны: {}", status.error()));
    }
  };
  platform::Notifier* notifier = platform::services().notifier;
  if (!notifier) return report(fail("notifications are not available"));
  notifier->clear_all(report);
}

}  // namespace velmora::notify
