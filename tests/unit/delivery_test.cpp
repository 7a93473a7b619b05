/*
 * Tests notification delivery end to end against fake::FakePlatform. The fake records the toasts
 * the notifier was given (with their on_activated callbacks), the shell's calls, navigations and
 * injected scripts, and the log lines. A test plays a user's click by calling a stored
 * on_activated directly. The areas covered are: how an activation is parsed into Open, Read or
 * Reply; when notify shows a toast and with which buttons; what each click does depending on
 * whether the page is on the portal; and the sign-out clearing and unread counter. A test removes
 * a service by setting it to null in platform::services().
 */
#include "notify/delivery.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/launch.hpp"
#include "bridge/page.hpp"
#include "fake/fake_platform.hpp"
#include "notify/badge.hpp"
#include "notify/toast.hpp"
#include "tray/strings.hpp"

namespace velmora::notify {
namespace {

using Kind = ToastAction::Kind;
using platform::ToastActivation;

// kPortalPage is on the portal, where clicks are carried out by scripts in the page. kOfflinePage
// is a data URL off the portal, which drives the paths that navigate instead of running a script.
constexpr const char* kPortalPage = "https://velmora.com/feed";
constexpr const char* kOfflinePage = "data:text/html,offline";

// A bad address records a test failure. It still returns the start address, so the caller's
// comparison can run.
url::Url address(const char* text) {
  auto parsed = url::Url::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(app::start_address(std::nullopt));
}

// The leading true marks the toast as actually activated. The table below shows that with false,
// any arguments parse as Open.
ToastActivation activation(std::string arguments, std::optional<std::string> reply = {}) {
  return {true, std::move(arguments), std::move(reply)};
}

// The window was brought forward (un-minimised, shown, focused).
bool brought_forward(const fake::FakeShell& shell) {
  // Each call is looked for anywhere in the recorded list, so their order is not checked.
  auto has = [&](const char* call) {
    return std::find(shell.calls.begin(), shell.calls.end(), call) != shell.calls.end();
  };
  return has("unminimise") && has("show") && has("focus");
}

// Only the title is set. With no kind, id, room or link, notify treats the request as a plain
// notification.
bridge::NotifyRequest request(std::string title) {
  bridge::NotifyRequest r;
  r.title = std::move(title);
  return r;
}

// ------------------------------------------------------------ activation ---

TEST(ToastActivationParse, Table) {
  // Only the exact lowercase words "read" and "reply" are recognised. Reply text is trimmed,
  // including non-breaking and em spaces. A reply that is blank or missing falls back to Open.
  // Text typed alongside read or open is dropped.
  struct Case {
    ToastActivation in;
    Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {{false, "read", std::nullopt}, Kind::Open, ""},
      {{false, "reply", "hi"}, Kind::Open, ""},
      {activation("open"), Kind::Open, ""},
      {activation(""), Kind::Open, ""},
      {activation("read"), Kind::Read, ""},
      {activation("read", "ignored"), Kind::Read, ""},
      {activation("READ"), Kind::Open, ""},
      {activation("read "), Kind::Open, ""},
      {activation("reply", "  hi  "), Kind::Reply, "hi"},
      {activation("reply", "a b"), Kind::Reply, "a b"},
      {activation("reply", "\t\nline\r\n"), Kind::Reply, "line"},
      {activation("reply", "\u00A0hi\u2003"), Kind::Reply, "hi"},
      {activation("reply", "   "), Kind::Open, ""},
      {activation("reply", ""), Kind::Open, ""},
      {activation("reply"), Kind::Open, ""},
      {activation("open", "typed but opened"), Kind::Open, ""},
      {activation("Reply", "hi"), Kind::Open, ""},
  };
  for (const auto& c : cases) {
    auto action = parse_toast_activation(c.in);
    EXPECT_EQ(action.kind, c.kind) << c.in.arguments << " / " << c.in.reply.value_or("(none)");
    EXPECT_EQ(action.text, c.text) << c.in.arguments;
  }
}

// ------------------------------------------------------------ show_toast ---

// The answer show_toast gives (nullopt while none has arrived).
std::optional<Status> answer_of_show(const platform::Toast& toast,
                                     std::function<void(const ToastAction&)> handler) {
  // The callback writes into a local through a reference, and the value is read as soon as
  // show_toast returns. A notifier that holds its answer therefore leaves this as nullopt.
  std::optional<Status> answer;
  show_toast(toast, std::move(handler), [&](Status status) { answer = std::move(status); });
  return answer;
}

TEST(ShowToast, PassesTheToastAndParsesActivations) {
  fake::FakePlatform fake;
  std::vector<ToastAction> seen;
  platform::Toast toast;
  toast.xml = "<toast/>";
  toast.title = "t";
  auto status = answer_of_show(toast, [&](const ToastAction& a) { seen.push_back(a); });
  ASSERT_TRUE(status.has_value() && status->ok());
  ASSERT_EQ(fake.notifier.shown.size(), 1u);
  EXPECT_EQ(fake.notifier.shown[0].toast.xml, "<toast/>");
  EXPECT_EQ(fake.notifier.shown[0].toast.title, "t");

  // Calling the stored callback plays a click. The second call has its activated flag false, so
  // its "read" must arrive as Open.
  fake.notifier.shown[0].on_activated(activation("reply", " ok "));
  fake.notifier.shown[0].on_activated({false, "read", std::nullopt});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].kind, Kind::Reply);
  EXPECT_EQ(seen[0].text, "ok");
  EXPECT_EQ(seen[1].kind, Kind::Open);
}

