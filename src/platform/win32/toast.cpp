// Toasts through the WinRT notification API (Windows.UI.Notifications), and
// the COM activator that receives activations from the notification centre.
//
// Each toast is registered with its own activation handler in a
// ToastRegistry (notify/toast_registry.hpp) under an identity that its
// launch and action arguments carry back, so an activation reaches the toast
// that was clicked whichever way it arrives: the toast object's Activated
// event, or the notification centre's activator, which gets only the
// arguments (a toast in the notification centre after its object is gone, or
// one shown by an earlier run, which only brings the window forward). The
// registry keeps each toast object referenced while it can be activated and
// runs a toast's handler once, even when both ways report the same click.
// Activations arrive on the platform's threads; the registry is used on the
// main thread only, where they are posted.
#include <fmt/format.h>
#include <roapi.h>
#include <winstring.h>

#include <cstdint>
#include <random>
#include <string_view>
#include <utility>

#include "notify/toast_registry.hpp"
#include "platform/log.hpp"
#include "platform/win32/backend.hpp"
#include "platform/win32/com.hpp"
#include "platform/win32/internal.hpp"
#include "platform/win32/toast_platform.hpp"
#include "platform/win32/winrt_toast.hpp"
#include "velmora/config.hpp"

#ifndef VELMORA_TOAST_ACTIVATOR_CLSID
#error "VELMORA_TOAST_ACTIVATOR_CLSID must be defined by the build"
#endif

namespace velmora::win32 {
namespace {

using velmora::Status;
using namespace velmora::win32::winrt;
using Activation = platform::ToastActivation;

// ----------------------------------------------------------------- helpers

class HString {
 public:
  // A failure of WindowsCreateString leaves the handle null, which WinRT treats as the empty
  // string.
  explicit HString(std::wstring_view text) {
    if (FAILED(WindowsCreateString(text.data(), static_cast<UINT32>(text.size()), &h_))) {
      h_ = nullptr;
    }
  }
  HString() = default;
  // Not copyable, so each handle is deleted exactly once, in the destructor.
  HString(const HString&) = delete;
  HString& operator=(const HString&) = delete;
  ~HString() {
    if (h_) WindowsDeleteString(h_);
  }
  HSTRING get() const { return h_; }
  // The out slot does not free a handle already held; here it is used only on default-constructed
  // objects.
  HSTRING* put() { return &h_; }
  std::string text() const {
    UINT32 length = 0;
    const wchar_t* raw = WindowsGetStringRawBuffer(h_, &length);
    return raw ? narrow(std::wstring_view(raw, length)) : std::string();
  }

