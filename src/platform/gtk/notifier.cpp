// Notifications through org.freedesktop.Notifications on the session bus.
//
// Each shown notification keeps its activation callback under the id the
// server returned, until the server reports it closed. Every call to the
// server is asynchronous: show() and clear_all() return at once, and the
// server's answers (or a timeout after kCallTimeoutMs) arrive on the main
// context, like its signals, so callbacks run on the main thread and a slow
// or hung server never stalls the window. The server's capabilities are
// asked once per server instance; shows that wait for them keep their order.
//
// The ids of shown notifications outlive the process: they are kept, with the
// unique bus name of the server that issued them, in a small owner-only file
// in the runtime directory, so that clearing at sign-out also closes what an
// earlier run of the client showed. Ids are the server's small counters: once
// the server has been replaced, the same numbers belong to other
// applications' notifications, so an id is only ever closed while the server
// that issued it still owns the name; the others are dropped unclosed.
#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "notify/toast.hpp"
#include "platform/gtk/backend.hpp"
#include "platform/gtk/session_bus.hpp"
#include "platform/gtk/session_services.hpp"
#include "platform/log.hpp"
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

// The ids file, and the list the notifier routes activations by, keep the
// newest this many notifications; a bigger file is not one of ours.
constexpr std::size_t kMaxKeptIds = 256;
constexpr std::uintmax_t kMaxIdsFileBytes = 64 * 1024;

using ActivationCallback = std::function<void(const platform::ToastActivation&)>;

struct ActionSpec {
  std::string key;
  std::string label;
};

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A notification a server issued: its id and the server's unique bus name.
struct Issued {
  std::string owner;
  guint32 id = 0;
};

// The ids file: "bus <guid>" names the session bus (unique names only mean
// something on the bus that gave them out), then one "<unique name> <id>" a
// line, oldest first.
std::string ids_file_text(const std::string& bus_guid, const std::vector<Issued>& ids) {
  std::string text = "bus " + bus_guid + "\n";
  const std::size_t skip = ids.size() > kMaxKeptIds ? ids.size() - kMaxKeptIds : 0;
  for (std::size_t i = skip; i < ids.size(); ++i) {
    text += ids[i].owner + " " + std::to_string(ids[i].id) + "\n";
  }
  return text;
}

struct IdsFile {
  std::string bus_guid;  // empty for an empty file
  std::vector<Issued> ids;
};

// Nothing when `text` is not an ids file.
std::optional<IdsFile> parse_ids_file(std::string_view text) {
  IdsFile file;
  bool first = true;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // every line ends
    const std::string line(text.substr(0, end));
    text.remove_prefix(end + 1);
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) return std::nullopt;
    const std::string head = line.substr(0, space);
    const std::string tail = line.substr(space + 1);
    if (first) {
      if (head != "bus" || !g_dbus_is_guid(tail.c_str())) return std::nullopt;
      file.bus_guid = tail;
      first = false;
      continue;
    }
    guint32 id = 0;
    const auto [rest, error] = std::from_chars(tail.data(), tail.data() + tail.size(), id);
    if (error != std::errc() || rest != tail.data() + tail.size() || id == 0 ||
        !g_dbus_is_unique_name(head.c_str())) {
      return std::nullopt;
    }
    file.ids.push_back({head, id});
  }
  if (file.ids.size() > kMaxKeptIds) {
    file.ids.erase(file.ids.begin(), file.ids.end() - static_cast<std::ptrdiff_t>(kMaxKeptIds));
  }
  return file;
}

// <runtime directory>/<identifier>-notifications, or empty without a runtime
// directory: outside it the ids would outlive the session bus that gave them.
std::filesystem::path default_ids_file() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat info {};
  if (runtime == nullptr || runtime[0] != '/' || ::stat(runtime, &info) != 0 ||
      !S_ISDIR(info.st_mode)) {
    return {};
  }
  return std::filesystem::path(runtime) / (std::string(config::kIdentifier) + "-notifications");
}

class DbusNotifier final : public platform::Notifier {
 public:
  explicit DbusNotifier(std::filesystem::path ids_file) : ids_file_(std::move(ids_file)) {}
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

  // Closes every notification of the client that the server still shows,
  // those of earlier runs included. The bus is asked who owns the server's
  // name now: ids issued by another owner are dropped without closing them.
  void clear_all(Done done) override {
    if (Status connected = connect(); !connected) return finish(done, connected);
    if (shown_.empty()) return finish(done, Status::success());
    send(kBusName, "/org/freedesktop/DBus", kBusName, "GetNameOwner",
         g_variant_new("(s)", kServerName), G_VARIANT_TYPE("(s)"), G_DBUS_MESSAGE_FLAGS_NONE,
         [this, done = std::move(done)](const Answer& answer) {
           if (!answer.ok && !answer.remote_error) return finish(done, fail(answer.error));
           std::string owner;  // none: the server has gone, and its notifications with it
           if (answer.ok) {
             const gchar* name = nullptr;
             g_variant_get(answer.body, "(&s)", &name);
             owner = name;
           }
           close_all_of(owner, done);
         });
  }

