// TEMPORARY: stand-ins for the backend functions that other branches build
// (single instance, paths, clipboard, dialogs, opener, autostart, updater,
// transparency), so that velmora.exe links on this branch
// alone. This file is deleted when those branches are merged.
#include <windows.h>
// The headers below build on windows.h.
#include <knownfolders.h>
#include <shlobj.h>

#include "platform/win32/backend.hpp"
#include "platform/win32/internal.hpp"
#include "velmora/config.hpp"

namespace velmora::win32 {
namespace {

Result<std::filesystem::path> known_folder(const KNOWNFOLDERID& id) {
  PWSTR raw = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_CREATE, nullptr, &raw);
  if (FAILED(hr)) {
    if (raw) CoTaskMemFree(raw);
    return hresult_error("known folder", hr);
  }
  std::filesystem::path path(raw);
  CoTaskMemFree(raw);
  return path;
}

class PendingPaths final : public platform::Paths {
 public:
  Result<std::filesystem::path> config_dir() override {
    auto base = known_folder(FOLDERID_RoamingAppData);
    if (!base) return base;
    return *base / std::filesystem::path(widen(config::kIdentifier));
  }
  Result<std::filesystem::path> log_dir() override {
    auto base = known_folder(FOLDERID_LocalAppData);
    if (!base) return base;
    return *base / std::filesystem::path(widen(config::kIdentifier)) / "logs";
  }
  Result<std::filesystem::path> download_dir() override { return known_folder(FOLDERID_Downloads); }
};

}  // namespace

Status setup_single_instance(const std::vector<std::string>&) {
  return fail("single instance is not part of this build yet");
}
std::unique_ptr<platform::Paths> make_paths() { return std::make_unique<PendingPaths>(); }
std::unique_ptr<platform::Clipboard> make_clipboard() { return nullptr; }
std::unique_ptr<platform::Dialogs> make_dialogs(platform::Shell&) { return nullptr; }
std::unique_ptr<platform::Opener> make_opener() { return nullptr; }
std::unique_ptr<platform::Autostart> make_autostart() { return nullptr; }
std::unique_ptr<platform::HttpClient> make_http_client() { return nullptr; }
std::unique_ptr<platform::PackageInstaller> make_package_installer() { return nullptr; }
std::filesystem::path running_executable() {
  wchar_t buffer[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
  if (n == 0 || n >= std::size(buffer)) return {};
  return std::filesystem::path(std::wstring(buffer, n));
}
std::optional<bool> transparency_off() { return std::nullopt; }

}  // namespace velmora::win32
