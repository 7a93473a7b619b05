// The notifier of the GTK backend against the test notification server
// (notification_server.py) on a private session bus.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bus_support.hpp"
#include "platform/gtk/backend.hpp"
#include "platform/gtk/session_services.hpp"
#include "velmora/config.hpp"

namespace velmora::dbus_test {
namespace {

using platform::Toast;
using platform::ToastActions;
using platform::ToastActivation;

constexpr const char* kServerName = "org.freedesktop.Notifications";
constexpr const char* kServerPath = "/org/freedesktop/Notifications";
constexpr const char* kControl = "az.velmora.test.NotificationControl";

Toast make_toast(ToastActions actions, std::optional<std::string> body = "Привет, как дела?") {
  Toast toast;
  toast.xml = "<toast launch=\"open\"/>";
  toast.title = "Алия Мамедова";
  toast.body = std::move(body);
  toast.actions = actions;
  toast.buttons.open = "Открыть";
  toast.buttons.mark_read = "Прочитано";
  toast.buttons.send = "Отправить";
  toast.buttons.reply_placeholder = "Ответить…";
  return toast;
}

bool contains(const std::vector<std::uint32_t>& ids, std::uint32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = private_bus_missing()) GTEST_SKIP() << *missing;
    if (name_has_owner(kServerName)) {
      GTEST_SKIP() << "the session bus is not private: " << kServerName << " is already served";
    }
    log_ = dir_.path() + "/calls.jsonl";
    notifier_ = gtk::make_notifier();
    ASSERT_NE(notifier_, nullptr);
  }

  void TearDown() override {
    notifier_.reset();
    server_.stop();
  }

  void start_server(const std::vector<std::string>& flags) {
    std::vector<std::string> argv = {python(), peer_script("notification_server.py"), "--log",
                                     log_};
    argv.insert(argv.end(), flags.begin(), flags.end());
    ASSERT_EQ(server_.start(argv, kServerName), "");
  }

  // The calls of `method` the server has recorded, oldest first.
  std::vector<nlohmann::json> calls(const std::string& method) {
    std::vector<nlohmann::json> found;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      nlohmann::json call = nlohmann::json::parse(line, nullptr, false);
      if (!call.is_discarded() && call.value("method", "") == method) found.push_back(call);
    }
    return found;
  }

  std::vector<std::uint32_t> open_ids() { return gtk::open_notification_ids(*notifier_); }

  Status clear_all() {
    return answer_of([&](platform::Notifier::Done done) { notifier_->clear_all(done); });
  }

  // Shows the toast and answers the id the server gave it (0 on failure).
  std::uint32_t show(const Toast& toast, std::function<void(const ToastActivation&)> callback) {
    const std::vector<std::uint32_t> before = open_ids();
    Status shown =
        answer_of([&](platform::Notifier::Done done) { notifier_->show(toast, callback, done); });
    EXPECT_TRUE(shown.ok()) << shown.error();
    const std::vector<std::uint32_t> after = open_ids();
    for (std::uint32_t id : after) {
      if (!contains(before, id)) return id;
    }
    ADD_FAILURE() << "no new notification id";
    return 0;
  }

  void control(const std::string& method, GVariant* parameters) {
    std::string error;
    GVariant* reply = call(kServerName, kServerPath, kControl, method, parameters, nullptr, &error);
    ASSERT_NE(reply, nullptr) << error;
    g_variant_unref(reply);
  }

  TempDir dir_;
  std::string log_;
  Peer server_;
  std::unique_ptr<platform::Notifier> notifier_;
};

