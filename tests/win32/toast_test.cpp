// The toast backend (toast.cpp) over a recording stand-in of the Windows
// notification platform: Wine has no WinRT toasts. The stand-in records the
// documents loaded, the notifier's identifier and the toasts shown, and lets
// the test activate a toast both ways the platform does: the toast object's
// Activated event, and the notification centre's activator (the registered
// class factory), which gets only the arguments and the user input.
#include <gtest/gtest.h>
#include <windows.h>
// The headers below build on windows.h.
#include <winstring.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/commands.hpp"
#include "message_pump.hpp"
#include "notify/delivery.hpp"
#include "notify/toast.hpp"
#include "notify/toast_registry.hpp"
#include "platform/log.hpp"
#include "platform/seams.hpp"
#include "platform/win32/com.hpp"
#include "platform/win32/internal.hpp"
#include "platform/win32/toast_platform.hpp"
#include "platform/win32/utf16.hpp"
#include "platform/win32/winrt_toast.hpp"
#include "tray/strings.hpp"
#include "velmora/config.hpp"

namespace velmora::win32 {
namespace {

using namespace velmora::win32::winrt;

// Run identity handed to make_notifier in SetUp. Every identity the backend writes into a document
// is this string, a dot and a per-notifier counter starting at 1, such as "0123456789abcdef.1" for
// the first show.
constexpr const char* kRun = "0123456789abcdef";
// IInspectable (mingw-w64's libraries do not define IID_IInspectable).
constexpr IID kIInspectable = {
    0xaf86e2e0, 0xb12d, 0x4c6a, {0x9c, 0x5a, 0xd7, 0xaa, 0x65, 0x10, 0x1e, 0x90}};

using velmora::win32::test::pump_until;

// Passing the length lets strings with embedded nulls come through whole. A null raw buffer yields
// an empty string.
std::string from_hstring(HSTRING h) {
  UINT32 length = 0;
  const wchar_t* raw = WindowsGetStringRawBuffer(h, &length);
  return raw ? narrow(std::wstring_view(raw, length)) : std::string();
}

// The caller owns the returned HSTRING. The result of WindowsCreateString is ignored, so on
// failure the handle stays null.
HSTRING to_hstring(const std::string& text) {
  std::wstring wide = widen(text);
  HSTRING h = nullptr;
  (void)WindowsCreateString(wide.data(), static_cast<UINT32>(wide.size()), &h);
  return h;
}

// A reference-counted object of interface I with the interfaces in `iids`.
template <class I>
class Object : public I {
 public:
  // Each subclass passes the interface IDs it answers to beyond IUnknown and IInspectable.
  explicit Object(std::vector<IID> iids) : iids_(std::move(iids)) {}
  virtual ~Object() = default;
  // Every accepted IID returns the same pointer, cast to I. An object therefore exposes a single
  // vtable even when it lists several IIDs: Document answers kIXmlDocument with its IXmlDocumentIO
  // pointer.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    bool known = IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, kIInspectable);
    for (const IID& iid : iids_) known = known || IsEqualIID(riid, iid);
    if (!known) return E_NOINTERFACE;
    *out = static_cast<I*>(this);
    // A successful query hands out a new reference, which the caller must release.
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  // Deletes the object when the last reference goes. Because refs_ starts at 1, a fresh `new`
  // already carries one owned reference for its creator.
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  // None of the IInspectable methods is needed by the backend under test, so all three refuse.
  HRESULT STDMETHODCALLTYPE GetIids(ULONG*, IID**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel*) override { return E_NOTIMPL; }

