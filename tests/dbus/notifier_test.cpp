// The notifier of the GTK backend against the test notification server
// (notification_server.py) on a private session bus.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bus_support.hpp"
#include "common/log_capture.hpp"
#include "platform/gtk/backend.hpp"
#include "platform/gtk/session_services.hpp"
#include "platform/log.hpp"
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
    ids_file_ = dir_.path() + "/az.velmora.intranet-notifications";
    notifier_ = gtk::make_notifier(ids_file_);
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

  // The client starts again: a new notifier with the same ids file.
  void restart_client() {
    notifier_.reset();
    notifier_ = gtk::make_notifier(ids_file_);
  }

  // The ids of CloseNotification calls the server has seen, oldest first.
  std::vector<std::uint32_t> closed_ids() {
    std::vector<std::uint32_t> ids;
    for (const nlohmann::json& close : calls("CloseNotification")) {
      ids.push_back(close["id"].get<std::uint32_t>());
    }
    return ids;
  }

  // The lines of the ids file (none when there is no file).
  std::vector<std::string> ids_file_lines() {
    std::vector<std::string> lines;
    std::ifstream in(ids_file_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The unique name of the notification server now.
  std::string server_owner() {
    std::string error;
    GVariant* reply =
        call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
             "GetNameOwner", g_variant_new("(s)", kServerName), G_VARIANT_TYPE("(s)"), &error);
    EXPECT_NE(reply, nullptr) << error;
    if (reply == nullptr) return {};
    const gchar* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    std::string text = owner;
    g_variant_unref(reply);
    return text;
  }

  // Another application shows a notification; answers its id.
  std::uint32_t notify_as_other_application() {
    std::string error;
    GVariant* reply = call(
        kServerName, kServerPath, kServerName, "Notify",
        g_variant_new("(susssasa{sv}i)", "other", 0u, "", "Other app", "", nullptr, nullptr, -1),
        G_VARIANT_TYPE("(u)"), &error);
    EXPECT_NE(reply, nullptr) << error;
    if (reply == nullptr) return 0;
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    return id;
  }

  Status clear_all() {
    return answer_of([&](platform::Notifier::Done done) { notifier_->clear_all(done); });
  }

  // Shows the toast and answers the id the server gave it (0 on failure).
  std::uint32_t show(const Toast& toast, std::function<void(const ToastActivation&)> callback) {
    const std::size_t notifies = calls("Notify").size();
    Status shown =
        answer_of([&](platform::Notifier::Done done) { notifier_->show(toast, callback, done); });
    EXPECT_TRUE(shown.ok()) << shown.error();
    const std::vector<nlohmann::json> after = calls("Notify");
    if (after.size() != notifies + 1) {
      ADD_FAILURE() << "the server saw no new notification";
      return 0;
    }
    const auto id = after.back()["id"].get<std::uint32_t>();
    EXPECT_TRUE(contains(open_ids(), id)) << "the notifier does not keep " << id;
    return id;
  }

  void control(const std::string& method, GVariant* parameters) {
    std::string error;
    GVariant* reply = call(kServerName, kServerPath, kControl, method, parameters, nullptr, &error);
    ASSERT_NE(reply, nullptr) << error;
    g_variant_unref(reply);
  }

  TempDir dir_;
  std::string log_;
  std::string ids_file_;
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

// The server keeps whatever it is given: a page's title and body are cut (at
// a character, never inside one) as the toast platform cuts them, and of a
// server that keeps every notification only the newest are remembered.
TEST_F(NotifierTest, LongTextsAreCutAndTheRememberedListStaysBounded) {
  ASSERT_NO_FATAL_FAILURE(start_server({}));
  Toast toast = make_toast(ToastActions::None, std::string(3000, 'b'));
  std::string title;
  for (int i = 0; i < 1000; ++i) title += "Ж";
  toast.title = title;
  show(toast, {});
  const nlohmann::json notify = calls("Notify").back();
  std::string expected_title;
  for (int i = 0; i < 255; ++i) expected_title += "Ж";
  EXPECT_EQ(notify["summary"], expected_title + "…");
  EXPECT_EQ(notify["body"], std::string(1023, 'b') + "…");

  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 260; ++i) ids.push_back(show(make_toast(ToastActions::None), {}));
  // The newest 256: the toast above and the first four are forgotten.
  EXPECT_EQ(open_ids(), std::vector<std::uint32_t>(ids.end() - 256, ids.end()));
  EXPECT_EQ(ids_file_lines().size(), 257u);  // the bus line, then one line each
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

TEST_F(NotifierTest, ClearAllAlsoClosesWhatEarlierRunsShowed) {
  ASSERT_NO_FATAL_FAILURE(start_server({}));
  const std::string owner = server_owner();
  // The first run shows three; the user dismisses one of them.
  const std::uint32_t first = show(make_toast(ToastActions::None), {});
  const std::uint32_t dismissed = show(make_toast(ToastActions::ReadAndOpen), {});
  const std::uint32_t second = show(make_toast(ToastActions::ReplyAndOpen), {});
  ASSERT_NO_FATAL_FAILURE(control("Dismiss", g_variant_new("(u)", dismissed)));
  ASSERT_TRUE(run_until([&] { return !contains(open_ids(), dismissed); }));

  // The ids file: owner-only, the bus, then the issuer and id of each open one.
  struct stat info {};
  ASSERT_EQ(::stat(ids_file_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string bus_line = std::string("bus ") + g_dbus_connection_get_guid(bus());
  EXPECT_EQ(ids_file_lines(),
            (std::vector<std::string>{bus_line, owner + " " + std::to_string(first),
                                      owner + " " + std::to_string(second)}));

  // The client restarts: the new run knows the earlier ids and adds its own.
  restart_client();
  const std::uint32_t third = show(make_toast(ToastActions::None), {});
  const std::uint32_t later = show(make_toast(ToastActions::None), {});
  EXPECT_EQ(open_ids(), (std::vector<std::uint32_t>{first, second, third, later}));
  // A notification of the earlier run closed while this one runs leaves the list.
  ASSERT_NO_FATAL_FAILURE(control("Dismiss", g_variant_new("(u)", first)));
  ASSERT_TRUE(run_until([&] { return !contains(open_ids(), first); }));
  EXPECT_EQ(ids_file_lines().size(), 4u);

  Status cleared = clear_all();
  ASSERT_TRUE(cleared.ok()) << cleared.error();
  std::vector<std::uint32_t> closed = closed_ids();
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(closed, (std::vector<std::uint32_t>{second, third, later}));
  for (const nlohmann::json& close : calls("CloseNotification")) {
    EXPECT_TRUE(close["was_open"].get<bool>()) << close.dump();
  }
  EXPECT_TRUE(open_ids().empty());
  EXPECT_FALSE(std::filesystem::exists(ids_file_));

  // Nothing is left for the run after.
  restart_client();
  ASSERT_TRUE(clear_all().ok());
  EXPECT_EQ(calls("CloseNotification").size(), 3u);
}

TEST_F(NotifierTest, IdsOfAServerThatWasReplacedAreDroppedWithoutClosingThem) {
  struct Case {
    const char* name;
    bool restart_while_running;  // else the server restarts between two runs
  };
  for (const Case& c : {Case{"between runs", false}, Case{"while the client runs", true}}) {
    SCOPED_TRACE(c.name);
    server_.stop();
    std::filesystem::remove(ids_file_);
    restart_client();
    ASSERT_NO_FATAL_FAILURE(start_server({}));
    const std::uint32_t first = show(make_toast(ToastActions::None), {});
    const std::uint32_t second = show(make_toast(ToastActions::None), {});
    ASSERT_EQ(ids_file_lines().size(), 3u);

    if (!c.restart_while_running) notifier_.reset();
    server_.stop();
    ASSERT_NO_FATAL_FAILURE(start_server({}));
    // The new server starts counting again: the earlier ids now belong to
    // another application's notifications.
    const std::uint32_t foreign_first = notify_as_other_application();
    const std::uint32_t foreign_second = notify_as_other_application();
    ASSERT_EQ(std::vector<std::uint32_t>({foreign_first, foreign_second}),
              std::vector<std::uint32_t>({first, second}));
    if (!c.restart_while_running) notifier_ = gtk::make_notifier(ids_file_);
    const std::uint32_t own = show(make_toast(ToastActions::None), {});

    const std::size_t closes_before = closed_ids().size();
    Status cleared = clear_all();
    ASSERT_TRUE(cleared.ok()) << cleared.error();
    const std::vector<std::uint32_t> closed = closed_ids();
    EXPECT_EQ(std::vector<std::uint32_t>(
                  closed.begin() + static_cast<std::ptrdiff_t>(closes_before), closed.end()),
              std::vector<std::uint32_t>{own});
    EXPECT_TRUE(open_ids().empty());
    EXPECT_FALSE(std::filesystem::exists(ids_file_));
  }
}

TEST_F(NotifierTest, AnUnreadableIdsFileIsAnEmptyList) {
  ASSERT_NO_FATAL_FAILURE(start_server({}));
  const std::string owner = server_owner();
  const std::string bus_line = std::string("bus ") + g_dbus_connection_get_guid(bus());
  struct Case {
    const char* name;
    std::string content;  // of the ids file; "<victim>" stands for a notification's id
    bool warned;
  };
  const std::vector<Case> cases = {
      {"empty", "", false},
      {"binary", std::string("\x00\xff\x13garbage", 10), true},
      {"no bus line", owner + " <victim>\n", true},
      {"bus line without guid", "bus 1234\n" + owner + " <victim>\n", true},
      {"a bad line among good ones", bus_line + "\n" + owner + " <victim>\n" + owner + " 12x\n",
       true},
      {"id zero", bus_line + "\n" + owner + " 0\n" + owner + " <victim>\n", true},
      {"id out of range", bus_line + "\n" + owner + " 4294967296\n", true},
      {"not a unique name", bus_line + "\norg.example.App <victim>\n", true},
      {"last line unfinished", bus_line + "\n" + owner + " <victim>", true},
      {"too big", bus_line + "\n" + std::string(70000, ' ') + "\n", true},
      {"another session bus", "bus 0123456789abcdef0123456789abcdef\n" + owner + " <victim>\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Another application's notification, named by the file.
    const std::uint32_t victim = notify_as_other_application();
    std::string content = c.content;
    if (auto at = content.find("<victim>"); at != std::string::npos) {
      content.replace(at, 8, std::to_string(victim));
    }
    notifier_.reset();
    {
      std::ofstream out(ids_file_, std::ios::binary | std::ios::trunc);
      out << content;
    }
    auto sink = std::make_shared<test::LogCapture>();
    log::set_sink(sink);
    notifier_ = gtk::make_notifier(ids_file_);
    const std::uint32_t own = show(make_toast(ToastActions::None), {});
    const std::size_t closes_before = closed_ids().size();
    Status cleared = clear_all();
    log::set_sink(nullptr);
    ASSERT_TRUE(cleared.ok()) << cleared.error();

    const std::vector<std::uint32_t> closed = closed_ids();
    EXPECT_EQ(std::vector<std::uint32_t>(
                  closed.begin() + static_cast<std::ptrdiff_t>(closes_before), closed.end()),
              std::vector<std::uint32_t>{own});
    std::vector<std::string> warnings;
    for (const log::Record& r : sink->records) {
      if (r.level == log::Level::Warn) warnings.push_back(r.target + " " + r.message);
    }
    if (c.warned) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].rfind("velmora_desktop список уведомлений прошлого запуска не "
                                  "прочитан: " +
                                      ids_file_ + ": ",
                                  0),
                0u)
          << warnings[0];
    } else {
      EXPECT_TRUE(warnings.empty()) << warnings[0];
    }
  }
}

TEST_F(NotifierTest, TheIdsFileKeepsTheNewestNotifications) {
  ASSERT_NO_FATAL_FAILURE(start_server({}));
  const std::string owner = server_owner();
  const std::string bus_line = std::string("bus ") + g_dbus_connection_get_guid(bus());
  // An earlier run left more ids than are kept (1000..1299, oldest first).
  std::string content = bus_line + "\n";
  for (int id = 1000; id < 1300; ++id) content += owner + " " + std::to_string(id) + "\n";
  notifier_.reset();
  {
    std::ofstream out(ids_file_, std::ios::binary | std::ios::trunc);
    out << content;
  }
  notifier_ = gtk::make_notifier(ids_file_);
  const std::uint32_t own = show(make_toast(ToastActions::None), {});

  const std::vector<std::string> lines = ids_file_lines();
  ASSERT_EQ(lines.size(), 257u);
  EXPECT_EQ(lines[0], bus_line);
  EXPECT_EQ(lines[1], owner + " 1045");
  EXPECT_EQ(lines[255], owner + " 1299");
  EXPECT_EQ(lines[256], owner + " " + std::to_string(own));
}

}  // namespace
}  // namespace velmora::dbus_test