TEST_F(NotifierTest, NotifyCarriesContentActionsAndIdentity) {
  struct Case {
    const char* name;
    ToastActions actions;
    bool inline_reply;
    std::optional<std::string> body;
    std::vector<std::string> expected_actions;
    bool reply_hints;
  };
  const std::vector<Case> cases = {
      {"plain", ToastActions::None, false, std::nullopt, {"default", "Открыть"}, false},
      {"bell",
       ToastActions::ReadAndOpen,
       false,
       std::nullopt,
       {"default", "Открыть", "read", "Прочитано", "open", "Открыть"},
       false},
      {"chat, server with inline replies",
       ToastActions::ReplyAndOpen,
       true,
       "Привет, как дела?",
       {"default", "Открыть", "inline-reply", "Отправить", "open", "Открыть"},
       true},
      {"chat, server without inline replies",
       ToastActions::ReplyAndOpen,
       false,
       "Привет, как дела?",
       {"default", "Открыть", "open", "Открыть"},
       false},
  };
  const std::string identifier(config::kIdentifier);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.stop();
    std::vector<std::string> flags;
    if (c.inline_reply) flags.push_back("--inline-reply");
    ASSERT_NO_FATAL_FAILURE(start_server(flags));

    const std::uint32_t id = show(make_toast(c.actions, c.body), [](const ToastActivation&) {});
    EXPECT_GT(id, 0u);

    const std::vector<nlohmann::json> notifies = calls("Notify");
    ASSERT_FALSE(notifies.empty());
    const nlohmann::json& notify = notifies.back();
    EXPECT_EQ(notify["id"], id);
    EXPECT_EQ(notify["app_name"], identifier);
    EXPECT_EQ(notify["app_icon"], identifier);
    EXPECT_EQ(notify["replaces_id"], 0);
    EXPECT_EQ(notify["summary"], "Алия Мамедова");
    EXPECT_EQ(notify["body"], c.body.value_or(""));
    EXPECT_EQ(notify["actions"].get<std::vector<std::string>>(), c.expected_actions);
    EXPECT_EQ(notify["hints"]["desktop-entry"], identifier);
    EXPECT_EQ(notify["expire_timeout"], -1);
    if (c.reply_hints) {
      EXPECT_EQ(notify["hints"]["x-kde-reply-placeholder-text"], "Ответить…");
      EXPECT_EQ(notify["hints"]["x-kde-reply-submit-button-text"], "Отправить");
    } else {
      EXPECT_FALSE(notify["hints"].contains("x-kde-reply-placeholder-text"));
    }
  }
}

TEST_F(NotifierTest, ActivationReachesTheCallbackOfThatNotificationOnTheMainThread) {
  struct Case {
    const char* name;
    ToastActions actions;
    bool inline_reply;
    const char* control;  // method of the control interface
    const char* argument;
    const char* expected_arguments;
    std::optional<std::string> expected_reply;
  };
  const std::vector<Case> cases = {
      {"click on a plain notification", ToastActions::None, false, "InvokeAction", "default",
       "open", std::nullopt},
      {"click on a bell notification", ToastActions::ReadAndOpen, false, "InvokeAction", "default",
       "open", std::nullopt},
      {"mark as read", ToastActions::ReadAndOpen, false, "InvokeAction", "read", "read",
       std::nullopt},
      {"open button", ToastActions::ReadAndOpen, false, "InvokeAction", "open", "open",
       std::nullopt},
      {"chat open button", ToastActions::ReplyAndOpen, true, "InvokeAction", "open", "open",
       std::nullopt},
      {"chat reply", ToastActions::ReplyAndOpen, true, "Reply", "  hi  ", "reply", "  hi  "},
  };
  const std::thread::id main_thread = std::this_thread::get_id();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.stop();
    std::vector<std::string> flags;
    if (c.inline_reply) flags.push_back("--inline-reply");
    ASSERT_NO_FATAL_FAILURE(start_server(flags));

    int other_activations = 0;
    const std::uint32_t other =
        show(make_toast(c.actions), [&](const ToastActivation&) { ++other_activations; });
    std::vector<ToastActivation> activations;
    std::vector<std::thread::id> threads;
    const std::uint32_t id = show(make_toast(c.actions), [&](const ToastActivation& activation) {
      activations.push_back(activation);
      threads.push_back(std::this_thread::get_id());
    });
    ASSERT_GT(id, 0u);

    ASSERT_NO_FATAL_FAILURE(control(c.control, g_variant_new("(us)", id, c.argument)));
    ASSERT_TRUE(run_until([&] { return !activations.empty(); }));
    // The server closes it after the action: the notifier forgets it.
    ASSERT_TRUE(run_until([&] { return !contains(open_ids(), id); }));

    ASSERT_EQ(activations.size(), 1u);
    EXPECT_TRUE(activations[0].readable);
    EXPECT_EQ(activations[0].arguments, c.expected_arguments);
    EXPECT_EQ(activations[0].reply, c.expected_reply);
    EXPECT_EQ(threads[0], main_thread);
    EXPECT_EQ(other_activations, 0);
    EXPECT_TRUE(contains(open_ids(), other));
  }
}

