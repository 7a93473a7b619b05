// The WinRT interfaces of the toast backend (Windows.UI.Notifications,
// Windows.Data.Xml.Dom, Windows.Foundation) and the notification centre's
// activator, declared from their published IIDs and method order: the SDK's
// own ABI headers do not build with mingw-w64. Each declaration names the
// SDK header and the interface's C name it stands for ("SDK:" lines):
// scripts/check-winrt-interfaces.py compares the IIDs, the bases, and the
// methods' names, order and parameter counts with those headers at build
// time. Parameters typed more loosely here than in the SDK (IInspectable*
// for a runtime class, int for an enumeration) keep their size.
#pragma once

#include <windows.h>
// The headers below build on windows.h.
#include <eventtoken.h>
#include <inspectable.h>

namespace velmora::win32::winrt {

// Forward declarations let the manager and history interfaces name these pointer types before the
// full declarations further down.
struct IToastNotifier;
struct IToastNotification;
struct IToastNotificationHistory;

// SDK: winrt/windows.ui.notifications.h
// __x_ABI_CWindows_CUI_CNotifications_CIToastNotificationManagerStatics
struct IToastNotificationManagerStatics : IInspectable {
  // A pure virtual struct deriving from IInspectable gets the three IUnknown and three
  // IInspectable slots first, so each method here must keep its exact position. Calls are
  // dispatched by vtable slot, not by name, so a reordered, missing or extra method would call the
  // wrong function.
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifier(IToastNotifier** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifierWithId(HSTRING id,
                                                              IToastNotifier** result) = 0;
  // The template type is an enumeration passed as int, and the XML document comes back as a bare
  // IInspectable that has to be queried for the interface needed.
  virtual HRESULT STDMETHODCALLTYPE GetTemplateContent(int type, IInspectable** result) = 0;
};
// Passed to QueryInterface or an activation-factory lookup to get this interface; a single wrong
// byte makes that request fail.
constexpr IID kIToastNotificationManagerStatics = {
    0x50ac103f, 0xd235, 0x4598, {0xbb, 0xef, 0x98, 0xfe, 0x4d, 0x1a, 0x3a, 0xd4}};

// SDK: winrt/windows.ui.notifications.h
// __x_ABI_CWindows_CUI_CNotifications_CIToastNotificationManagerStatics2
struct IToastNotificationManagerStatics2 : IInspectable {
  // This getter lives on a second statics interface, so that interface is requested separately
  // with its own IID rather than reached through the first one.
  virtual HRESULT STDMETHODCALLTYPE get_History(IToastNotificationHistory** result) = 0;
};
constexpr IID kIToastNotificationManagerStatics2 = {
    0x7ab93c52, 0x0e48, 0x4750, {0xba, 0x9d, 0x1a, 0x41, 0x13, 0x98, 0x18, 0x47}};

// SDK: winrt/windows.ui.notifications.h
// __x_ABI_CWindows_CUI_CNotifications_CIToastNotificationHistory
struct IToastNotificationHistory : IInspectable {
  // Every string here is an HSTRING passed in, so it stays owned by the caller, as for any WinRT
  // input parameter.
  virtual HRESULT STDMETHODCALLTYPE RemoveGroup(HSTRING group) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveGroupWithId(HSTRING group, HSTRING id) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveGroupedTagWithId(HSTRING tag, HSTRING group,
                                                           HSTRING id) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveGroupedTag(HSTRING tag, HSTRING group) = 0;
  virtual HRESULT STDMETHODCALLTYPE Remove(HSTRING tag) = 0;
  virtual HRESULT STDMETHODCALLTYPE Clear() = 0;
  virtual HRESULT STDMETHODCALLTYPE ClearWithId(HSTRING id) = 0;
};
constexpr IID kIToastNotificationHistory = {
    0x5caddc63, 0x01d3, 0x4c97, {0x98, 0x6f, 0x05, 0x33, 0x48, 0x3f, 0xee, 0x14}};

// SDK: winrt/windows.ui.notifications.h __x_ABI_CWindows_CUI_CNotifications_CIToastNotifier
struct IToastNotifier : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Show(IToastNotification* notification) = 0;
  virtual HRESULT STDMETHODCALLTYPE Hide(IToastNotification* notification) = 0;
  // The setting is an enumeration written into an int, which keeps the size of the enumeration in
  // the SDK.
  virtual HRESULT STDMETHODCALLTYPE get_Setting(int* value) = 0;
  // The scheduling methods take and return IInspectable so their runtime classes need no
  // declaration here; they only have to fill their vtable slots in order.
  virtual HRESULT STDMETHODCALLTYPE AddToSchedule(IInspectable* scheduled) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveFromSchedule(IInspectable* scheduled) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetScheduledToastNotifications(IInspectable** result) = 0;
};
constexpr IID kIToastNotifier = {
    0x75927b93, 0x03f3, 0x41ec, {0x91, 0xd3, 0x6e, 0x5b, 0xac, 0x1b, 0x38, 0xe7}};

// ITypedEventHandler<ToastNotification*, IInspectable*>
// SDK: winrt/windows.ui.notifications.h
// __FITypedEventHandler_2_Windows__CUI__CNotifications__CToastNotification_IInspectable
struct IToastActivatedHandler : IUnknown {
  // Delegates derive from IUnknown rather than IInspectable, so only the three IUnknown slots come
  // before Invoke.
  virtual HRESULT STDMETHODCALLTYPE Invoke(IToastNotification* sender, IInspectable* args) = 0;
};
// The two typed handlers declare the same Invoke and differ only in this IID, which is what tells
// an activation handler from a failure handler when one is queried.
constexpr IID kIToastActivatedHandler = {
    0xab54de2d, 0x97d9, 0x5528, {0xb6, 0xad, 0x10, 0x5a, 0xfe, 0x15, 0x65, 0x30}};

// ITypedEventHandler<ToastNotification*, ToastFailedEventArgs*>
// SDK: winrt/windows.ui.notifications.h
// __FITypedEventHandler_2_Windows__CUI__CNotifications__CToastNotification_Windows__CUI__CNotifications__CToastFailedEventArgs
struct IToastFailedHandler : IUnknown {
  // args is typed as IInspectable although the event passes failure args; it can be queried with
  // kIToastFailedEventArgs to read the error code.
  virtual HRESULT STDMETHODCALLTYPE Invoke(IToastNotification* sender, IInspectable* args) = 0;
};
constexpr IID kIToastFailedHandler = {
    0x95e3e803, 0xc969, 0x5e3a, {0x97, 0x53, 0xea, 0x2a, 0xd2, 0x2a, 0x9a, 0x33}};

// SDK: winrt/windows.ui.notifications.h __x_ABI_CWindows_CUI_CNotifications_CIToastNotification
struct IToastNotification : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Content(IInspectable** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ExpirationTime(IInspectable* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ExpirationTime(IInspectable** value) = 0;
  // The Dismissed handler is typed as plain IUnknown because no dismissed-handler interface is
  // declared here; the pointer size and slot are unchanged.
  virtual HRESULT STDMETHODCALLTYPE add_Dismissed(IUnknown* handler,
                                                  EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_Dismissed(EventRegistrationToken token) = 0;
  // The token written out is the only handle for unregistering: the matching remove method must
  // receive the same value, and the same holds for Failed.
  virtual HRESULT STDMETHODCALLTYPE add_Activated(IToastActivatedHandler* handler,
                                                  EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_Activated(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_Failed(IToastFailedHandler* handler,
                                               EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_Failed(EventRegistrationToken token) = 0;
};
constexpr IID kIToastNotification = {
    0x997e2675, 0x059e, 0x4e60, {0x8b, 0x06, 0x17, 0x60, 0x91, 0x7c, 0x8b, 0x80}};

// SDK: winrt/windows.ui.notifications.h
// __x_ABI_CWindows_CUI_CNotifications_CIToastNotificationFactory
struct IToastNotificationFactory : IInspectable {
  // The document is an IXmlDocument.
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotification(IInspectable* content,
                                                            IToastNotification** result) = 0;
};
// IID of the factory that turns an XML document into an IToastNotification.
constexpr IID kIToastNotificationFactory = {
    0x04124b20, 0x82c6, 0x4229, {0xb1, 0x09, 0xfd, 0x9e, 0xd4, 0x66, 0x2b, 0x53}};

// SDK: winrt/windows.data.xml.dom.h __x_ABI_CWindows_CData_CXml_CDom_CIXmlDocumentIO
struct IXmlDocumentIO : IInspectable {
  // Fills the document from the XML text; the HSTRING stays owned by the caller.
  virtual HRESULT STDMETHODCALLTYPE LoadXml(HSTRING xml) = 0;
  virtual HRESULT STDMETHODCALLTYPE LoadXmlWithSettings(HSTRING xml, IInspectable* settings) = 0;
  // The async save operation comes back as a bare IInspectable since no operation types are
  // declared here.
  virtual HRESULT STDMETHODCALLTYPE SaveToFileAsync(IInspectable* file, IInspectable** op) = 0;
};
constexpr IID kIXmlDocumentIO = {
    0x6cd0e74e, 0xee65, 0x4489, {0x9e, 0xbf, 0xca, 0x43, 0xe8, 0x7b, 0xa6, 0x37}};
// IXmlDocument is only asked for and passed on, never called.
// SDK-IID: winrt/windows.data.xml.dom.h IXmlDocument
constexpr IID kIXmlDocument = {
    0xf7f3a506, 0x1e87, 0x42d6, {0xbc, 0xfb, 0xb8, 0xc8, 0x09, 0xfa, 0x54, 0x94}};

// SDK: winrt/windows.ui.notifications.h
// __x_ABI_CWindows_CUI_CNotifications_CIToastActivatedEventArgs
struct IToastActivatedEventArgs : IInspectable {
  // The HSTRING written out belongs to the caller, which releases it with WindowsDeleteString; a
  // null HSTRING stands for the empty string.
  virtual HRESULT STDMETHODCALLTYPE get_Arguments(HSTRING* value) = 0;
};
constexpr IID kIToastActivatedEventArgs = {
    0xe3bf92f3, 0xc197, 0x436f, {0x82, 0x65, 0x06, 0x25, 0x82, 0x4f, 0x8d, 0xac}};

// SDK: winrt/windows.ui.notifications.h
// __x_ABI_CWindows_CUI_CNotifications_CIToastActivatedEventArgs2
struct IToastActivatedEventArgs2 : IInspectable {
  // A ValueSet (IPropertySet).
  virtual HRESULT STDMETHODCALLTYPE get_UserInput(IInspectable** value) = 0;
};
// Requested from the same activation args object as IToastActivatedEventArgs; if that request
// fails, there is no user input to read.
constexpr IID kIToastActivatedEventArgs2 = {
    0xab7da512, 0xcc61, 0x568e, {0x81, 0xbe, 0x30, 0x4a, 0xc3, 0x10, 0x38, 0xfa}};

// SDK: winrt/windows.ui.notifications.h __x_ABI_CWindows_CUI_CNotifications_CIToastFailedEventArgs
struct IToastFailedEventArgs : IInspectable {
  // The failure arrives as an HRESULT, so it can be logged or compared directly.
  virtual HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT* value) = 0;
};
constexpr IID kIToastFailedEventArgs = {
    0x35176862, 0xcfd4, 0x44f8, {0xad, 0x64, 0xf5, 0x00, 0xfd, 0x89, 0x6c, 0x3b}};

// IMap<HSTRING, IInspectable*>
// SDK: winrt/windows.foundation.h __FIMap_2_HSTRING_IInspectable
struct IStringInspectableMap : IInspectable {
  // Keys are borrowed HSTRINGs; a looked-up value is an IInspectable that still has to be queried,
  // for example for IPropertyValue.
  virtual HRESULT STDMETHODCALLTYPE Lookup(HSTRING key, IInspectable** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Size(unsigned* size) = 0;
  // boolean is the one-byte type of the Windows headers, not C++ bool; out-parameters must use it
  // to match the ABI.
  virtual HRESULT STDMETHODCALLTYPE HasKey(HSTRING key, boolean* found) = 0;
  // GetView and the methods after it are declared to keep the vtable slots in order, whether or
  // not they are called.
  virtual HRESULT STDMETHODCALLTYPE GetView(IInspectable** view) = 0;
  virtual HRESULT STDMETHODCALLTYPE Insert(HSTRING key, IInspectable* value, boolean* replaced) = 0;
  virtual HRESULT STDMETHODCALLTYPE Remove(HSTRING key) = 0;
  virtual HRESULT STDMETHODCALLTYPE Clear() = 0;
};
constexpr IID kIStringInspectableMap = {
    0x1b0d3570, 0x0877, 0x5ec2, {0x8a, 0x2c, 0x3b, 0x95, 0x39, 0x50, 0x6a, 0xca}};

// SDK-LEADING: winrt/windows.foundation.h __x_ABI_CWindows_CFoundation_CIPropertyValue
struct IPropertyValue : IInspectable {
  // get_Type tells which getter matches the boxed value; comparing its int with
  // kPropertyTypeString before calling GetString avoids asking for the wrong type.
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
  // Nothing after GetString is declared; slots beyond it cannot be called through this struct, so
  // leaving them out shifts no offset of the declared ones.
  virtual HRESULT STDMETHODCALLTYPE GetString(HSTRING* value) = 0;
};
constexpr IID kIPropertyValue = {
    0x4bd682dd, 0x7554, 0x40e9, {0x9a, 0x9b, 0x82, 0x65, 0x4e, 0xde, 0x7e, 0x62}};
// PropertyType_String
constexpr int kPropertyTypeString = 6;

// The notification centre's activator (notificationactivationcallback.h).
struct NotificationUserInputData {
  // Both strings are input parameters of Activate, owned by its caller and valid only during that
  // call; anything kept must be copied.
  LPCWSTR key;
  LPCWSTR value;
};
// SDK: um/NotificationActivationCallback.h INotificationActivationCallback
struct INotificationActivationCallback : IUnknown {
  // A classic COM interface over IUnknown rather than a WinRT one: it takes plain wide strings,
  // and data points to an array of count key-value pairs.
  virtual HRESULT STDMETHODCALLTYPE Activate(LPCWSTR app_id, LPCWSTR arguments,
                                             const NotificationUserInputData* data,
                                             ULONG count) = 0;
};
// IID that has to be answered in QueryInterface for the activator to be reached through this
// interface.
constexpr IID kINotificationActivationCallback = {
    0x53e31837, 0x6600, 0x4a81, {0x93, 0x95, 0x75, 0xcf, 0xfe, 0x74, 0x6f, 0x94}};

}  // namespace velmora::win32::winrt