 private:
  HSTRING h_ = nullptr;
};

// An activation as the Activated event's argument gives it (the arguments
// still carry the toast's identity).
Activation read_activation(IInspectable* args) {
  // Any failure before the arguments are read marks the activation unreadable; after that, a
  // failure only leaves the reply empty.
  Activation activation;
  Com<IToastActivatedEventArgs> toast_args;
  if (!args || FAILED(args->QueryInterface(kIToastActivatedEventArgs, toast_args.put_void()))) {
    activation.readable = false;
    return activation;
  }
  HString arguments;
  if (FAILED(toast_args->get_Arguments(arguments.put()))) {
    activation.readable = false;
    return activation;
  }
  activation.arguments = arguments.text();
  Com<IToastActivatedEventArgs2> args2;
  Com<IInspectable> input;
  Com<IStringInspectableMap> map;
  Com<IInspectable> value;
  Com<IPropertyValue> property;
  HString key(L"reply");
  int type = 0;
  HString reply;
  // The reply is taken only when every step succeeds: the version-2 interface, some user input, a
  // "reply" key in it, and a value of string type; any other case keeps the activation without a
  // reply.
  if (SUCCEEDED(args->QueryInterface(kIToastActivatedEventArgs2, args2.put_void())) &&
      SUCCEEDED(args2->get_UserInput(input.put())) && input &&
      SUCCEEDED(input->QueryInterface(kIStringInspectableMap, map.put_void())) &&
      SUCCEEDED(map->Lookup(key.get(), value.put())) && value &&
      SUCCEEDED(value->QueryInterface(kIPropertyValue, property.put_void())) &&
      SUCCEEDED(property->get_Type(&type)) && type == kPropertyTypeString &&
      SUCCEEDED(property->GetString(reply.put()))) {
    activation.reply = reply.text();
  }
  return activation;
}

// The toasts of this process and where the others' activations go; main thread only.
struct Routing {
  // The notifier owns this through a shared_ptr and every callback holds a weak_ptr, so an
  // activation arriving after the notifier is gone does nothing.
  explicit Routing(std::string run) : registry(std::move(run)) {}
  notify::ToastRegistry registry;
  std::function<void()> unknown;
};

// From any thread: `activation` (its arguments without the identity) goes to
// toast `id` on the main thread.
void route(const std::weak_ptr<Routing>& routing, std::string id, Activation activation) {
  (void)post_job([routing, id = std::move(id), activation = std::move(activation)] {
    // Runs on the main thread; if the Routing has been destroyed by then, the activation is
    // dropped.
    std::shared_ptr<Routing> r = routing.lock();
    if (!r) return;
    // An id the registry reports as Unknown goes to the unknown handler when one is set; otherwise
    // nothing happens.
    if (r->registry.activate(id, activation) == notify::ToastRegistry::Routed::Unknown &&
        r->unknown) {
      r->unknown();
    }
  });
}

// The object the notification centre calls with only the launch arguments and user input; it
// splits the identity off the arguments and routes the rest the same way an Activated event is
// routed.
class Activator final : public INotificationActivationCallback {
 public:
  explicit Activator(std::weak_ptr<Routing> routing) : routing_(std::move(routing)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, kINotificationActivationCallback)) {
      *out = static_cast<INotificationActivationCallback*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Lives as long as the notifier, which revokes its class first.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  // The counts are fixed values because the object is a member of the factory, not heap-allocated,
  // so Release never deletes it.
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  // Null arguments become an empty string before splitting; only input entries keyed "reply" are
  // kept, a null value gives an empty reply, and a later "reply" entry overwrites an earlier one.
  HRESULT STDMETHODCALLTYPE Activate(LPCWSTR, LPCWSTR arguments,
                                     const NotificationUserInputData* data, ULONG count) override {
    notify::ToastArguments split =
        notify::split_toast_arguments(arguments ? narrow(arguments) : std::string());
    Activation activation;
    activation.arguments = std::move(split.arguments);
    for (ULONG i = 0; data && i < count; ++i) {
      if (data[i].key && std::wstring_view(data[i].key) == L"reply") {
        activation.reply = data[i].value ? narrow(data[i].value) : std::string();
      }
    }
    // Returns S_OK at once; the handler runs later, on the main thread, through route.
    route(routing_, std::move(split.id), std::move(activation));
    return S_OK;
  }

 private:
  std::weak_ptr<Routing> routing_;
};

// The class factory registered for the activator CLSID; it embeds one Activator and hands that
// same object out on each CreateInstance, so every activation reaches the same Routing.
class ActivatorFactory final : public IClassFactory {
 public:
  explicit ActivatorFactory(std::weak_ptr<Routing> routing) : activator_(std::move(routing)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
      *out = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
    // Aggregation is refused; the activator has no controlling-unknown support.
    if (outer) return CLASS_E_NOAGGREGATION;
    return activator_.QueryInterface(riid, out);
  }
  // Locking does nothing, because the server lives as long as the notifier.
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 private:
  Activator activator_;
};

class ToastNotifier final : public platform::Notifier {
 public:
  // When registration fails, the cookie is zeroed so the destructor revokes nothing; toasts are
  // still shown and reported through their own Activated events.
  ToastNotifier(ToastPlatform platform, std::string run)
      : platform_(std::move(platform)),
        routing_(std::make_shared<Routing>(std::move(run))),
        factory_(routing_) {
    // Activations from the notification centre come through the class the
    // Start-menu shortcut names.
    CLSID clsid{};
    std::wstring text = widen(VELMORA_TOAST_ACTIVATOR_CLSID);
    // CLSIDFromString needs the braced form, so a bare GUID text from the build is wrapped in
    // braces first.
    if (!text.starts_with(L"{")) text = L"{" + text + L"}";
    HRESULT hr = CLSIDFromString(text.c_str(), &clsid);
    if (SUCCEEDED(hr)) {
      // A platform without register_class counts as E_NOTIMPL and takes the warning path below.
      hr = platform_.register_class ? platform_.register_class(clsid, &factory_, &cookie_)
                                    : E_NOTIMPL;
    }
    if (FAILED(hr)) {
      log::warn(log::kTarget,
                hresult_error("активатор уведомлений не зарегистрирован", hr).message);
      cookie_ = 0;
    }
  }
  ~ToastNotifier() override {
    // Revokes only a class that was registered, and does so while factory_ still exists.
    if (cookie_ && platform_.revoke_class) platform_.revoke_class(cookie_);
  }