// No notifier, or one that refuses: the answer is the error, at once.
TEST(ShowToast, FailuresAreTheAnswer) {
  // When no notifier is present, the answer is a fixed message. When the notifier refuses, its own
  // error text is passed through unchanged.
  struct Case {
    bool notifier;
    const char* error;
  };
  for (const auto& c :
       {Case{false, "notifications are not available"}, Case{true, "no notification service"}}) {
    fake::FakePlatform fake;
    if (c.notifier) {
      fake.notifier.show_error = c.error;
    } else {
      // Each iteration builds a fresh FakePlatform, so nulling the notifier here does not affect
      // the other case.
      platform::services().notifier = nullptr;
    }
    auto status = answer_of_show(platform::Toast{}, [](const ToastAction&) {});
    ASSERT_TRUE(status.has_value()) << c.error;
    ASSERT_FALSE(status->ok()) << c.error;
    EXPECT_EQ(status->error(), c.error);
  }
}

// ----------------------------------------------------------- show_notice ---

TEST(ShowNotice, PlainToastWhoseEveryActionBringsTheWindowForward) {
  fake::FakePlatform fake;
  // The window is hidden, unfocused and minimised, so a click has to restore all three.
  fake.open_window(kPortalPage, false, false);
  fake.shell.minimised = true;
  show_notice("Title", std::string("Body"));
  ASSERT_EQ(fake.notifier.shown.size(), 1u);
  const auto& toast = fake.notifier.shown[0].toast;
  EXPECT_EQ(toast.actions, ToastActions::None);
  EXPECT_EQ(toast.title, "Title");
  EXPECT_EQ(toast.body, std::optional<std::string>("Body"));
  // The expected XML is built with the current locale's UI table, so this check follows whatever
  // locale earlier tests stored.
  EXPECT_EQ(toast.xml, build_toast_xml("Title", std::string("Body"), ToastActions::None,
                                       tray::ui_table(tray::current_locale())));

  // The records are reset before each kind, so every activation is checked on its own. A notice
  // only raises the window: it never navigates or runs a script.
  for (const char* args : {"open", "read", "reply"}) {
    fake.shell.calls.clear();
    fake.shell.visible = false;
    fake.notifier.shown[0].on_activated(activation(args, "text"));
    EXPECT_TRUE(brought_forward(fake.shell)) << args;
    EXPECT_TRUE(fake.shell.visible) << args;
    EXPECT_TRUE(fake.shell.navigations.empty()) << args;
    EXPECT_TRUE(fake.shell.scripts.empty()) << args;
  }
}

TEST(ShowNotice, FailureIsOneWarnLine) {
  fake::FakePlatform fake;
  // The warning line is the fixed "WARN velmora_desktop:" prefix, a fixed phrase, then the
  // notifier's error text.
  fake.notifier.show_error = "denied";
  show_notice("Title", std::nullopt);
  EXPECT_EQ(fake.logs->lines(),
            std::vector<std::string>{"WARN velmora_desktop: уведомление не показано: denied"});
}

