// Notifications through org.freedesktop.Notifications on the session bus.
//
// Each shown notification keeps its activation callback under the id the
// server returned, until the server reports it closed. Every call to the
// server is asynchronous: show() and clear_all() return at once, and the
// server's answers (or a timeout after kCallTimeoutMs) arrive on the main
// context, like its signals, so callbacks run on the main thread and a slow
// or hung server never stalls the window. The server's capabilities are
// asked once per server instance; shows that wait for them keep their order.
#include <gio/gio.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/gtk/backend.hpp"
#include "platform/gtk/session_bus.hpp"
#include "platform/gtk/session_services.hpp"
#include "velmora/config.hpp"

namespace velmora::gtk {

namespace {

constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kServerName = "org.freedesktop.Notifications";
constexpr const char* kServerPath = "/org/freedesktop/Notifications";
constexpr const char* kServerInterface = "org.freedesktop.Notifications";
// Long enough for the bus to start an activatable server.
constexpr int kCallTimeoutMs = 10000;

// Action keys the server reports back.
constexpr const char* kDefaultAction = "default";
constexpr const char* kInlineReplyAction = "inline-reply";

using ActivationCallback = std::function<void(const platform::ToastActivation&)>;

struct ActionSpec {
  std::string key;
  std::string label;
};

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

class DbusNotifier final : public platform::Notifier {
 public:
  DbusNotifier() = default;
  DbusNotifier(const DbusNotifier&) = delete;
  DbusNotifier& operator=(const DbusNotifier&) = delete;

  ~DbusNotifier() override {
    // Answers still on their way find the call cancelled and touch nothing.
    if (cancellable_ != nullptr) {
      g_cancellable_cancel(cancellable_);
      g_object_unref(cancellable_);
    }
    if (bus_ != nullptr) {
      for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, id);
    }
  }

  void show(const platform::Toast& toast, ActivationCallback on_activated, Done done) override {
    if (Status connected = connect(); !connected) return finish(done, connected);
    with_capabilities([this, toast, on_activated = std::move(on_activated),
                       done = std::move(done)](const Result<Capabilities>& caps) mutable {
      if (!caps) return finish(done, fail(caps.error()));
      send_notify(toast, *caps, std::move(on_activated), std::move(done));
    });
  }

  void clear_all(Done done) override {
    if (Status connected = connect(); !connected) return finish(done, connected);
    std::vector<guint32> ids;
    for (const Shown& shown : shown_) ids.push_back(shown.id);
    if (ids.empty()) return finish(done, Status::success());

    struct Closing {
      std::size_t remaining;
      std::optional<std::string> first_error;
      Done done;
    };
    auto closing = std::make_shared<Closing>(Closing{ids.size(), std::nullopt, std::move(done)});
    for (guint32 id : ids) {
      call("CloseNotification", g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
           [this, id, closing](GVariant* reply, const std::string& error) {
             if (reply != nullptr) {
               forget(id);
             } else if (!closing->first_error) {
               closing->first_error = error;
             }
             if (--closing->remaining != 0) return;
             finish(closing->done,
                    closing->first_error ? Status(fail(*closing->first_error)) : Status::success());
           });
    }
  }

  std::vector<std::uint32_t> open_ids() const {
    std::vector<std::uint32_t> ids;
    for (const Shown& shown : shown_) ids.push_back(shown.id);
    return ids;
  }

 private:
  using Capabilities = std::vector<std::string>;
  // The server's reply (null on failure, then `error` says why).
  using Reply = std::function<void(GVariant* reply, const std::string& error)>;

  struct Shown {
    guint32 id = 0;
    ActivationCallback on_activated;
  };

  static void finish(const Done& done, Status status) {
    if (done) done(std::move(status));
  }

