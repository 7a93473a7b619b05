// Reads back the client's Start-menu shortcut for the installer test:
//   installer_probe.exe <link file name>
// prints, one per line, "link=<path>", "exists=0|1" and, when it exists,
// "target=", "aumid=" and "toast_clsid=" as read through IShellLinkW and
// IPropertyStore. Exit code 0 unless a call failed on an existing link.
//   installer_probe.exe --related {UPGRADE-CODE}
// prints "product=<product code> version=<version>" for each installed
// product of that upgrade code (Windows Installer's own records).

// <windows.h> comes before every other Windows header.
// clang-format off
#include <windows.h>
// clang-format on
#include <knownfolders.h>
#include <msi.h>
#include <objbase.h>
#include <propkey.h>
#include <propvarutil.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cstdio>
#include <string>

#include "platform/win32/shell_common.hpp"

namespace {

using velmora::win32::narrow;
using velmora::win32::shell::ComPtr;

// The property key whose value becomes the "toast_clsid=" line. probe accepts it only as a
// VT_CLSID with a non-null GUID pointer; any other stored type prints an empty value.
constexpr PROPERTYKEY kToastActivatorClsid = {
    {0x9f4c2855, 0x9f79, 0x4b39, {0xa8, 0xd0, 0xe1, 0xd4, 0x2d, 0xe1, 0xd5, 0xf3}}, 26};

// Prints the failing call and its HRESULT as eight hex digits, e.g. "error=IPersistFile::Load:
// 0x80070005". It returns 2, which a test can tell apart from the 1 that wmain returns for a wrong
// argument count.
int failed(const char* call, HRESULT hr) {
  std::printf("error=%s: 0x%08lX\n", call, static_cast<unsigned long>(hr));
  return 2;
}

// A missing link is not a failure: it prints exists=0 and returns 0. After that, the first failed
// COM call ends the run with "error=", so every line printed before it is still valid.
int probe(const std::wstring& name) {
  wchar_t* programs = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_Programs, 0, nullptr, &programs);
  if (FAILED(hr)) return failed("SHGetKnownFolderPath", hr);
  const std::wstring path = std::wstring(programs) + L"\\" + name;
  // The shell allocates the folder string, which must be freed with CoTaskMemFree. The path was
  // already copied into a std::wstring.
  CoTaskMemFree(programs);
  std::printf("link=%s\n", narrow(path).c_str());
  const bool exists = GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
  std::printf("exists=%d\n", exists ? 1 : 0);
  if (!exists) return 0;

  ComPtr<IShellLinkW> link;
  hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                        link.put_void());
  if (FAILED(hr)) return failed("CoCreateInstance", hr);
  ComPtr<IPersistFile> file;
  hr = link->QueryInterface(IID_IPersistFile, file.put_void());
  if (FAILED(hr)) return failed("IPersistFile", hr);
  hr = file->Load(path.c_str(), STGM_READ);
  if (FAILED(hr)) return failed("IPersistFile::Load", hr);
  wchar_t target[MAX_PATH] = {};
  // SLGP_RAWPATH returns the stored target without expanding environment variables, so the test
  // compares exactly what the installer wrote.
  hr = link->GetPath(target, MAX_PATH, nullptr, SLGP_RAWPATH);
  if (FAILED(hr)) return failed("IShellLinkW::GetPath", hr);
  std::printf("target=%s\n", narrow(target).c_str());

  ComPtr<IPropertyStore> store;
  hr = link->QueryInterface(IID_IPropertyStore, store.put_void());
  if (FAILED(hr)) return failed("IPropertyStore", hr);
  PROPVARIANT value;
  PropVariantInit(&value);
  // PropVariantClear between the two reads frees the string the store allocated for the first
  // value before the same variable is filled again.
  hr = store->GetValue(PKEY_AppUserModel_ID, &value);
  if (FAILED(hr)) return failed("GetValue(PKEY_AppUserModel_ID)", hr);
  std::printf("aumid=%s\n", value.vt == VT_LPWSTR ? narrow(value.pwszVal).c_str() : "");
  PropVariantClear(&value);
  hr = store->GetValue(kToastActivatorClsid, &value);
  if (FAILED(hr)) return failed("GetValue(PKEY_AppUserModel_ToastActivatorCLSID)", hr);
  std::string clsid;
  if (value.vt == VT_CLSID && value.puuid != nullptr) {
    wchar_t text[64] = {};
    StringFromGUID2(*value.puuid, text, 64);
    clsid = narrow(text);
  }
  std::printf("toast_clsid=%s\n", clsid.c_str());
  PropVariantClear(&value);
  return 0;
}

// Enumerates by index from 0 until ERROR_NO_MORE_ITEMS, so an upgrade code with nothing installed
// prints nothing and returns 0. Product codes are 38-character braced GUIDs, so 39 characters hold
// one with its terminator.
int related(const std::wstring& upgrade_code) {
  for (DWORD i = 0;; ++i) {
    wchar_t product[39] = {};
    const UINT found = MsiEnumRelatedProductsW(upgrade_code.c_str(), 0, i, product);
    if (found == ERROR_NO_MORE_ITEMS) return 0;
    if (found != ERROR_SUCCESS) return failed("MsiEnumRelatedProductsW", HRESULT_FROM_WIN32(found));
    wchar_t version[64] = {};
    // MsiGetProductInfoW reads the buffer size in characters and writes the length back into it,
    // so the size is set again for each product.
    DWORD size = 64;
    const UINT got = MsiGetProductInfoW(product, INSTALLPROPERTY_VERSIONSTRING, version, &size);
    if (got != ERROR_SUCCESS) return failed("MsiGetProductInfoW", HRESULT_FROM_WIN32(got));
    std::printf("product=%s version=%s\n", narrow(product).c_str(), narrow(version).c_str());
  }
}

}  // namespace

// --related needs no COM. CoUninitialize runs only when CoInitializeEx succeeded, and S_FALSE
// counts as success, so the calls stay paired.
int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wstring(argv[1]) == L"--related") return related(argv[2]);
  if (argc != 2) return 1;
  const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  const int code = probe(argv[1]);
  if (SUCCEEDED(init)) CoUninitialize();
  return code;
}