TEST(ShowNotice, TheFailureIsLoggedWhenTheServiceAnswers) {
  fake::FakePlatform fake;
  fake.notifier.show_error = "timed out";
  // With hold_answers, the notifier keeps its answer callbacks instead of calling them. This shows
  // that the warning is written from the answer, not when the toast is shown.
  fake.notifier.hold_answers = true;
  show_notice("Title", std::nullopt);
  EXPECT_TRUE(fake.logs->records.empty());
  ASSERT_EQ(fake.notifier.held_answers.size(), 1u);
  fake.notifier.held_answers[0]();
  EXPECT_EQ(fake.logs->lines(),
            std::vector<std::string>{"WARN velmora_desktop: уведомление не показано: timed out"});
}

// ---------------------------------------------------------------- notify ---

TEST(Notify, ShownUnlessTheWindowIsInFront) {
  // A toast is skipped only when the window is known to be visible, focused and not minimised. A
  // failed visibility or focus query counts as not in front, so the toast is shown. A failed
  // minimised query counts as not minimised. That is why the last case, with minimised set but its
  // query failing, shows nothing.
  struct Case {
    bool visible, focused, minimised;
    std::optional<std::string> visible_error, focused_error, minimised_error;
    bool shown;
  };
  const Case cases[] = {
      {true, true, false, {}, {}, {}, false},
      {false, false, false, {}, {}, {}, true},
      {true, false, false, {}, {}, {}, true},
      {true, true, true, {}, {}, {}, true},
      {false, true, false, {}, {}, {}, true},
      {true, true, false, "gone", {}, {}, true},   // visibility unknown
      {true, true, false, {}, "gone", {}, true},   // focus unknown
      {true, true, false, {}, {}, "gone", false},  // minimised unknown counts as no
      {true, true, true, {}, {}, "gone", false},
  };
  // The index labels which table row failed, since the rows have no names.
  int i = 0;
  for (const auto& c : cases) {
    fake::FakePlatform fake;
    fake.open_window(kPortalPage, c.visible, c.focused);
    fake.shell.minimised = c.minimised;
    fake.shell.visible_error = c.visible_error;
    fake.shell.focused_error = c.focused_error;
    fake.shell.minimised_error = c.minimised_error;
    notify(request("hello"));
    EXPECT_EQ(fake.notifier.shown.size(), c.shown ? 1u : 0u) << "case " << i;
    ++i;
  }
}

// First no window was ever opened, then the shell itself is removed. In both cases notify shows
// nothing.
TEST(Notify, NothingWithoutTheWindow) {
  fake::FakePlatform fake;
  notify(request("hello"));
  EXPECT_TRUE(fake.notifier.shown.empty());
  platform::services().shell = nullptr;
  notify(request("hello"));
  EXPECT_TRUE(fake.notifier.shown.empty());
}

TEST(Notify, Variants) {
  struct Case {
    const char* name;
    bridge::NotifyRequest req;
    ToastActions actions;
    std::optional<std::string> body;
  };
  // Builds a request titled "T" with the four optional fields that choose the toast's variant.
  auto make = [](std::optional<std::string> kind, std::optional<std::string> id,
                 std::optional<std::string> room, std::optional<std::string> body) {
    auto r = request("T");
    r.kind = std::move(kind);
    r.id = std::move(id);
    r.room_id = std::move(room);
    r.body = std::move(body);
    return r;
  };
  // The kind must be exactly "bell" or "chat". A bell needs an id to get ReadAndOpen, and a chat
  // needs a room to get ReplyAndOpen. Every other request gets None. A body is kept only for a
  // chat toast with buttons, and only when not blank: "   " becomes nullopt. A bell's body is
  // always dropped.
  const Case cases[] = {
      {"bell", make("bell", "n1", {}, "body"), ToastActions::ReadAndOpen, std::nullopt},
      {"bell without id", make("bell", {}, {}, "body"), ToastActions::None, std::nullopt},
      {"Bell", make("Bell", "n1", {}, {}), ToastActions::None, std::nullopt},
      {"bell with room", make("bell", "n1", "r1", {}), ToastActions::ReadAndOpen, std::nullopt},
      {"chat", make("chat", {}, "r1", "hey"), ToastActions::ReplyAndOpen, "hey"},
      {"chat with id", make("chat", "n1", "r1", "hey"), ToastActions::ReplyAndOpen, "hey"},
      {"chat blank body", make("chat", {}, "r1", "   "), ToastActions::ReplyAndOpen, std::nullopt},
      {"chat without body", make("chat", {}, "r1", {}), ToastActions::ReplyAndOpen, std::nullopt},
      {"chat without room", make("chat", "n1", {}, "hey"), ToastActions::None, std::nullopt},
      {"CHAT", make("CHAT", {}, "r1", "hey"), ToastActions::None, std::nullopt},
      {"no kind", make({}, "n1", "r1", "hey"), ToastActions::None, std::nullopt},
      {"other kind", make("task", "n1", "r1", "hey"), ToastActions::None, std::nullopt},
  };
  for (const auto& c : cases) {
    fake::FakePlatform fake;
    fake.open_window(kPortalPage, false, false);
    notify(c.req);
    ASSERT_EQ(fake.notifier.shown.size(), 1u) << c.name;
    const auto& toast = fake.notifier.shown[0].toast;
    EXPECT_EQ(toast.actions, c.actions) << c.name;
    EXPECT_EQ(toast.title, "T") << c.name;
    EXPECT_EQ(toast.body, c.body) << c.name;
    EXPECT_EQ(toast.xml,
              build_toast_xml("T", c.body, c.actions, tray::ui_table(tray::current_locale())))
        << c.name;
  }
}