  void show(const platform::Toast& toast, std::function<void(const Activation&)> on_activated,
            Done done) override {
    // The id is taken before showing so that the toast's XML carries it; only a toast shown
    // successfully is added to the registry, together with its handler and its COM object, and
    // done is answered either way.
    const std::string id = routing_->registry.next_id();
    Com<IToastNotification> notification;
    Status shown = show_now(toast, id, notification);
    if (shown) {
      routing_->registry.add(std::move(on_activated),
                             std::make_shared<Com<IToastNotification>>(std::move(notification)));
    }
    answer(std::move(done), std::move(shown));
  }

  void clear_all(Done done) override {
    // Clears the history for the application identifier; each step runs only if the one before
    // succeeded, and the first failing HRESULT is what done receives.
    Com<IToastNotificationManagerStatics2> manager;
    HRESULT hr = factory(L"Windows.UI.Notifications.ToastNotificationManager",
                         kIToastNotificationManagerStatics2, manager);
    Com<IToastNotificationHistory> history;
    if (SUCCEEDED(hr)) hr = manager->get_History(history.put());
    if (SUCCEEDED(hr)) {
      HString app(widen(config::kIdentifier));
      hr = history->ClearWithId(app.get());
    }
    answer(std::move(done),
           FAILED(hr) ? Status(hresult_error("the notifications could not be removed", hr))
                      : Status{});
  }

  void set_unknown_activation_handler(std::function<void()> handler) override {
    // Replaces any earlier handler; the routing jobs read it on the main thread.
    routing_->unknown = std::move(handler);
  }

 private:
  // When posting works, done runs later on the main thread; if post_job fails, it runs at once on
  // the caller's thread instead.
  static void answer(Done done, Status status) {
    if (!done) return;
    // Always later, on the main thread.
    Status posted = post_job([done, status] { done(status); });
    if (!posted) done(status);
  }

  template <class T>
  HRESULT factory(const wchar_t* class_name, const IID& iid, Com<T>& out) {
    // A platform record without a factory gives E_NOTIMPL, so the record's hooks may be left out.
    if (!platform_.factory) return E_NOTIMPL;
    return platform_.factory(class_name, iid, out.put_void());
  }

