// Toasts through the WinRT notification API (Windows.UI.Notifications), and
// the COM activator that receives activations from the notification centre.
// The few WinRT interfaces used are declared here from their published IIDs
// and method order: the SDK's own ABI headers do not build with mingw-w64.
#include <windows.h>
// The headers below build on windows.h.
#include <eventtoken.h>
#include <fmt/format.h>
#include <inspectable.h>
#include <roapi.h>
#include <winstring.h>

#include <mutex>

#include "platform/log.hpp"
#include "platform/win32/backend.hpp"
#include "platform/win32/com.hpp"
#include "platform/win32/internal.hpp"
#include "velmora/config.hpp"

#ifndef VELMORA_TOAST_ACTIVATOR_CLSID
#error "VELMORA_TOAST_ACTIVATOR_CLSID must be defined by the build"
#endif

namespace velmora::win32 {
namespace {

using velmora::Status;

// ------------------------------------------------------- WinRT interfaces

struct IToastNotifier;
struct IToastNotification;
struct IToastNotificationHistory;

struct IToastNotificationManagerStatics : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifier(IToastNotifier** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifierWithId(HSTRING id,
                                                              IToastNotifier** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTemplateContent(int type, IInspectable** result) = 0;
};
constexpr IID kIToastNotificationManagerStatics = {
    0x50ac103f, 0xd235, 0x4598, {0xbb, 0xef, 0x98, 0xfe, 0x4d, 0x1a, 0x3a, 0xd4}};

struct IToastNotificationManagerStatics2 : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_History(IToastNotificationHistory** result) = 0;
};
constexpr IID kIToastNotificationManagerStatics2 = {
    0x7ab93c52, 0x0e48, 0x4750, {0xba, 0x9d, 0x1a, 0x41, 0x13, 0x98, 0x18, 0x47}};

struct IToastNotificationHistory : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE RemoveGroup(HSTRING group) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveGroupWithId(HSTRING group, HSTRING id) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveGroupedTagWithId(HSTRING tag, HSTRING group,
                                                           HSTRING id) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveGroupedTag(HSTRING tag, HSTRING group) = 0;
  virtual HRESULT STDMETHODCALLTYPE Remove(HSTRING tag) = 0;
  virtual HRESULT STDMETHODCALLTYPE Clear() = 0;
  virtual HRESULT STDMETHODCALLTYPE ClearWithId(HSTRING id) = 0;
};

struct IToastNotifier : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Show(IToastNotification* notification) = 0;
  virtual HRESULT STDMETHODCALLTYPE Hide(IToastNotification* notification) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Setting(int* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddToSchedule(IInspectable* scheduled) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveFromSchedule(IInspectable* scheduled) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetScheduledToastNotifications(IInspectable** result) = 0;
};

// ITypedEventHandler<ToastNotification*, IInspectable*>
struct IToastActivatedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(IToastNotification* sender, IInspectable* args) = 0;
};
constexpr IID kIToastActivatedHandler = {
    0xab54de2d, 0x97d9, 0x5528, {0xb6, 0xad, 0x10, 0x5a, 0xfe, 0x15, 0x65, 0x30}};

// ITypedEventHandler<ToastNotification*, ToastFailedEventArgs*>
struct IToastFailedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(IToastNotification* sender, IInspectable* args) = 0;
};
constexpr IID kIToastFailedHandler = {
    0x95e3e803, 0xc969, 0x5e3a, {0x97, 0x53, 0xea, 0x2a, 0xd2, 0x2a, 0x9a, 0x33}};