// The same request is shown under two locales. The button texts must follow the locale in effect
// when each toast is built, both in the toast's fields and in the XML attributes.
TEST(Notify, ButtonsFollowTheLocaleAtBuildTime) {
  fake::FakePlatform fake;
  fake.open_window(kPortalPage, false, false);
  auto r = request("T");
  r.kind = "bell";
  r.id = "n1";
  tray::store_locale(tray::Locale::En);
  notify(r);
  tray::store_locale(tray::Locale::Az);
  notify(r);
  ASSERT_EQ(fake.notifier.shown.size(), 2u);
  EXPECT_EQ(fake.notifier.shown[0].toast.buttons.mark_read, "Mark as read");
  EXPECT_NE(fake.notifier.shown[0].toast.xml.find(R"(content="Mark as read" arguments="read")"),
            std::string::npos);
  EXPECT_EQ(fake.notifier.shown[1].toast.buttons.mark_read, "Oxundu");
  EXPECT_NE(fake.notifier.shown[1].toast.xml.find(R"(content="Aç" arguments="open")"),
            std::string::npos);
}

TEST(Notify, FailureIsOneWarnLine) {
  fake::FakePlatform fake;
  fake.open_window(kPortalPage, false, false);
  fake.notifier.show_error = "platform down";
  notify(request("T"));
  EXPECT_EQ(
      fake.logs->lines(),
      std::vector<std::string>{"WARN velmora_desktop: уведомление не показано: platform down"});
}

// Shows one notification for `r` with the window hidden, then moves the page to
// `page` and activates it.
void activate(fake::FakePlatform& fake, const bridge::NotifyRequest& r, const char* page,
              const ToastActivation& act) {
  // The window is opened hidden so that notify really shows the toast. The page is moved only
  // afterwards, and the records are cleared, so everything the click does is measured on its own.
  fake.open_window(kPortalPage, false, false);
  notify(r);
  ASSERT_EQ(fake.notifier.shown.size(), 1u);
  fake.shell.address = page;
  fake.shell.calls.clear();
  fake.shell.navigations.clear();
  fake.shell.scripts.clear();
  fake.notifier.shown[0].on_activated(act);
}

// A plain toast opens its target whatever button was pressed. The relative link is resolved
// against the portal, and open_script gets that target as both the address to open and the final
// target, with no id.
TEST(NotifyPlain, EveryActionOpensTheTarget) {
  for (const char* args : {"open", "read", "reply"}) {
    fake::FakePlatform fake;
    auto r = request("T");
    r.link = "/tasks/7?tab=2#c1";
    activate(fake, r, kPortalPage, activation(args, "hi"));
    const auto target = address("https://velmora.com/tasks/7?tab=2#c1");
    EXPECT_TRUE(brought_forward(fake.shell)) << args;
    EXPECT_EQ(fake.shell.scripts,
              std::vector<std::string>{bridge::open_script(target, std::nullopt, target)})
        << args;
  }
}