  std::vector<std::uint32_t> open_ids() const {
    std::vector<std::uint32_t> ids;
    for (const Shown& shown : shown_) ids.push_back(shown.id);
    return ids;
  }

 private:
  using Capabilities = std::vector<std::string>;

  // The answer to a call: `ok` with the reply's body, or the error (and
  // whether the callee itself answered with it); who answered.
  struct Answer {
    bool ok = false;
    GVariant* body = nullptr;  // borrowed; an empty tuple when the reply has none
    std::string error;
    bool remote_error = false;
    std::string sender;
  };
  using Reply = std::function<void(const Answer&)>;

  struct Pending {
    Reply on_reply;
    const GVariantType* reply_type;  // static; null: any
  };

  struct Shown {
    std::string owner;  // unique name of the server that issued the id
    guint32 id = 0;
    ActivationCallback on_activated;  // empty for notifications of an earlier run
    bool earlier = false;             // shown by an earlier run of the client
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
    if (const gchar* guid = g_dbus_connection_get_guid(bus_)) bus_guid_ = guid;
    load_ids();
    // Any peer can send these signals to this connection: on_server_signal
    // accepts them only from the current owner of the server's name.
    for (const char* signal :
         {"ActivationToken", "ActionInvoked", "NotificationReplied", "NotificationClosed"}) {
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
    send(kBusName, "/org/freedesktop/DBus", kBusName, "GetNameOwner",
         g_variant_new("(s)", kServerName), G_VARIANT_TYPE("(s)"), G_DBUS_MESSAGE_FLAGS_NONE,
         [this](const Answer& answer) {
           if (!answer.ok) return;  // no owner yet
           const gchar* owner = nullptr;
           g_variant_get(answer.body, "(&s)", &owner);
           owner_ = owner;
         });
    return Status::success();
  }

  // An asynchronous call; `on_reply` runs on the main context, never after
  // the notifier is gone. Takes a floating `parameters`.
  void send(const char* destination, const char* path, const char* interface, const char* method,
            GVariant* parameters, const GVariantType* reply_type, GDBusMessageFlags flags,
            Reply on_reply) {
    GDBusMessage* message = g_dbus_message_new_method_call(destination, path, interface, method);
    if (parameters != nullptr) g_dbus_message_set_body(message, parameters);
    g_dbus_message_set_flags(message, flags);
    auto* pending = new Pending{std::move(on_reply), reply_type};
    g_dbus_connection_send_message_with_reply(bus_, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                              kCallTimeoutMs, nullptr, cancellable_,
                                              &DbusNotifier::on_message_reply, pending);
    g_object_unref(message);
  }

  // A call of the server.
  void call(const char* method, GVariant* parameters, const GVariantType* reply_type,
            GDBusMessageFlags flags, Reply on_reply) {
    send(kServerName, kServerPath, kServerInterface, method, parameters, reply_type, flags,
         std::move(on_reply));
  }