  // In order: load the XML with the identity added, make the toast, hook Activated and Failed,
  // then show it through a notifier for the application identifier; the first failing step's
  // HRESULT becomes the error, and notification stays set once it has been created.
  Status show_now(const platform::Toast& toast, const std::string& id,
                  Com<IToastNotification>& notification) {
    Com<IInspectable> document;
    HRESULT hr = platform_.activate
                     ? platform_.activate(L"Windows.Data.Xml.Dom.XmlDocument", document.put())
                     : E_NOTIMPL;
    if (FAILED(hr)) return hresult_error("XmlDocument could not be created", hr);
    Com<IXmlDocumentIO> io;
    hr = document->QueryInterface(kIXmlDocumentIO, io.put_void());
    if (FAILED(hr)) return hresult_error("IXmlDocumentIO is not available", hr);
    // with_toast_identity puts id into the toast's arguments, which is how both activation paths
    // find this toast again.
    HString xml(widen(notify::with_toast_identity(toast.xml, id)));
    hr = io->LoadXml(xml.get());
    if (FAILED(hr)) return hresult_error("the toast document could not be read", hr);
    Com<IInspectable> xml_document;
    hr = document->QueryInterface(kIXmlDocument, xml_document.put_void());
    if (FAILED(hr)) return hresult_error("IXmlDocument is not available", hr);

    Com<IToastNotificationFactory> toast_factory;
    hr = factory(L"Windows.UI.Notifications.ToastNotification", kIToastNotificationFactory,
                 toast_factory);
    if (FAILED(hr)) return hresult_error("the ToastNotification factory is not available", hr);
    hr = toast_factory->CreateToastNotification(xml_document.get(), notification.put());
    if (FAILED(hr)) return hresult_error("the toast could not be created", hr);

    EventRegistrationToken token{};
    std::weak_ptr<Routing> routing = routing_;
    // The handler captures a weak_ptr and the id by value, so it keeps nothing alive; the identity
    // split from the arguments is dropped because the captured id already names the toast.
    hr = notification->add_Activated(
        callback<IToastActivatedHandler>(
            kIToastActivatedHandler,
            [routing, id](IToastNotification*, IInspectable* args) {
              Activation activation = read_activation(args);
              activation.arguments = notify::split_toast_arguments(activation.arguments).arguments;
              route(routing, id, std::move(activation));
              return S_OK;
            })
            .get(),
        &token);
    if (FAILED(hr)) return hresult_error("the toast's Activated event is not available", hr);
    // Show() succeeds before the platform has put the toast up; a toast it
    // then drops is reported only here (the log is all support sees of it).
    (void)notification->add_Failed(
        callback<IToastFailedHandler>(
            kIToastFailedHandler,
            [](IToastNotification*, IInspectable* args) {
              Com<IToastFailedEventArgs> failed;
              // Without readable failure arguments, the code logged is E_FAIL.
              HRESULT code = E_FAIL;
              if (args &&
                  SUCCEEDED(args->QueryInterface(kIToastFailedEventArgs, failed.put_void()))) {
                (void)failed->get_ErrorCode(&code);
              }
              log::warn(log::kTarget, hresult_error("уведомление не показано", code).message);
              return S_OK;
            })
            .get(),
        &token);

    Com<IToastNotificationManagerStatics> manager;
    hr = factory(L"Windows.UI.Notifications.ToastNotificationManager",
                 kIToastNotificationManagerStatics, manager);
    if (FAILED(hr)) return hresult_error("ToastNotificationManager is not available", hr);
    Com<IToastNotifier> notifier;
    HString app(widen(config::kIdentifier));
    hr = manager->CreateToastNotifierWithId(app.get(), notifier.put());
    if (FAILED(hr)) return hresult_error("the toast notifier could not be created", hr);
    // Success only means the toast was handed over; a toast dropped later is reported through the
    // Failed handler.
    hr = notifier->Show(notification.get());
    if (FAILED(hr)) return hresult_error("the toast could not be shown", hr);
    return {};
  }

  ToastPlatform platform_;
  std::shared_ptr<Routing> routing_;
  // Constructed from routing_, so it must stay declared after routing_.
  ActivatorFactory factory_;
  DWORD cookie_ = 0;
};

// 64 random bits in hexadecimal.
std::string new_run() {
  std::random_device device;
  // Two draws from the device are combined into 64 bits and printed as 16 zero-padded lower-case
  // hex digits; bits 0xab give 00000000000000ab.
  const std::uint64_t bits = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  return fmt::format("{:016x}", bits);
}

}  // namespace

// Binds each hook to the real WinRT or COM call; each class name is wrapped in an HString only for
// the length of that call.
ToastPlatform system_toast_platform() {
  ToastPlatform platform;
  platform.factory = [](const wchar_t* class_name, REFIID iid, void** out) {
    HString name(class_name);
    return RoGetActivationFactory(name.get(), iid, out);
  };
  platform.activate = [](const wchar_t* class_name, IInspectable** out) {
    HString name(class_name);
    return RoActivateInstance(name.get(), out);
  };
  platform.register_class = [](REFCLSID clsid, IUnknown* class_factory, DWORD* cookie) {
    // A local server with multiple use lets the notification centre, from outside this process,
    // get objects from this one factory as often as it needs.
    return CoRegisterClassObject(clsid, class_factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                 cookie);
  };
  platform.revoke_class = [](DWORD cookie) { (void)CoRevokeClassObject(cookie); };
  return platform;
}

std::unique_ptr<platform::Notifier> make_notifier(ToastPlatform platform, std::string run) {
  return std::make_unique<ToastNotifier>(std::move(platform), std::move(run));
}

std::unique_ptr<platform::Notifier> make_notifier() {
  // The production notifier: the system platform and a fresh random run value for this process.
  return make_notifier(system_toast_platform(), new_run());
}

}  // namespace velmora::win32