 private:
  std::vector<IID> iids_;
  std::atomic<ULONG> refs_{1};
};

// What the platform saw.
struct Recording {
  // Shared between a Toast and the Recording. The test can still read what was shown, and the
  // registered handlers, after the backend has dropped the toast object.
  struct Shown {
    std::string xml;
    // Cleared by ~Toast, which lets the tests see when the backend lets a toast go.
    bool alive = true;  // the toast object still exists
    Com<IToastActivatedHandler> activated;
    Com<IToastFailedHandler> failed;
  };
  // One entry per LoadXml call, in call order.
  std::vector<std::string> documents;  // every LoadXml
  // One entry per CreateToastNotifierWithId call. The first test expects three identical entries
  // for three shows.
  std::vector<std::string> notifier_ids;
  std::vector<std::shared_ptr<Shown>> toasts;  // in the order shown
  // Holds the reference taken in register_class until TearDown releases it.
  IClassFactory* activator_factory = nullptr;
  // Braced GUID text as produced by StringFromGUID2.
  std::wstring activator_clsid;
  // Counts revoke_class calls that carry the cookie register_class handed out. TearDown expects
  // exactly one.
  int revoked = 0;
};
// The platform lambdas capture nothing and reach the test's Recording through this pointer. It is
// set in SetUp and cleared in TearDown.
Recording* g_recording = nullptr;

// Keeps the loaded text so ToastFactory can copy it into the Shown record of the toast built from
// it.
class Document final : public Object<IXmlDocumentIO> {
 public:
  Document() : Object({kIXmlDocumentIO, kIXmlDocument}) {}
  HRESULT STDMETHODCALLTYPE LoadXml(HSTRING xml) override {
    text = from_hstring(xml);
    g_recording->documents.push_back(text);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE LoadXmlWithSettings(HSTRING, IInspectable*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SaveToFileAsync(IInspectable*, IInspectable**) override {
    return E_NOTIMPL;
  }
  std::string text;
};

class Toast final : public Object<IToastNotification> {
 public:
  explicit Toast(std::shared_ptr<Recording::Shown> shown)
      : Object({kIToastNotification}), shown_(std::move(shown)) {}
  // Marks the shared record so tests can tell whether the backend still holds this toast.
  ~Toast() override { shown_->alive = false; }
  HRESULT STDMETHODCALLTYPE get_Content(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ExpirationTime(IInspectable*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ExpirationTime(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_Dismissed(IUnknown*, EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_Dismissed(EventRegistrationToken) override { return E_NOTIMPL; }
  // Keeps only the latest handler, so a second registration replaces the first. The remove_
  // methods succeed without dropping it, so tests can still invoke it later.
  HRESULT STDMETHODCALLTYPE add_Activated(IToastActivatedHandler* handler,
                                          EventRegistrationToken* token) override {
    shown_->activated = Com<IToastActivatedHandler>(handler);
    token->value = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_Activated(EventRegistrationToken) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE add_Failed(IToastFailedHandler* handler,
                                       EventRegistrationToken* token) override {
    shown_->failed = Com<IToastFailedHandler>(handler);
    token->value = 2;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_Failed(EventRegistrationToken) override { return S_OK; }
  const std::shared_ptr<Recording::Shown>& shown() const { return shown_; }

 private:
  std::shared_ptr<Recording::Shown> shown_;
};

class ToastFactory final : public Object<IToastNotificationFactory> {
 public:
  ToastFactory() : Object({kIToastNotificationFactory}) {}
  // Only Document objects made by platform.activate can be converted. Any other content gets
  // E_INVALIDARG.
  HRESULT STDMETHODCALLTYPE CreateToastNotification(IInspectable* content,
                                                    IToastNotification** result) override {
    auto* document = dynamic_cast<Document*>(content);
    if (!document) return E_INVALIDARG;
    auto shown = std::make_shared<Recording::Shown>();
    shown->xml = document->text;
    *result = new Toast(shown);
    pending = shown;
    return S_OK;
  }
  static inline std::shared_ptr<Recording::Shown> pending;
};

class Notifier final : public Object<IToastNotifier> {
 public:
  Notifier() : Object({kIToastNotifier}) {}
  // Records the shown toast but keeps no reference to it. The toast's lifetime therefore rests on
  // the backend alone, which the duplicate-click test checks through `alive`.
  HRESULT STDMETHODCALLTYPE Show(IToastNotification* notification) override {
    auto* toast = dynamic_cast<Toast*>(notification);
    if (!toast) return E_INVALIDARG;
    g_recording->toasts.push_back(toast->shown());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Hide(IToastNotification*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Setting(int*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddToSchedule(IInspectable*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveFromSchedule(IInspectable*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetScheduledToastNotifications(IInspectable**) override {
    return E_NOTIMPL;
  }
};

class Manager final : public Object<IToastNotificationManagerStatics> {
 public:
  Manager() : Object({kIToastNotificationManagerStatics}) {}
  HRESULT STDMETHODCALLTYPE CreateToastNotifier(IToastNotifier**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateToastNotifierWithId(HSTRING id,
                                                      IToastNotifier** result) override {
    g_recording->notifier_ids.push_back(from_hstring(id));
    *result = new Notifier();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTemplateContent(int, IInspectable**) override { return E_NOTIMPL; }
};

class ActivatedArgs final : public Object<IToastActivatedEventArgs> {
 public:
  explicit ActivatedArgs(std::string arguments)
      : Object({kIToastActivatedEventArgs}), arguments_(std::move(arguments)) {}
  // Each call hands out a new HSTRING built from the stored arguments.
  HRESULT STDMETHODCALLTYPE get_Arguments(HSTRING* value) override {
    *value = to_hstring(arguments_);
    return S_OK;
  }

 private:
  std::string arguments_;
};

class FailedArgs final : public Object<IToastFailedEventArgs> {
 public:
  explicit FailedArgs(HRESULT code) : Object({kIToastFailedEventArgs}), code_(code) {}
  HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT* value) override {
    *value = code_;
    return S_OK;
  }

 private:
  HRESULT code_;
};

// Serves only what the backend needs. Two factory class names are accepted, each with its own
// interface, and anything else gets E_NOINTERFACE. Only XmlDocument can be activated; other names
// get REGDB_E_CLASSNOTREG.
ToastPlatform recording_platform() {
  ToastPlatform platform;
  platform.factory = [](const wchar_t* class_name, REFIID iid, void** out) -> HRESULT {
    const std::wstring_view name(class_name);
    *out = nullptr;
    if (name == L"Windows.UI.Notifications.ToastNotification" &&
        IsEqualIID(iid, kIToastNotificationFactory)) {
      *out = static_cast<IToastNotificationFactory*>(new ToastFactory());
      return S_OK;
    }
    if (name == L"Windows.UI.Notifications.ToastNotificationManager" &&
        IsEqualIID(iid, kIToastNotificationManagerStatics)) {
      *out = static_cast<IToastNotificationManagerStatics*>(new Manager());
      return S_OK;
    }
    return E_NOINTERFACE;
  };
  platform.activate = [](const wchar_t* class_name, IInspectable** out) -> HRESULT {
    if (std::wstring_view(class_name) != L"Windows.Data.Xml.Dom.XmlDocument") {
      return REGDB_E_CLASSNOTREG;
    }
    *out = new Document();
    return S_OK;
  };
  platform.register_class = [](REFCLSID clsid, IUnknown* class_factory, DWORD* cookie) -> HRESULT {
    // A braced GUID string is 38 characters plus the terminator, so 64 is enough.
    wchar_t text[64] = {};
    StringFromGUID2(clsid, text, 64);
    g_recording->activator_clsid = text;
    // The query adds the reference that TearDown later releases. activate_from_centre uses this
    // factory the way the notification centre would.
    if (FAILED(class_factory->QueryInterface(
            IID_IClassFactory, reinterpret_cast<void**>(&g_recording->activator_factory)))) {
      return E_NOINTERFACE;
    }
    *cookie = 7;
    return S_OK;
  };
  platform.revoke_class = [](DWORD cookie) {
    if (cookie == 7) ++g_recording->revoked;
  };
  return platform;
}

// The window and webview as the notification code sees them: a hidden window
// on a portal page, recording the scripts it is asked to run.
class RecordingShell final : public platform::Shell {
 public:
  Status create_main_window(const platform::MainWindowSpec&) override { return {}; }
  bool has_main_window() override { return true; }
  Status show() override { return note("show"); }
  Status hide() override { return note("hide"); }
  Status minimise() override { return note("minimise"); }
  Status unminimise() override { return note("unminimise"); }
  Status focus() override { return note("focus"); }
  Result<bool> is_visible() override { return false; }
  Result<bool> is_focused() override { return false; }
  Result<bool> is_minimised() override { return false; }
  Status set_theme(platform::Theme) override { return {}; }
  Status set_overlay(const std::optional<platform::Image>&, std::uint32_t) override { return {}; }
  // Reports the feed page, so the notification code sees the window on a portal page.
  Result<std::string> current_address() override { return std::string("https://velmora.com/feed"); }
  Status navigate(const std::string& address) override { return note("navigate " + address); }
  Status evaluate_script(const std::string& script) override {
    scripts.push_back(script);
    return {};
  }
  void set_command_handler(platform::CommandHandler) override {}
  void set_window_event_handler(
      std::function<void(const std::string&, platform::WindowEvent)>) override {}
  // Jobs go through post_job, so their effects appear only when messages are pumped. That is why
  // the tests wait with pump_until before checking scripts.
  Status post(std::function<void()> job) override { return post_job(std::move(job)); }
  void exit(int) override {}

  Status note(std::string call) {
    calls.push_back(std::move(call));
    return {};
  }
  std::vector<std::string> calls;
  std::vector<std::string> scripts;
};

class CapturingSink final : public log::Sink {
 public:
  // Locked because log records may arrive from other threads, such as the one raising the
  // Activated event.
  void write(const log::Record& record) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(record.message);
  }
  // Returns a copy taken under the lock.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// One notifier over the recording platform, installed as the process's.
class ToastBackend : public ::testing::Test {
 protected:
  // g_recording is set before make_notifier, so any platform call made while building the notifier
  // has somewhere to record.
  void SetUp() override {
    // The job window must exist before any posted job can run.
    ASSERT_NE(job_window(), nullptr);
    g_recording = &recording_;
    notifier_ = make_notifier(recording_platform(), kRun);
    // Counts activations the notifier does not attribute to this run, in place of any window
    // action.
    notifier_->set_unknown_activation_handler([this] { ++unknown_; });
    // The process-wide services are saved here and restored in TearDown.
    saved_ = platform::services();
    platform::services().shell = &shell_;
    platform::services().notifier = notifier_.get();
    // English texts give the button labels "Send" and "Mark as read" that the tests search for.
    tray::set_locale("en");
  }
  // Services are restored before the notifier is destroyed, so nothing global points at it.
  // Destroying the notifier must revoke its class exactly once. Only then is the factory reference
  // dropped and the global cleared.
  void TearDown() override {
    platform::services() = saved_;
    notifier_.reset();
    EXPECT_EQ(recording_.revoked, 1);
    if (recording_.activator_factory) recording_.activator_factory->Release();
    g_recording = nullptr;
  }

  // The arguments attribute that follows `marker` in toast `index`'s document.
  std::string arguments_of(std::size_t index, const std::string& marker) {
    // `at()` throws if no toast exists at that index.
    const std::string& xml = recording_.toasts.at(index)->xml;
    const std::size_t at = xml.find(marker);
    EXPECT_NE(at, std::string::npos) << marker << " in " << xml;
    std::smatch match;
    // Kept as a named string because the match refers into it until match[1] is copied out on
    // return. Searching from the marker takes the first arguments or launch attribute after it:
    // with the marker `<action content="Send"` the result is e.g. "0123456789abcdef.2|reply".
    const std::string rest = xml.substr(at);
    EXPECT_TRUE(std::regex_search(rest, match, std::regex("(?:arguments|launch)=\"([^\"]*)\"")));
    return match[1];
  }

  // The notification centre's activator, as the platform calls it.
  void activate_from_centre(const std::string& arguments,
                            std::optional<std::string> reply = std::nullopt) {
    ASSERT_NE(recording_.activator_factory, nullptr);
    // A new activator instance per call, created through the registered factory as the
    // notification centre does.
    Com<INotificationActivationCallback> activator;
    ASSERT_EQ(recording_.activator_factory->CreateInstance(
                  nullptr, kINotificationActivationCallback, activator.put_void()),
              S_OK);
    const std::wstring wide_arguments = widen(arguments);
    const std::wstring wide_reply = widen(reply.value_or(""));
    // The backend receives the reply only through this input, keyed "reply". Without a reply, no
    // input array is passed and the count is 0.
    NotificationUserInputData input{L"reply", wide_reply.c_str()};
    EXPECT_EQ(activator->Activate(L"az.velmora.intranet", wide_arguments.c_str(),
                                  reply ? &input : nullptr, reply ? 1 : 0),
              S_OK);
  }

  // The toast object's Activated event, from another thread as the platform raises it.
  void activate_by_event(std::size_t index, const std::string& arguments) {
    // The handler is copied, so it stays usable whatever happens to the record. The thread is
    // joined, so Invoke has returned, but anything it posts waits for the pump.
    Com<IToastActivatedHandler> handler = recording_.toasts.at(index)->activated;
    ASSERT_TRUE(handler);
    std::thread([handler, arguments] {
      Com<IInspectable> args(new ActivatedArgs(arguments), false);
      (void)handler->Invoke(nullptr, args.get());
    }).join();
  }

  void notify(bridge::NotifyRequest request) {
    // Exactly one toast must be shown per request.
    const std::size_t before = recording_.toasts.size();
    notify::notify(request);
    ASSERT_EQ(recording_.toasts.size(), before + 1);
  }

  // Chat requests carry the room both as room_id and in the link, e.g. room "room-1" gives link
  // "/chat/room-1".
  static bridge::NotifyRequest chat(std::string room, std::string body) {
    bridge::NotifyRequest r;
    r.title = "Chat " + room;
    r.body = std::move(body);
    r.kind = "chat";
    r.room_id = std::move(room);
    r.link = "/chat/" + *r.room_id;
    return r;
  }
  // Bell requests carry their id, which Mark as read must hand back.
  static bridge::NotifyRequest bell(std::string id) {
    bridge::NotifyRequest r;
    r.title = "Bell " + id;
    r.kind = "bell";
    r.id = std::move(id);
    r.link = "/notifications";
    return r;
  }

  // Declared before notifier_, so the recording outlives the notifier even without the reset in
  // TearDown.
  Recording recording_;
  RecordingShell shell_;
  std::unique_ptr<platform::Notifier> notifier_;
  platform::Services saved_;
  // Incremented by the handler set in SetUp.
  int unknown_ = 0;
};

TEST_F(ToastBackend, EachKindsDocumentIsShownUnderTheIdentifierCarryingItsIdentity) {
  const tray::UiTable& texts = tray::ui_table(tray::Locale::En);
  struct Case {
    const char* name;
    platform::Toast toast;
  };
  const Case cases[] = {
      {"bell",
       notify::make_toast("Bell", std::nullopt, platform::ToastActions::ReadAndOpen, texts)},
      {"chat", notify::make_toast("Chat", std::string("hello <b>"),
                                  platform::ToastActions::ReplyAndOpen, texts)},
      {"notice",
       notify::make_toast("Notice", std::string("body"), platform::ToastActions::None, texts)},
  };
  int answered = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Identities count shows from 1 per notifier. For i = 0 the first case gets
    // "0123456789abcdef.1", matching the launch and button arguments checked below.
    const std::string id = std::string(kRun) + "." + std::to_string(i + 1);
    // The completion callback may run later, so `answered` is awaited with pump_until after the
    // loop.
    notifier_->show(
        cases[i].toast, [](const platform::ToastActivation&) {},
        [&](Status status) {
          EXPECT_TRUE(status) << status.error();
          ++answered;
        });
    ASSERT_EQ(recording_.toasts.size(), i + 1) << cases[i].name;
    // The shown document is the toast's XML with the identity inserted, and nothing else.
    EXPECT_EQ(recording_.toasts[i]->xml, notify::with_toast_identity(cases[i].toast.xml, id))
        << cases[i].name;
    EXPECT_NE(recording_.toasts[i]->xml.find("<toast launch=\"" + id + "|open\">"),
              std::string::npos)
        << recording_.toasts[i]->xml;
  }
  // The body's markup stays text, the buttons carry the identity too.
  EXPECT_NE(recording_.toasts[1]->xml.find("<text>hello &lt;b&gt;</text>"), std::string::npos);
  // The reply button carries the identity and names the input its text comes from.
  EXPECT_NE(recording_.toasts[1]->xml.find("arguments=\"" + std::string(kRun) +
                                           ".2|reply\" hint-inputId=\"reply\""),
            std::string::npos);
  EXPECT_NE(recording_.toasts[0]->xml.find("arguments=\"" + std::string(kRun) + ".1|read\""),
            std::string::npos);
  // Each show creates its own notifier under the configured identifier.
  EXPECT_EQ(recording_.notifier_ids, std::vector<std::string>(3, std::string(config::kIdentifier)));
  ASSERT_TRUE(pump_until([&] { return answered == 3; }));
  // StringFromGUID2 adds braces, so the expected text is built with them.
  EXPECT_EQ(recording_.activator_clsid, L"{" + widen(VELMORA_TOAST_ACTIVATOR_CLSID) + L"}");
}

TEST_F(ToastBackend, AReplyToTheOlderChatToastGoesToTheOlderRoom) {
  // Two chat toasts followed by a notice, so the reply must be routed by the clicked toast's
  // identity, not by the newest toast.
  notify(chat("room-1", "first"));
  notify(chat("room-2", "second"));
  // A notice after them: the newest toast belongs to neither room.
  notify::show_notice("Notice", std::nullopt);

  // The reply is sent with surrounding spaces; the script below expects "hi", so the backend trims
  // it.
  activate_from_centre(arguments_of(0, "<action content=\"Send\""), "  hi  ");
  ASSERT_TRUE(pump_until([&] { return !shell_.scripts.empty(); }));
  ASSERT_EQ(shell_.scripts.size(), 1u);
  EXPECT_NE(shell_.scripts[0].find(".reply(\"room-1\",\"hi\",null)"), std::string::npos)
      << shell_.scripts[0];
  // Nothing of the second room may leak into the script.
  EXPECT_EQ(shell_.scripts[0].find("room-2"), std::string::npos);
  EXPECT_EQ(unknown_, 0);
}

TEST_F(ToastBackend, MarkAsReadOnTheOlderBellReadsItsId) {
  notify(bell("b-1"));
  notify(bell("b-2"));
  // Clicking the first bell must mark b-1 even though b-2 is newer.
  activate_from_centre(arguments_of(0, "<action content=\"Mark as read\""));
  ASSERT_TRUE(pump_until([&] { return !shell_.scripts.empty(); }));
  ASSERT_EQ(shell_.scripts.size(), 1u);
  EXPECT_NE(shell_.scripts[0].find(".markRead(\"b-1\")"), std::string::npos) << shell_.scripts[0];
}

TEST_F(ToastBackend, AToastOfAnotherRunOnlyBringsTheWindowForward) {
  notify(bell("b-1"));
  const std::string own = arguments_of(0, "<action content=\"Mark as read\"");
  // The first show of this run gets counter 1, with the read action after the bar.
  ASSERT_EQ(own, std::string(kRun) + ".1|read");
  // The same counter under another run, and arguments without any identity.
  activate_from_centre("fedcba9876543210.1|read");
  activate_from_centre("read");
  ASSERT_TRUE(pump_until([&] { return unknown_ == 2; }));
  EXPECT_TRUE(shell_.scripts.empty());
  EXPECT_TRUE(shell_.calls.empty());
  // The toast of this run still answers.
  activate_from_centre(own);
  ASSERT_TRUE(pump_until([&] { return shell_.scripts.size() == 1; }));
  EXPECT_EQ(unknown_, 2);
}

TEST_F(ToastBackend, OneClickReportedByTheEventAndTheActivatorActsOnce) {
  notify(bell("b-1"));
  notify(bell("b-2"));
  // The same arguments are delivered twice below: once through the toast's event and once through
  // the centre's activator.
  const std::string first = arguments_of(0, "<action content=\"Mark as read\"");
  // Nothing but the registry holds the toast objects.
  ASSERT_TRUE(recording_.toasts[0]->alive);
  ASSERT_TRUE(recording_.toasts[1]->alive);

  // The event is raised on another thread, as the platform does.
  activate_by_event(0, first);
  activate_from_centre(first);
  // A later click on the other toast: once it has acted, both reports of the
  // first click have been handled.
  activate_by_event(1, arguments_of(1, "<action content=\"Mark as read\""));
  ASSERT_TRUE(pump_until([&] { return shell_.scripts.size() >= 2; }));
  // Two scripts, one per toast: the duplicate report of the first click adds none.
  ASSERT_EQ(shell_.scripts.size(), 2u);
  EXPECT_NE(shell_.scripts[0].find(".markRead(\"b-1\")"), std::string::npos) << shell_.scripts[0];
  EXPECT_NE(shell_.scripts[1].find(".markRead(\"b-2\")"), std::string::npos) << shell_.scripts[1];
  // A duplicate report is not treated as a foreign activation either.
  EXPECT_EQ(unknown_, 0);
  // An activated toast is let go.
  EXPECT_FALSE(recording_.toasts[0]->alive);
}

TEST_F(ToastBackend, AToastThePlatformDropsIsLogged) {
  auto sink = std::make_shared<CapturingSink>();
  // Installed before the toast is shown, so every log line from the failure is captured.
  log::set_sink(sink);
  notify(bell("b-1"));
  // Wrapped with false, as the other event arguments are, so the object's creation reference ends
  // with `args`.
  Com<IInspectable> args(new FailedArgs(static_cast<HRESULT>(0x80070005)), false);
  ASSERT_TRUE(recording_.toasts[0]->failed);
  EXPECT_EQ(recording_.toasts[0]->failed->Invoke(nullptr, args.get()), S_OK);
  // Detached before reading, so no further writes race with the check.
  log::set_sink(nullptr);
  const std::vector<std::string> lines = sink->lines();
  ASSERT_EQ(lines.size(), 1u);
  // rfind from position 0 returns 0 only when the line begins with the prefix.
  EXPECT_EQ(lines[0].rfind("уведомление не показано: ", 0), 0u) << lines[0];
  // The failure code must appear in the log line in this hexadecimal form.
  EXPECT_NE(lines[0].find("(0x80070005)"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace velmora::win32