TEST(NotifyPlain, LinkOutsideThePortalTargetsTheStartAddress) {
  // A link to another host, to the portal on another port, or an empty link all fall back to the
  // start address. Because the page is off the portal, this is a navigation, not a script.
  for (const char* link : {"https://example.com/x", "https://velmora.com:8443/chat", ""}) {
    fake::FakePlatform fake;
    auto r = request("T");
    r.link = link;
    activate(fake, r, kOfflinePage, activation("open"));
    EXPECT_EQ(fake.shell.navigations, std::vector<std::string>{"https://velmora.com/dashboard"})
        << link;
    EXPECT_TRUE(fake.shell.scripts.empty()) << link;
  }
}

bridge::NotifyRequest bell(std::optional<std::string> href) {
  auto r = request("Bell");
  r.kind = "bell";
  r.id = "n-42";
  r.link = "/tasks/42";
  r.href = std::move(href);
  return r;
}

// On the portal, Read runs the mark-read script with the bell's id and its resolved link, without
// navigating.
TEST(NotifyBell, ReadRunsTheMarkReadScript) {
  fake::FakePlatform fake;
  activate(fake, bell("/inbox"), kPortalPage, activation("read"));
  const auto target = address("https://velmora.com/tasks/42");
  EXPECT_EQ(fake.shell.scripts, std::vector<std::string>{bridge::mark_read_script("n-42", target)});
  EXPECT_TRUE(fake.shell.navigations.empty());
}

// Off the portal no script can run, so Read only raises the window and navigates to the bell's
// link.
TEST(NotifyBell, ReadOffThePortalBringsTheWindowAndNavigates) {
  fake::FakePlatform fake;
  activate(fake, bell("/inbox"), kOfflinePage, activation("read"));
  EXPECT_TRUE(fake.shell.scripts.empty());
  EXPECT_TRUE(brought_forward(fake.shell));
  EXPECT_EQ(fake.shell.navigations, std::vector<std::string>{"https://velmora.com/tasks/42"});
}

// When the bell carries a portal href, Open asks the page to open that href with the bell's id,
// and the link serves as the target.
TEST(NotifyBell, OpenAsksThePageForTheHrefWithTheId) {
  fake::FakePlatform fake;
  activate(fake, bell("/inbox?x=1"), kPortalPage, activation("open"));
  const auto href = address("https://velmora.com/inbox?x=1");
  const auto target = address("https://velmora.com/tasks/42");
  EXPECT_EQ(fake.shell.scripts,
            std::vector<std::string>{bridge::open_script(href, std::string("n-42"), target)});
}

TEST(NotifyBell, OpenWithoutPortalHrefGoesToTheTarget) {
  // With no href, or an href off the portal, there is nothing to hand the page, so even on the
  // portal the window navigates straight to the bell's link.
  for (std::optional<std::string> href :
       {std::optional<std::string>{}, std::optional<std::string>("https://example.com/a")}) {
    fake::FakePlatform fake;
    // A reply action on a bell toast counts as Open too.
    activate(fake, bell(href), kPortalPage, activation("reply", "x"));
    EXPECT_TRUE(fake.shell.scripts.empty()) << href.value_or("(none)");
    EXPECT_EQ(fake.shell.navigations, std::vector<std::string>{"https://velmora.com/tasks/42"});
  }
}

bridge::NotifyRequest chat(std::optional<std::string> thread) {
  auto r = request("Anna");
  r.kind = "chat";
  r.room_id = "room-1";
  r.thread_root_id = std::move(thread);
  r.body = "see you";
  r.link = "/chat/room-1?m=5";
  return r;
}

// The reply text reaches the page trimmed, and the thread root is passed through whether or not it
// is set. The failure message built into the script is in the stored locale. No second toast is
// shown.
TEST(NotifyChat, ReplySendsTheTrimmedTextThroughThePage) {
  for (std::optional<std::string> thread :
       {std::optional<std::string>{}, std::optional<std::string>("t-9")}) {
    fake::FakePlatform fake;
    tray::store_locale(tray::Locale::En);
    activate(fake, chat(thread), kPortalPage, activation("reply", "  hi  "));
    const auto target = address("https://velmora.com/chat/room-1?m=5");
    EXPECT_EQ(fake.shell.scripts,
              std::vector<std::string>{bridge::reply_script(
                  "room-1", "hi", thread, "Reply not sent — open the chat", target)});
    EXPECT_EQ(fake.notifier.shown.size(), 1u);
  }
}

