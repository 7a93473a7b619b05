// What the toast notifier takes from the system: the WinRT activation
// factories and instances, and the registration of the notification centre's
// activator class. The notifier gets it as one record, so that its tests can
// hand it recording stand-ins instead of the Windows notification platform.
#pragma once

#include <windows.h>
// The headers below build on windows.h.
#include <inspectable.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/seams.hpp"

namespace velmora::win32 {

struct ToastPlatform {
  // RoGetActivationFactory of a runtime class, asked for interface `iid`.
  std::function<HRESULT(const wchar_t* class_name, REFIID iid, void** factory)> factory;
  // RoActivateInstance of a runtime class.
  std::function<HRESULT(const wchar_t* class_name, IInspectable** instance)> activate;
  // CoRegisterClassObject of the activator's class factory (a local server);
  // `revoke` undoes it with the cookie.
  std::function<HRESULT(REFCLSID clsid, IUnknown* class_factory, DWORD* cookie)> register_class;
  std::function<void(DWORD cookie)> revoke_class;
};

// The Windows notification platform itself.
ToastPlatform system_toast_platform();

// The notifier over `platform`. `run` tells this process's toasts from an
// earlier run's (toast_registry.hpp); each process takes a new random one.
std::unique_ptr<platform::Notifier> make_notifier(ToastPlatform platform, std::string run);

}  // namespace velmora::win32