TEST_F(NotifierTest, SignalsFromAnyoneButTheServerAreIgnored) {
  ASSERT_NO_FATAL_FAILURE(start_server({"--inline-reply"}));
  std::vector<ToastActivation> activations;
  const std::uint32_t id = show(make_toast(ToastActions::ReplyAndOpen),
                                [&](const ToastActivation& a) { activations.push_back(a); });
  ASSERT_GT(id, 0u);

  // Another peer of the session bus (this test's own connection) sends the
  // server's signals straight to the client's connection.
  const char* self = g_dbus_connection_get_unique_name(bus());
  struct Forged {
    const char* signal;
    GVariant* parameters;
  };
  for (const Forged& forged :
       {Forged{"ActionInvoked", g_variant_new("(us)", id, "read")},
        Forged{"NotificationReplied", g_variant_new("(us)", id, "forged reply")},
        Forged{"NotificationClosed", g_variant_new("(uu)", id, 2u)}}) {
    GError* error = nullptr;
    ASSERT_TRUE(g_dbus_connection_emit_signal(bus(), self, kServerPath, kServerName, forged.signal,
                                              forged.parameters, &error))
        << (error ? error->message : "");
  }
  // The server's own signal comes after the forged ones.
  ASSERT_NO_FATAL_FAILURE(control("InvokeAction", g_variant_new("(us)", id, "open")));
  ASSERT_TRUE(run_until([&] { return !activations.empty(); }));
  ASSERT_EQ(activations.size(), 1u);
  EXPECT_EQ(activations[0].arguments, "open");
}

TEST_F(NotifierTest, ClearAllClosesTheNotificationsStillShown) {
  ASSERT_NO_FATAL_FAILURE(start_server({}));
  const std::uint32_t first = show(make_toast(ToastActions::None), {});
  const std::uint32_t dismissed = show(make_toast(ToastActions::ReadAndOpen), {});
  const std::uint32_t third = show(make_toast(ToastActions::ReplyAndOpen), {});
  ASSERT_NO_FATAL_FAILURE(control("Dismiss", g_variant_new("(u)", dismissed)));
  ASSERT_TRUE(run_until([&] { return !contains(open_ids(), dismissed); }));

  Status cleared = clear_all();
  ASSERT_TRUE(cleared.ok()) << cleared.error();

  std::vector<std::uint32_t> closed;
  for (const nlohmann::json& close : calls("CloseNotification")) {
    closed.push_back(close["id"].get<std::uint32_t>());
    EXPECT_TRUE(close["was_open"].get<bool>()) << close.dump();
  }
  EXPECT_EQ(closed, (std::vector<std::uint32_t>{first, third}));
  EXPECT_TRUE(open_ids().empty());

  // Nothing left: a second clear closes nothing.
  ASSERT_TRUE(clear_all().ok());
  EXPECT_EQ(calls("CloseNotification").size(), 2u);
}