// Unlike button texts, which are fixed when the toast is built, the reply-failed message is taken
// from the locale in effect when the toast is clicked.
TEST(NotifyChat, ReplyFailedTextIsTheLocaleAtActivation) {
  fake::FakePlatform fake;
  tray::store_locale(tray::Locale::En);
  fake.open_window(kPortalPage, false, false);
  notify(chat(std::nullopt));
  tray::store_locale(tray::Locale::Ru);
  fake.notifier.shown[0].on_activated(activation("reply", "ok"));
  const auto target = address("https://velmora.com/chat/room-1?m=5");
  EXPECT_EQ(fake.shell.scripts,
            std::vector<std::string>{bridge::reply_script(
                "room-1", "ok", std::nullopt, "Ответ не отправлен — откройте чат", target)});
}

TEST(NotifyChat, BlankReplyAndReadActLikeOpen) {
  // A blank reply and Read both behave as Open on a chat toast: open_script with the chat link as
  // both href and target, and no id.
  for (auto act : {activation("reply", "   "), activation("read"), activation("open")}) {
    fake::FakePlatform fake;
    activate(fake, chat(std::nullopt), kPortalPage, act);
    const auto target = address("https://velmora.com/chat/room-1?m=5");
    EXPECT_EQ(fake.shell.scripts,
              std::vector<std::string>{bridge::open_script(target, std::nullopt, target)})
        << act.arguments;
    EXPECT_EQ(fake.notifier.shown.size(), 1u);
  }
}

// Off the portal, a reply cannot be sent. The window navigates to the chat, and a second toast
// reports the failure in the stored locale, with no body and no buttons.
TEST(NotifyChat, ReplyOffThePortalOpensTheChatAndShowsReplyFailed) {
  fake::FakePlatform fake;
  tray::store_locale(tray::Locale::Az);
  activate(fake, chat("t-9"), kOfflinePage, activation("reply", "hi"));
  EXPECT_TRUE(fake.shell.scripts.empty());
  EXPECT_EQ(fake.shell.navigations,
            std::vector<std::string>{"https://velmora.com/chat/room-1?m=5"});
  ASSERT_EQ(fake.notifier.shown.size(), 2u);
  const auto& failed = fake.notifier.shown[1].toast;
  EXPECT_EQ(failed.title, "Cavab göndərilmədi — söhbəti açın");
  EXPECT_EQ(failed.body, std::nullopt);
  EXPECT_EQ(failed.actions, ToastActions::None);

  // The reply-failed notice opens the chat like a plain notification.
  fake.shell.address = kOfflinePage;
  // The fake moved the address when it navigated, so the page is set back off the portal to force
  // the navigation path once more.
  fake.shell.navigations.clear();
  fake.notifier.shown[1].on_activated(activation("open"));
  EXPECT_EQ(fake.shell.navigations,
            std::vector<std::string>{"https://velmora.com/chat/room-1?m=5"});
}

// The first reply showed the failure notice while the notifier still worked. The second reply
// finds it failing, and that failure must show up as a single warning line.
TEST(NotifyChat, ReplyFailedNoticeThatCannotBeShownIsLogged) {
  fake::FakePlatform fake;
  activate(fake, chat(std::nullopt), kOfflinePage, activation("reply", "hi"));
  ASSERT_EQ(fake.notifier.shown.size(), 2u);  // shown while the notifier still worked
  fake.logs->records.clear();
  fake.notifier.show_error = "gone";
  fake.shell.address = kOfflinePage;  // the first fallback navigated away
  fake.notifier.shown[0].on_activated(activation("reply", "hi"));
  EXPECT_EQ(fake.logs->lines(),
            std::vector<std::string>{"WARN velmora_desktop: уведомление не показано: gone"});
}

// -------------------------------------------------------------- sign-out ---