struct IToastNotification : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Content(IInspectable** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ExpirationTime(IInspectable* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ExpirationTime(IInspectable** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_Dismissed(IUnknown* handler,
                                                  EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_Dismissed(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_Activated(IToastActivatedHandler* handler,
                                                  EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_Activated(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_Failed(IToastFailedHandler* handler,
                                               EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_Failed(EventRegistrationToken token) = 0;
};

struct IToastNotificationFactory : IInspectable {
  // The document is an IXmlDocument.
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotification(IInspectable* content,
                                                            IToastNotification** result) = 0;
};
constexpr IID kIToastNotificationFactory = {
    0x04124b20, 0x82c6, 0x4229, {0xb1, 0x09, 0xfd, 0x9e, 0xd4, 0x66, 0x2b, 0x53}};

struct IXmlDocumentIO : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE LoadXml(HSTRING xml) = 0;
  virtual HRESULT STDMETHODCALLTYPE LoadXmlWithSettings(HSTRING xml, IInspectable* settings) = 0;
  virtual HRESULT STDMETHODCALLTYPE SaveToFileAsync(IInspectable* file, IInspectable** op) = 0;
};
constexpr IID kIXmlDocumentIO = {
    0x6cd0e74e, 0xee65, 0x4489, {0x9e, 0xbf, 0xca, 0x43, 0xe8, 0x7b, 0xa6, 0x37}};
constexpr IID kIXmlDocument = {
    0xf7f3a506, 0x1e87, 0x42d6, {0xbc, 0xfb, 0xb8, 0xc8, 0x09, 0xfa, 0x54, 0x94}};

struct IToastActivatedEventArgs : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Arguments(HSTRING* value) = 0;
};
constexpr IID kIToastActivatedEventArgs = {
    0xe3bf92f3, 0xc197, 0x436f, {0x82, 0x65, 0x06, 0x25, 0x82, 0x4f, 0x8d, 0xac}};

struct IToastActivatedEventArgs2 : IInspectable {
  // An IPropertySet.
  virtual HRESULT STDMETHODCALLTYPE get_UserInput(IInspectable** value) = 0;
};
constexpr IID kIToastActivatedEventArgs2 = {
    0xab7da512, 0xcc61, 0x568e, {0x81, 0xbe, 0x30, 0x4a, 0xc3, 0x10, 0x38, 0xfa}};

struct IToastFailedEventArgs : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT* value) = 0;
};
constexpr IID kIToastFailedEventArgs = {
    0x35176862, 0xcfd4, 0x44f8, {0xad, 0x64, 0xf5, 0x00, 0xfd, 0x89, 0x6c, 0x3b}};

// IMap<HSTRING, IInspectable*>
struct IStringInspectableMap : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Lookup(HSTRING key, IInspectable** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Size(unsigned* size) = 0;
  virtual HRESULT STDMETHODCALLTYPE HasKey(HSTRING key, boolean* found) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetView(IInspectable** view) = 0;
  virtual HRESULT STDMETHODCALLTYPE Insert(HSTRING key, IInspectable* value, boolean* replaced) = 0;
  virtual HRESULT STDMETHODCALLTYPE Remove(HSTRING key) = 0;
  virtual HRESULT STDMETHODCALLTYPE Clear() = 0;
};
constexpr IID kIStringInspectableMap = {
    0x1b0d3570, 0x0877, 0x5ec2, {0x8a, 0x2c, 0x3b, 0x95, 0x39, 0x50, 0x6a, 0xca}};

struct IPropertyValue : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Type(int* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsNumericScalar(boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetUInt8(BYTE* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetInt16(INT16* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetUInt16(UINT16* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetInt32(INT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetUInt32(UINT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetInt64(INT64* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetUInt64(UINT64* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetSingle(FLOAT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDouble(DOUBLE* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetChar16(WCHAR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetBoolean(boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetString(HSTRING* value) = 0;
};
constexpr IID kIPropertyValue = {
    0x4bd682dd, 0x7554, 0x40e9, {0x9a, 0x9b, 0x82, 0x65, 0x4e, 0xde, 0x7e, 0x62}};
constexpr int kPropertyTypeString = 6;

// The notification centre's activator (notificationactivationcallback.h).
struct NotificationUserInputData {
  LPCWSTR key;
  LPCWSTR value;
};
struct INotificationActivationCallback : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Activate(LPCWSTR app_id, LPCWSTR arguments,
                                             const NotificationUserInputData* data,
                                             ULONG count) = 0;
};
constexpr IID kINotificationActivationCallback = {
    0x53e31837, 0x6600, 0x4a81, {0x93, 0x95, 0x75, 0xcf, 0xfe, 0x74, 0x6f, 0x94}};

// ----------------------------------------------------------------- helpers

class HString {
 public:
  explicit HString(std::wstring_view text) {
    if (FAILED(WindowsCreateString(text.data(), static_cast<UINT32>(text.size()), &h_))) {
      h_ = nullptr;
    }
  }
  HString() = default;
  HString(const HString&) = delete;
  HString& operator=(const HString&) = delete;
  ~HString() {
    if (h_) WindowsDeleteString(h_);
  }
  HSTRING get() const { return h_; }
  HSTRING* put() { return &h_; }
  std::string text() const {
    UINT32 length = 0;
    const wchar_t* raw = WindowsGetStringRawBuffer(h_, &length);
    return raw ? narrow(std::wstring_view(raw, length)) : std::string();
  }

 private:
  HSTRING h_ = nullptr;
};

template <class T>
HRESULT factory(const wchar_t* class_name, const IID& iid, Com<T>& out) {
  HString name(class_name);
  return RoGetActivationFactory(name.get(), iid, out.put_void());
}

// The activation handler of the newest toast: the notification centre's
// activations, which arrive without their toast object, go to it too.
std::mutex g_latest_mutex;
std::function<void(const platform::ToastActivation&)> g_latest;

void deliver(std::function<void(const platform::ToastActivation&)> handler,
             platform::ToastActivation activation) {
  if (!handler) return;
  (void)post_job(
      [handler = std::move(handler), activation = std::move(activation)] { handler(activation); });
}

platform::ToastActivation read_activation(IInspectable* args) {
  platform::ToastActivation activation;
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

class Activator final : public INotificationActivationCallback {
 public:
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
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE Activate(LPCWSTR, LPCWSTR arguments,
                                     const NotificationUserInputData* data, ULONG count) override {
    platform::ToastActivation activation;
    activation.arguments = narrow(arguments);
    for (ULONG i = 0; data && i < count; ++i) {
      if (data[i].key && std::wstring_view(data[i].key) == L"reply") {
        activation.reply = narrow(data[i].value);
      }
    }
    std::function<void(const platform::ToastActivation&)> handler;
    {
      std::lock_guard lock(g_latest_mutex);
      handler = g_latest;
    }
    deliver(std::move(handler), std::move(activation));
    return S_OK;
  }
};

class ActivatorFactory final : public IClassFactory {
 public:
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
    if (outer) return CLASS_E_NOAGGREGATION;
    return activator_.QueryInterface(riid, out);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 private:
  Activator activator_;
};

class ToastNotifier final : public platform::Notifier {
 public:
  ToastNotifier() {
    // Activations from the notification centre come through the class the
    // Start-menu shortcut names.
    CLSID clsid{};
    std::wstring text = widen(VELMORA_TOAST_ACTIVATOR_CLSID);
    if (!text.starts_with(L"{")) text = L"{" + text + L"}";
    HRESULT hr = CLSIDFromString(text.c_str(), &clsid);
    if (SUCCEEDED(hr)) {
      hr = CoRegisterClassObject(clsid, &factory_, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                 &cookie_);
    }
    if (FAILED(hr)) {
      log::warn(log::kTarget,
                hresult_error("активатор уведомлений не зарегистрирован", hr).message);
      cookie_ = 0;
    }
  }
  ~ToastNotifier() override {
    if (cookie_) CoRevokeClassObject(cookie_);
  }

  void show(const platform::Toast& toast,
            std::function<void(const platform::ToastActivation&)> on_activated,
            Done done) override {
    Status shown = show_now(toast, on_activated);
    if (shown) {
      std::lock_guard lock(g_latest_mutex);
      g_latest = on_activated;
    }
    answer(std::move(done), std::move(shown));
  }

  void clear_all(Done done) override {
    Com<IToastNotificationManagerStatics2> manager;
    HRESULT hr = factory(L"Windows.UI.Notifications.ToastNotificationManager",
                         kIToastNotificationManagerStatics2, manager);
    Com<IToastNotificationHistory> history;
    if (SUCCEEDED(hr)) hr = manager->get_History(history.put());
    if (SUCCEEDED(hr)) {
      HString id(widen(config::kIdentifier));
      hr = history->ClearWithId(id.get());
    }
    answer(std::move(done),
           FAILED(hr) ? Status(hresult_error("the notifications could not be removed", hr))
                      : Status{});
  }

 private:
  static void answer(Done done, Status status) {
    if (!done) return;
    // Always later, on the main thread.
    Status posted = post_job([done, status] { done(status); });
    if (!posted) done(status);
  }

  static Status show_now(
      const platform::Toast& toast,
      const std::function<void(const platform::ToastActivation&)>& on_activated) {
    Com<IInspectable> document;
    HString xml_class(L"Windows.Data.Xml.Dom.XmlDocument");
    HRESULT hr = RoActivateInstance(xml_class.get(), document.put());
    if (FAILED(hr)) return hresult_error("XmlDocument could not be created", hr);
    Com<IXmlDocumentIO> io;
    hr = document->QueryInterface(kIXmlDocumentIO, io.put_void());
    if (FAILED(hr)) return hresult_error("IXmlDocumentIO is not available", hr);
    HString xml(widen(toast.xml));
    hr = io->LoadXml(xml.get());
    if (FAILED(hr)) return hresult_error("the toast document could not be read", hr);
    Com<IInspectable> xml_document;
    hr = document->QueryInterface(kIXmlDocument, xml_document.put_void());
    if (FAILED(hr)) return hresult_error("IXmlDocument is not available", hr);

    Com<IToastNotificationFactory> toast_factory;
    hr = factory(L"Windows.UI.Notifications.ToastNotification", kIToastNotificationFactory,
                 toast_factory);
    if (FAILED(hr)) return hresult_error("the ToastNotification factory is not available", hr);
    Com<IToastNotification> notification;
    hr = toast_factory->CreateToastNotification(xml_document.get(), notification.put());
    if (FAILED(hr)) return hresult_error("the toast could not be created", hr);

    EventRegistrationToken token{};
    hr = notification->add_Activated(
        callback<IToastActivatedHandler>(kIToastActivatedHandler,
                                         [on_activated](IToastNotification*, IInspectable* args) {
                                           deliver(on_activated, read_activation(args));
                                           return S_OK;
                                         })
            .get(),
        &token);
    if (FAILED(hr)) return hresult_error("the toast's Activated event is not available", hr);
    (void)notification->add_Failed(
        callback<IToastFailedHandler>(
            kIToastFailedHandler,
            [](IToastNotification*, IInspectable* args) {
              Com<IToastFailedEventArgs> failed;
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
    HString id(widen(config::kIdentifier));
    hr = manager->CreateToastNotifierWithId(id.get(), notifier.put());
    if (FAILED(hr)) return hresult_error("the toast notifier could not be created", hr);
    hr = notifier->Show(notification.get());
    if (FAILED(hr)) return hresult_error("the toast could not be shown", hr);
    return {};
  }

  ActivatorFactory factory_;
  DWORD cookie_ = 0;
};

}  // namespace

std::unique_ptr<platform::Notifier> make_notifier() { return std::make_unique<ToastNotifier>(); }

}  // namespace velmora::win32
