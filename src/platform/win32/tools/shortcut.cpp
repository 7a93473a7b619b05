// velmora-shortcut.exe: the MSI package's helper. It writes a shell link that
// carries an AppUserModelID and a toast activator CLSID, the two properties
// Windows needs to show and activate the client's toasts (the installer runs
// it for the Start-menu shortcut), and at removal it deletes the value the
// client writes under the current user's Run key for start with Windows:
//
//   velmora-shortcut.exe <link.lnk> <target.exe> <AppUserModelID> <{CLSID}>
//   velmora-shortcut.exe --remove-run-value <value name>
//
// Exit code 0 on success (a Run value that is not there is success), 1 for a
// wrong command line, otherwise the failing HRESULT or system error code
// (also written to standard error).

// <windows.h> comes before every other Windows header.
// clang-format off
#include <windows.h>
// clang-format on
#include <objbase.h>
#include <propkey.h>
#include <propvarutil.h>
#include <shobjidl.h>

#include <cstdio>
#include <string>

namespace {

// PKEY_AppUserModel_ToastActivatorCLSID (not in every SDK's propkey.h).
constexpr PROPERTYKEY kToastActivatorClsid = {
    {0x9f4c2855, 0x9f79, 0x4b39, {0xa8, 0xd0, 0xe1, 0xd4, 0x2d, 0xe1, 0xd5, 0xf3}}, 26};

int report(const wchar_t* call, HRESULT hr) {
  std::fwprintf(stderr, L"velmora-shortcut: %ls: HRESULT 0x%08lX\n", call,
                static_cast<unsigned long>(hr));
  return static_cast<int>(hr);
}

template <class T>
struct Releaser {
  T* p = nullptr;
  ~Releaser() {
    if (p != nullptr) p->Release();
  }
};

int write_link(const wchar_t* link_path, const wchar_t* target, const wchar_t* app_id,
               const wchar_t* clsid_text) {
  CLSID clsid;
  if (FAILED(CLSIDFromString(clsid_text, &clsid))) {
    std::fwprintf(stderr, L"velmora-shortcut: not a CLSID: %ls\n", clsid_text);
    return 1;
  }
  Releaser<IShellLinkW> link;
  HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&link.p));
  if (FAILED(hr)) return report(L"CoCreateInstance(CLSID_ShellLink)", hr);
  if (FAILED(hr = link.p->SetPath(target))) return report(L"IShellLinkW::SetPath", hr);
  if (FAILED(hr = link.p->SetIconLocation(target, 0))) {
    return report(L"IShellLinkW::SetIconLocation", hr);
  }
  std::wstring directory(target);
  const std::size_t slash = directory.find_last_of(L"\\/");
  if (slash != std::wstring::npos) {
    directory.resize(slash);
    if (FAILED(hr = link.p->SetWorkingDirectory(directory.c_str()))) {
      return report(L"IShellLinkW::SetWorkingDirectory", hr);
    }
  }

  Releaser<IPropertyStore> store;
  hr = link.p->QueryInterface(IID_IPropertyStore, reinterpret_cast<void**>(&store.p));
  if (FAILED(hr)) return report(L"QueryInterface(IPropertyStore)", hr);
  PROPVARIANT value;
  if (FAILED(hr = InitPropVariantFromString(app_id, &value))) {
    return report(L"InitPropVariantFromString", hr);
  }
  hr = store.p->SetValue(PKEY_AppUserModel_ID, value);
  PropVariantClear(&value);
  if (FAILED(hr)) return report(L"IPropertyStore::SetValue(PKEY_AppUserModel_ID)", hr);
  if (FAILED(hr = InitPropVariantFromCLSID(clsid, &value))) {
    return report(L"InitPropVariantFromCLSID", hr);
  }
  hr = store.p->SetValue(kToastActivatorClsid, value);
  PropVariantClear(&value);
  if (FAILED(hr)) {
    return report(L"IPropertyStore::SetValue(PKEY_AppUserModel_ToastActivatorCLSID)", hr);
  }
  if (FAILED(hr = store.p->Commit())) return report(L"IPropertyStore::Commit", hr);

  Releaser<IPersistFile> file;
  hr = link.p->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file.p));
  if (FAILED(hr)) return report(L"QueryInterface(IPersistFile)", hr);
  if (FAILED(hr = file.p->Save(link_path, TRUE))) return report(L"IPersistFile::Save", hr);
  return 0;
}

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

int remove_run_value(const wchar_t* name) {
  const LSTATUS removed = RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, name);
  if (removed == ERROR_SUCCESS || removed == ERROR_FILE_NOT_FOUND) return 0;
  std::fwprintf(stderr, L"velmora-shortcut: RegDeleteKeyValueW: error %ld\n",
                static_cast<long>(removed));
  return static_cast<int>(removed);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wstring(argv[1]) == L"--remove-run-value" && argv[2][0] != L'\0') {
    return remove_run_value(argv[2]);
  }
  if (argc != 5) {
    std::fwprintf(stderr,
                  L"usage: velmora-shortcut <link.lnk> <target.exe> <AppUserModelID> <{CLSID}>\n"
                  L"       velmora-shortcut --remove-run-value <value name>\n");
    return 1;
  }
  const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  const int code = write_link(argv[1], argv[2], argv[3], argv[4]);
  if (SUCCEEDED(init)) CoUninitialize();
  return code;
}
