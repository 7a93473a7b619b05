#include "platform/win32/private_dir.hpp"

#include <windows.h>
// Needs windows.h before it:
#include <sddl.h>

#include <memory>
#include <random>

#include "platform/win32/system_text.hpp"

namespace velmora::win32 {
namespace {

// The current user's SID as text ("S-1-5-21-...").
Result<std::wstring> user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return fail(error_text("OpenProcessToken", GetLastError()));
  }
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::unique_ptr<BYTE[]> buffer(new BYTE[size > 0 ? size : 1]);
  const BOOL read = GetTokenInformation(token, TokenUser, buffer.get(), size, &size);
  const DWORD read_error = GetLastError();
  CloseHandle(token);
  if (!read) return fail(error_text("GetTokenInformation", read_error));
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &text)) {
    return fail(error_text("ConvertSidToStringSidW", GetLastError()));
  }
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

}  // namespace

std::wstring private_dir_access(const std::wstring& user_sid) {
  // Protected access list, for this directory and everything created in it:
  // full control for the user; read and execute (which takes in traversing
  // the folder) for SYSTEM and the Administrators, because Windows Installer's
  // service runs as SYSTEM and opens an MSI package from here itself. No other
  // user or group gets in.
  return L"D:P(A;OICI;FA;;;" + user_sid + L")(A;OICI;FRFX;;;SY)(A;OICI;FRFX;;;BA)";
}

Result<std::filesystem::path> make_private_temp_dir(const std::wstring& prefix) {
  wchar_t base[MAX_PATH + 1] = {};
  const DWORD n = GetTempPathW(MAX_PATH + 1, base);
  if (n == 0 || n > MAX_PATH) return fail(error_text("GetTempPathW", GetLastError()));
  auto sid = user_sid();
  if (!sid) return fail(sid.error());
  const std::wstring sddl = private_dir_access(*sid);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return fail(error_text("ConvertStringSecurityDescriptorToSecurityDescriptorW", GetLastError()));
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  std::random_device random;
  DWORD last = 0;
  for (int attempt = 0; attempt < 16; ++attempt) {
    wchar_t suffix[16];
    swprintf(suffix, 16, L"%08x", static_cast<unsigned>(random()));
    std::filesystem::path dir = std::filesystem::path(base) / (prefix + suffix);
    if (CreateDirectoryW(dir.c_str(), &attributes)) {
      LocalFree(descriptor);
      return dir;
    }
    last = GetLastError();
    if (last != ERROR_ALREADY_EXISTS) break;
  }
  LocalFree(descriptor);
  return fail(error_text("CreateDirectoryW", last));
}

}  // namespace velmora::win32