  static void on_message_reply(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    ErrorHolder error;
    GDBusMessage* reply = g_dbus_connection_send_message_with_reply_finish(
        G_DBUS_CONNECTION(source), result, error.out());
    if (reply == nullptr && g_error_matches(error.error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      return;  // the notifier is gone
    }
    Answer answer;
    GVariant* empty = nullptr;
    if (reply == nullptr) {
      answer.error = error.text();
    } else {
      if (const gchar* sender = g_dbus_message_get_sender(reply)) answer.sender = sender;
      if (g_dbus_message_to_gerror(reply, error.out())) {
        answer.error = error.text();
        answer.remote_error = true;
      } else {
        GVariant* body = g_dbus_message_get_body(reply);
        if (body == nullptr) body = empty = g_variant_ref_sink(g_variant_new_tuple(nullptr, 0));
        if (pending->reply_type != nullptr && !g_variant_is_of_type(body, pending->reply_type)) {
          answer.error = std::string("the reply has the type ") + g_variant_get_type_string(body) +
                         ", not " + g_variant_type_peek_string(pending->reply_type);
        } else {
          answer.ok = true;
          answer.body = body;
        }
      }
    }
    pending->on_reply(answer);
    if (empty != nullptr) g_variant_unref(empty);
    if (reply != nullptr) g_object_unref(reply);
  }

  void with_capabilities(std::function<void(const Result<Capabilities>&)> next) {
    if (capabilities_) return next(*capabilities_);
    waiting_for_capabilities_.push_back(std::move(next));
    if (waiting_for_capabilities_.size() > 1) return;  // already asked
    const unsigned generation = server_generation_;
    call("GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_MESSAGE_FLAGS_NONE,
         [this, generation](const Answer& answer) {
           Result<Capabilities> caps = fail(answer.error);
           if (answer.ok) {
             Capabilities list;
             GVariantIter* iter = nullptr;
             g_variant_get(answer.body, "(as)", &iter);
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

    // The server keeps what it is given whatever its size: cut as the toast
    // platform cuts. Servers with body markup read the body as markup; ours
    // is plain text.
    const std::string title = notify::clip_text(toast.title, notify::kMaxTitleChars);
    std::string body = notify::clip_text(toast.body.value_or(""), notify::kMaxBodyChars);
    if (has(caps, "body-markup")) {
      gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
      body = escaped;
      g_free(escaped);
    }

    call("Notify",
         g_variant_new("(susssasa{sv}i)", identifier.c_str(), 0u, identifier.c_str(), title.c_str(),
                       body.c_str(), &action_list, &hints, -1),
         G_VARIANT_TYPE("(u)"), G_DBUS_MESSAGE_FLAGS_NONE,
         [this, on_activated = std::move(on_activated),
          done = std::move(done)](const Answer& answer) mutable {
           if (!answer.ok) return finish(done, fail(answer.error));
           guint32 id = 0;
           g_variant_get(answer.body, "(u)", &id);
           // The id belongs to whoever answered: the owner of the name then.
           if (id != 0 && !answer.sender.empty()) {
             std::erase_if(shown_, [id](const Shown& shown) { return shown.id == id; });
             // The oldest are forgotten: a server that keeps every notification
             // does not make the list (and its file) grow without end.
             if (shown_.size() >= kMaxKeptIds) {
               shown_.erase(shown_.begin(), shown_.begin() + static_cast<std::ptrdiff_t>(
                                                                 shown_.size() - kMaxKeptIds + 1));
             }
             shown_.push_back({answer.sender, id, std::move(on_activated), false});
             save_ids();
           }
           finish(done, Status::success());
         });
  }

  // Closes the notifications issued by `owner`, the server's owner now, and
  // drops the others.
  void close_all_of(const std::string& owner, const Done& done) {
    drop_unless_owned_by(owner);
    std::vector<guint32> ids;
    for (const Shown& shown : shown_) ids.push_back(shown.id);
    if (ids.empty()) return finish(done, Status::success());

    struct Closing {
      std::size_t remaining;
      std::optional<std::string> first_error;
      Done done;
    };
    auto closing = std::make_shared<Closing>(Closing{ids.size(), std::nullopt, done});
    for (guint32 id : ids) {
      call("CloseNotification", g_variant_new("(u)", id), nullptr,
           G_DBUS_MESSAGE_FLAGS_NO_AUTO_START, [this, owner, id, closing](const Answer& answer) {
             if (answer.ok) {
               forget(owner, id);
             } else if (answer.remote_error && answer.sender == owner && was_earlier(id)) {
               // Servers may refuse ids they no longer show: one of an earlier
               // run that the user dismissed meanwhile.
               forget(owner, id);
             } else if (!closing->first_error) {
               closing->first_error = answer.error;
             }
             if (--closing->remaining != 0) return;
             finish(closing->done,
                    closing->first_error ? Status(fail(*closing->first_error)) : Status::success());
           });
    }
  }

  bool was_earlier(guint32 id) const {
    return std::any_of(shown_.begin(), shown_.end(),
                       [id](const Shown& shown) { return shown.id == id && shown.earlier; });
  }

  void forget(const std::string& owner, guint32 id) {
    const auto removed = std::erase_if(
        shown_, [&](const Shown& shown) { return shown.id == id && shown.owner == owner; });
    if (removed != 0) save_ids();
  }

  // Ids issued by anyone but `owner` are no longer ours to close.
  void drop_unless_owned_by(const std::string& owner) {
    const auto removed =
        std::erase_if(shown_, [&](const Shown& shown) { return shown.owner != owner; });
    if (removed != 0) save_ids();
  }

  // The ids an earlier run kept; those of another session bus are dropped.
  void load_ids() {
    if (ids_file_.empty()) return;
    std::error_code ec;
    const auto kind = std::filesystem::symlink_status(ids_file_, ec).type();
    if (kind == std::filesystem::file_type::not_found) return;
    std::optional<IdsFile> file;
    std::string problem = "not a list of notification ids";
    if (kind != std::filesystem::file_type::regular) {
      problem = "not a regular file";
    } else if (std::filesystem::file_size(ids_file_, ec) > kMaxIdsFileBytes) {
      problem = "the file is too big";
    } else {
      std::ifstream in(ids_file_, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.bad()) file = parse_ids_file(text);
    }
    if (!file) {
      log::warn(log::kTarget, fmt::format("список уведомлений прошлого запуска не прочитан: {}: {}",
                                          ids_file_.string(), problem));
      return;
    }
    if (file->bus_guid != bus_guid_) return;  // another session bus issued them
    for (Issued& issued : file->ids) {
      std::erase_if(shown_, [&](const Shown& shown) { return shown.id == issued.id; });
      shown_.push_back({std::move(issued.owner), issued.id, {}, true});
    }
  }

  // Written as a whole and renamed into place, owner-only; an empty list
  // leaves no file.
  void save_ids() {
    if (ids_file_.empty()) return;
    std::vector<Issued> ids;
    for (const Shown& shown : shown_) ids.push_back({shown.owner, shown.id});
    std::string problem;
    if (ids.empty()) {
      std::error_code ec;
      std::filesystem::remove(ids_file_, ec);
      if (ec) problem = ec.message();
    } else {
      const std::string text = ids_file_text(bus_guid_, ids);
      ErrorHolder error;
      if (!g_file_set_contents_full(ids_file_.c_str(), text.data(),
                                    static_cast<gssize>(text.size()),
                                    G_FILE_SET_CONTENTS_CONSISTENT, 0600, error.out())) {
        problem = error.text();
      }
    }
    // One warning per run: every later notification would only repeat it.
    if (!problem.empty() && !save_failure_logged_) {
      save_failure_logged_ = true;
      log::warn(log::kTarget, fmt::format("список показанных уведомлений не сохранён: {}: {}",
                                          ids_file_.string(), problem));
    }
  }

  void activate(guint32 id, platform::ToastActivation activation) {
    // The server's activation token for this action (sent just before it),
    // so that the window may come to the front for the user's click.
    std::string token;
    if (token_.first == id) token = std::move(token_.second);
    token_ = {};
    auto it = std::find_if(shown_.begin(), shown_.end(),
                           [id](const Shown& shown) { return shown.id == id; });
    if (it == shown_.end() || !it->on_activated) return;
    // The callback may show or clear notifications: call a copy.
    ActivationCallback callback = it->on_activated;
    begin_activation(token);
    callback(activation);
    end_activation(token);
  }

  static void on_server_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                               const gchar* signal, GVariant* parameters, gpointer self_ptr) {
    auto* self = static_cast<DbusNotifier*>(self_ptr);
    if (sender == nullptr || self->owner_.empty() || self->owner_ != sender) return;
    const std::string name(signal);
    if (name == "ActivationToken" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      guint32 id = 0;
      const gchar* token = nullptr;
      g_variant_get(parameters, "(u&s)", &id, &token);
      self->token_ = {id, token};
    } else if (name == "ActionInvoked" &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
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
      self->forget(sender, id);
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
    // The notifications of the server that left went with it.
    self->drop_unless_owned_by(self->owner_);
  }

  std::filesystem::path ids_file_;  // empty: the ids are not kept across runs
  GDBusConnection* bus_ = nullptr;  // borrowed from session_bus()
  std::string bus_guid_;
  GCancellable* cancellable_ = nullptr;
  std::string owner_;  // unique name of the server's current owner, empty if none
  std::vector<guint> subscriptions_;
  std::optional<Capabilities> capabilities_;
  std::vector<std::function<void(const Result<Capabilities>&)>> waiting_for_capabilities_;
  unsigned server_generation_ = 0;  // counts changes of the server's owner
  std::vector<Shown> shown_;        // this run's and earlier runs', in the order shown
  // The last ActivationToken (notification id, token), for the action that follows it.
  std::pair<guint32, std::string> token_;
  bool save_failure_logged_ = false;
};

}  // namespace

std::unique_ptr<platform::Notifier> make_notifier() { return make_notifier(default_ids_file()); }

std::unique_ptr<platform::Notifier> make_notifier(const std::filesystem::path& ids_file) {
  return std::make_unique<DbusNotifier>(ids_file);
}

std::vector<std::uint32_t> open_notification_ids(platform::Notifier& notifier) {
  auto* dbus = dynamic_cast<DbusNotifier*>(&notifier);
  if (dbus == nullptr) return {};
  return dbus->open_ids();
}

}  // namespace velmora::gtk