TEST_F(NotifierTest, BodyIsEscapedOnlyForServersThatReadMarkup) {
  struct Case {
    bool markup;
    const char* expected;
  };
  for (const Case& c :
       {Case{false, "1 < 2 & <b>x</b>"}, Case{true, "1 &lt; 2 &amp; &lt;b&gt;x&lt;/b&gt;"}}) {
    SCOPED_TRACE(c.markup ? "body-markup" : "plain body");
    server_.stop();
    std::vector<std::string> flags;
    if (c.markup) flags.push_back("--body-markup");
    ASSERT_NO_FATAL_FAILURE(start_server(flags));
    show(make_toast(ToastActions::ReplyAndOpen, "1 < 2 & <b>x</b>"), {});
    ASSERT_FALSE(calls("Notify").empty());
    EXPECT_EQ(calls("Notify").back()["body"], c.expected);
    EXPECT_EQ(calls("Notify").back()["summary"], "Алия Мамедова");
  }
}

TEST_F(NotifierTest, WithoutAServerShowFailsWithTheBusError) {
  Status shown = answer_of([&](platform::Notifier::Done done) {
    notifier_->show(make_toast(ToastActions::None), {}, done);
  });
  ASSERT_FALSE(shown.ok());
  EXPECT_NE(shown.error().find(kServerName), std::string::npos) << shown.error();
  EXPECT_TRUE(open_ids().empty());
}

TEST_F(NotifierTest, AServerThatNeverAnswersHoldsUpNeitherTheCallerNorTheMainLoop) {
  struct Case {
    const char* silent_method;  // the server never answers this one
    bool clear;                 // the operation under test: clear_all (else show)
  };
  for (const Case& c :
       {Case{"GetCapabilities", false}, Case{"Notify", false}, Case{"CloseNotification", true}}) {
    SCOPED_TRACE(c.silent_method);
    server_.stop();
    ASSERT_NO_FATAL_FAILURE(start_server({"--never-answer", c.silent_method}));
    if (c.clear) {
      ASSERT_GT(show(make_toast(ToastActions::None), {}), 0u);
    }

    std::optional<Status> answer;
    auto done = [&](Status status) { answer = std::move(status); };
    if (c.clear) {
      notifier_->clear_all(done);
    } else {
      notifier_->show(make_toast(ToastActions::None), {}, done);
    }
    EXPECT_FALSE(answer.has_value()) << "the call waited for the server";

    // The main loop goes on while the call waits: the server sees the call,
    // and a timer keeps ticking.
    ASSERT_TRUE(run_until([&] { return !calls(c.silent_method).empty(); }));
    int ticks = 0;
    const guint timer = g_timeout_add(
        10, [](gpointer n) -> gboolean { return ++*static_cast<int*>(n), G_SOURCE_CONTINUE; },
        &ticks);
    EXPECT_TRUE(run_until([&] { return ticks >= 5; }));
    g_source_remove(timer);
    EXPECT_FALSE(answer.has_value());

    // A server that leaves without answering: the call ends in an error.
    server_.stop();
    ASSERT_TRUE(run_until([&] { return answer.has_value(); }));
    EXPECT_FALSE(answer->ok());
  }
}

TEST_F(NotifierTest, AServerThatGoesAwayTakesItsNotificationsAndANewOneIsAskedAgain) {
  ASSERT_NO_FATAL_FAILURE(start_server({}));
  const std::uint32_t id = show(make_toast(ToastActions::ReplyAndOpen), {});
  ASSERT_GT(id, 0u);
  server_.stop();
  ASSERT_TRUE(run_until([&] { return open_ids().empty(); }));

  // The new server offers inline replies; the notifier sees it.
  ASSERT_NO_FATAL_FAILURE(start_server({"--inline-reply"}));
  show(make_toast(ToastActions::ReplyAndOpen), {});
  const std::vector<std::string> actions =
      calls("Notify").back()["actions"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(actions.begin(), actions.end(), "inline-reply"), actions.end());
}

}  // namespace
}  // namespace velmora::dbus_test
