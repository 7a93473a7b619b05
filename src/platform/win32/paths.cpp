// Per-user directories through the shell's known folders, the transparency
// setting of the personalisation key, and this program's own path.

#include <windows.h>
// Needs windows.h before it:
#include <knownfolders.h>
#include <shlobj.h>

#include <memory>

#include "platform/seams.hpp"
#include "platform/win32/backend.hpp"
#include "platform/win32/system_text.hpp"
#include "velmora/config.hpp"

namespace velmora::win32 {
namespace {

// The unique_ptr frees raw on every return, including failures. CoTaskMemFree accepts null.
Result<std::filesystem::path> known_folder(REFKNOWNFOLDERID id, std::string_view name) {
  PWSTR raw = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
  std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> owned(raw, &CoTaskMemFree);
  // A success that gives no path is also reported, with hr in the text.
  if (FAILED(hr) || !raw) return fail(hresult_text(name, hr));
  return std::filesystem::path(std::wstring(raw));
}

class KnownFolderPaths final : public platform::Paths {
 public:
  // Only builds "<Roaming AppData>\<identifier>"; the subdirectory is not created here.
  Result<std::filesystem::path> config_dir() override {
    auto base = known_folder(FOLDERID_RoamingAppData, "RoamingAppData");
    if (!base) return base;
    return *base / widen(config::kIdentifier);
  }
  Result<std::filesystem::path> log_dir() override {
    auto base = known_folder(FOLDERID_LocalAppData, "LocalAppData");
    if (!base) return base;
    return *base / widen(config::kIdentifier) / L"logs";
  }
  Result<std::filesystem::path> download_dir() override {
    return known_folder(FOLDERID_Downloads, "Downloads");
  }
};

}  // namespace

std::unique_ptr<platform::Paths> make_paths() { return std::make_unique<KnownFolderPaths>(); }

// Gives nullopt when the value is missing or not a DWORD; a stored 0 means transparency is off, so
// true.
std::optional<bool> transparency_off() {
  DWORD value = 0;
  DWORD size = sizeof value;
  const LSTATUS read = RegGetValueW(
      HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
      L"EnableTransparency", RRF_RT_REG_DWORD, nullptr, &value, &size);
  if (read != ERROR_SUCCESS) return std::nullopt;
  return value == 0;
}

// Doubles from 260 characters. A result equal to the buffer size is truncated. Once the buffer
// reaches 32768 or more (here 33280), a truncated result gives an empty path, as does a failed
// call.
std::filesystem::path running_executable() {
  std::wstring buffer(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace velmora::win32