  Status connect() {
    if (bus_ != nullptr) return Status::success();
    Result<GDBusConnection*> bus = session_bus();
    if (!bus) return fail(bus.error());
    bus_ = *bus;
    cancellable_ = g_cancellable_new();
    // Any peer can send these signals to this connection: on_server_signal
    // accepts them only from the current owner of the server's name.
    for (const char* signal : {"ActionInvoked", "NotificationReplied", "NotificationClosed"}) {
      subscriptions_.push_back(g_dbus_connection_signal_subscribe(
          bus_, nullptr, kServerInterface, signal, kServerPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          &DbusNotifier::on_server_signal, this, nullptr));
    }
    // A server that goes away takes its notifications with it; a new one may
    // offer other capabilities.
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        bus_, kBusName, kBusName, "NameOwnerChanged", "/org/freedesktop/DBus", kServerName,
        G_DBUS_SIGNAL_FLAGS_NONE, &DbusNotifier::on_owner_changed, this, nullptr));
    // The owner now; the bus sends later changes after this answer.
    g_dbus_connection_call(
        bus_, kBusName, "/org/freedesktop/DBus", kBusName, "GetNameOwner",
        g_variant_new("(s)", kServerName), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1,
        cancellable_,
        [](GObject* source, GAsyncResult* result, gpointer self_ptr) {
          ErrorHolder error;
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
          if (reply == nullptr) return;  // no owner yet, or the notifier is gone
          const gchar* owner = nullptr;
          g_variant_get(reply, "(&s)", &owner);
          static_cast<DbusNotifier*>(self_ptr)->owner_ = owner;
          g_variant_unref(reply);
        },
        this);
    return Status::success();
  }

  // An asynchronous call of the server; `on_reply` runs on the main context,
  // never after the notifier is gone.
  void call(const char* method, GVariant* parameters, const GVariantType* reply_type,
            GDBusCallFlags flags, Reply on_reply) {
    auto* pending = new Reply(std::move(on_reply));
    g_dbus_connection_call(bus_, kServerName, kServerPath, kServerInterface, method, parameters,
                           reply_type, flags, kCallTimeoutMs, cancellable_,
                           &DbusNotifier::on_call_done, pending);
  }

  static void on_call_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Reply> on_reply(static_cast<Reply*>(data));
    ErrorHolder error;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
    if (reply == nullptr && g_error_matches(error.error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      return;  // the notifier is gone
    }
    (*on_reply)(reply, reply == nullptr ? error.text() : std::string());
    if (reply != nullptr) g_variant_unref(reply);
  }

  void with_capabilities(std::function<void(const Result<Capabilities>&)> next) {
    if (capabilities_) return next(*capabilities_);
    waiting_for_capabilities_.push_back(std::move(next));
    if (waiting_for_capabilities_.size() > 1) return;  // already asked
    const unsigned generation = server_generation_;
    call("GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
         [this, generation](GVariant* reply, const std::string& error) {
           Result<Capabilities> caps = fail(error);
           if (reply != nullptr) {
             Capabilities list;
             GVariantIter* iter = nullptr;
             g_variant_get(reply, "(as)", &iter);
             const gchar* cap = nullptr;
             while (g_variant_iter_next(iter, "&s", &cap)) list.emplace_back(cap);
             g_variant_iter_free(iter);
             // The answer of a server that has been replaced is not kept.
             if (generation == server_generation_) capabilities_ = list;
             caps = list;
           }
           auto waiting = std::move(waiting_for_capabilities_);
           waiting_for_capabilities_.clear();
           for (auto& continuation : waiting) continuation(caps);
         });
  }

  void send_notify(const platform::Toast& toast, const Capabilities& caps,
                   ActivationCallback on_activated, Done done) {
    const bool inline_reply = has(caps, "inline-reply");

    std::vector<ActionSpec> actions;
    // A click on the notification itself opens, like the toast's launch argument.
    actions.push_back({kDefaultAction, toast.buttons.open});
    switch (toast.actions) {
      case platform::ToastActions::ReadAndOpen:
        actions.push_back({"read", toast.buttons.mark_read});
        actions.push_back({"open", toast.buttons.open});
        break;
      case platform::ToastActions::ReplyAndOpen:
        // Without inline replies the reply box cannot exist: Open only.
        if (inline_reply) actions.push_back({kInlineReplyAction, toast.buttons.send});
        actions.push_back({"open", toast.buttons.open});
        break;
      case platform::ToastActions::None:
      default:
        break;
    }

    GVariantBuilder action_list;
    g_variant_builder_init(&action_list, G_VARIANT_TYPE("as"));
    for (const ActionSpec& action : actions) {
      g_variant_builder_add(&action_list, "s", action.key.c_str());
      g_variant_builder_add(&action_list, "s", action.label.c_str());
    }

    const std::string identifier(config::kIdentifier);
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                          g_variant_new_string(identifier.c_str()));
    if (toast.actions == platform::ToastActions::ReplyAndOpen && inline_reply) {
      g_variant_builder_add(&hints, "{sv}", "x-kde-reply-placeholder-text",
                            g_variant_new_string(toast.buttons.reply_placeholder.c_str()));
      g_variant_builder_add(&hints, "{sv}", "x-kde-reply-submit-button-text",
                            g_variant_new_string(toast.buttons.send.c_str()));
    }

    // Servers with body markup read the body as markup; ours is plain text.
    std::string body = toast.body.value_or("");
    if (has(caps, "body-markup")) {
      gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
      body = escaped;
      g_free(escaped);
    }

    call("Notify",
         g_variant_new("(susssasa{sv}i)", identifier.c_str(), 0u, identifier.c_str(),
                       toast.title.c_str(), body.c_str(), &action_list, &hints, -1),
         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
         [this, on_activated = std::move(on_activated), done = std::move(done)](
             GVariant* reply, const std::string& error) mutable {
           if (reply == nullptr) return finish(done, fail(error));
           guint32 id = 0;
           g_variant_get(reply, "(u)", &id);
           if (id != 0) {
             forget(id);
             shown_.push_back({id, std::move(on_activated)});
           }
           finish(done, Status::success());
         });
  }

  void forget(guint32 id) {
    std::erase_if(shown_, [id](const Shown& shown) { return shown.id == id; });
  }

  void activate(guint32 id, platform::ToastActivation activation) {
    auto it = std::find_if(shown_.begin(), shown_.end(),
                           [id](const Shown& shown) { return shown.id == id; });
    if (it == shown_.end() || !it->on_activated) return;
    // The callback may show or clear notifications: call a copy.
    ActivationCallback callback = it->on_activated;
    callback(activation);
  }

  static void on_server_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                               const gchar* signal, GVariant* parameters, gpointer self_ptr) {
    auto* self = static_cast<DbusNotifier*>(self_ptr);
    if (sender == nullptr || self->owner_.empty() || self->owner_ != sender) return;
    const std::string name(signal);
    if (name == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      guint32 id = 0;
      const gchar* key = nullptr;
      g_variant_get(parameters, "(u&s)", &id, &key);
      const std::string action(key);
      if (action == kInlineReplyAction) return;  // the text follows as NotificationReplied
      platform::ToastActivation activation;
      activation.arguments = action == kDefaultAction ? "open" : action;
      self->activate(id, std::move(activation));
    } else if (name == "NotificationReplied" &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      guint32 id = 0;
      const gchar* text = nullptr;
      g_variant_get(parameters, "(u&s)", &id, &text);
      platform::ToastActivation activation;
      activation.arguments = "reply";
      activation.reply = std::string(text);
      self->activate(id, std::move(activation));
    } else if (name == "NotificationClosed" &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
      guint32 id = 0;
      guint32 reason = 0;
      g_variant_get(parameters, "(uu)", &id, &reason);
      self->forget(id);
    }
  }

  static void on_owner_changed(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                               const gchar*, GVariant* parameters, gpointer self_ptr) {
    auto* self = static_cast<DbusNotifier*>(self_ptr);
    if (sender == nullptr || std::string_view(sender) != kBusName) return;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
    const gchar* new_owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
    self->owner_ = new_owner != nullptr ? new_owner : "";
    self->capabilities_.reset();
    ++self->server_generation_;
    if (new_owner == nullptr || *new_owner == '\0') self->shown_.clear();
  }

  GDBusConnection* bus_ = nullptr;  // borrowed from session_bus()
  GCancellable* cancellable_ = nullptr;
  std::string owner_;  // unique name of the server's current owner, empty if none
  std::vector<guint> subscriptions_;
  std::optional<Capabilities> capabilities_;
  std::vector<std::function<void(const Result<Capabilities>&)>> waiting_for_capabilities_;
  unsigned server_generation_ = 0;  // counts changes of the server's owner
  std::vector<Shown> shown_;        // in the order shown
};

}  // namespace

std::unique_ptr<platform::Notifier> make_notifier() { return std::make_unique<DbusNotifier>(); }

std::vector<std::uint32_t> open_notification_ids(platform::Notifier& notifier) {
  auto* dbus = dynamic_cast<DbusNotifier*>(&notifier);
  if (dbus == nullptr) return {};
  return dbus->open_ids();
}

}  // namespace velmora::gtk