TEST(SignOutClearing, OnlyAtTheLoginPathWithNothingUnread) {
  // Notifications are cleared only when the address's path is exactly /login on one of the two
  // portal hosts, over https on the default port, and the unread count is zero. A query or
  // fragment is allowed. The largest uint32 value checks that no count is ever treated as zero.
  struct Case {
    std::optional<std::string> page;
    std::uint32_t count;
    bool cleared;
  };
  const Case cases[] = {
      {"https://velmora.com/login", 0, true},
      {"https://velmora.com/login?next=%2Fchat", 0, true},
      {"https://www.velcargo.az/login#top", 0, true},
      {"https://velmora.com/login/", 0, false},
      {"https://velmora.com/logins", 0, false},
      {"https://velmora.com/dashboard", 0, false},
      {"https://example.com/login", 0, false},
      {"https://login.live.com/login", 0, false},
      {"https://velmora.com:8443/login", 0, false},
      {"http://velmora.com/login", 0, false},
      {"https://velmora.com/login", 1, false},
      {"https://velmora.com/login", 4294967295u, false},
      {std::nullopt, 0, false},  // address unreadable
  };
  for (const auto& c : cases) {
    fake::FakePlatform fake;
    // The window opens on the feed, and the shell's address is then replaced with each case's
    // page; nullopt plays an address that cannot be read.
    fake.open_window("https://velmora.com/feed");
    fake.shell.address = c.page;
    clear_notifications_on_sign_out(c.count);
    const auto label = c.page.value_or("(none)") + " " + std::to_string(c.count);
    // clears counts the calls to clear, so exactly one call means one clearing, with no repeat.
    EXPECT_EQ(fake.notifier.clears, c.cleared ? 1 : 0) << label;
    if (c.cleared) {
      EXPECT_EQ(
          fake.logs->lines(),
          std::vector<std::string>{"INFO velmora_desktop: выход из портала — уведомления убраны"})
          << label;
    } else {
      EXPECT_TRUE(fake.logs->records.empty()) << label;
    }
  }
}

TEST(SignOutClearing, NoWindowNothingCleared) {
  // No window was opened, so there is no address to check and nothing is cleared or logged.
  fake::FakePlatform fake;
  clear_notifications_on_sign_out(0);
  EXPECT_EQ(fake.notifier.clears, 0);
  EXPECT_TRUE(fake.logs->records.empty());
}

// The clear is requested at once, but the INFO line is written only when the held answer runs.
TEST(SignOutClearing, TheResultIsLoggedWhenTheServiceAnswers) {
  fake::FakePlatform fake;
  fake.open_window("https://velmora.com/login");
  fake.notifier.hold_answers = true;
  clear_notifications_on_sign_out(0);
  EXPECT_EQ(fake.notifier.clears, 1);
  EXPECT_TRUE(fake.logs->records.empty());
  ASSERT_EQ(fake.notifier.held_answers.size(), 1u);
  fake.notifier.held_answers[0]();
  EXPECT_EQ(fake.logs->lines(), std::vector<std::string>{
                                    "INFO velmora_desktop: выход из портала — уведомления убраны"});
}

TEST(SignOutClearing, FailureIsOneWarnLine) {
  fake::FakePlatform fake;
  fake.open_window("https://velmora.com/login");
  fake.notifier.clear_error = "history locked";
  // A notifier that fails to clear logs its error. A missing notifier logs the same warning with
  // the fixed message.
  clear_notifications_on_sign_out(0);
  EXPECT_EQ(fake.logs->lines(),
            std::vector<std::string>{
                "WARN velmora_desktop: уведомления после выхода не убраны: history locked"});

  fake.logs->records.clear();
  platform::services().notifier = nullptr;
  clear_notifications_on_sign_out(0);
  EXPECT_EQ(fake.logs->lines(),
            std::vector<std::string>{"WARN velmora_desktop: уведомления после выхода не убраны: "
                                     "notifications are not available"});
}

// set_unread stores the count in unread_count and shows it as an overlay on the window. Going back
// to zero removes the overlay and resets the tooltip to the bare app name. Because the page is the
// login path, zero also clears notifications. The tray is created first so that it has a tooltip
// to set.
TEST(SetUnread, StoresRefreshesThenClearsAtSignOut) {
  fake::FakePlatform fake;
  fake.open_window("https://velmora.com/login?x=1");
  ASSERT_TRUE(fake.tray.create(platform::TraySpec{}).ok());
  set_unread(5);
  EXPECT_EQ(unread_count.load(), 5u);
  EXPECT_EQ(fake.shell.overlay_count, 5u);
  EXPECT_TRUE(fake.shell.overlay.has_value());
  EXPECT_EQ(fake.notifier.clears, 0);

  set_unread(0);
  EXPECT_EQ(unread_count.load(), 0u);
  EXPECT_FALSE(fake.shell.overlay.has_value());
  EXPECT_EQ(fake.tray.tooltip, "Velmora");
  EXPECT_EQ(fake.notifier.clears, 1);
}

}  // namespace
}  // namespace velmora::notify
