// The package installer: the verified package is copied into a new private
// temporary directory of its own (the downloaded copy goes with the update
// attempt, while the installer still runs) and started through the shell:
// an NSIS installer with its passive update switches, an MSI package through
// msiexec. The kind is read from the package's first bytes. A zip package is
// unpacked in memory by the portable reader (app/zip_package.hpp): only its
// one installer is written into the directory, under the same name a bare
// package of its kind gets, and started the same way; other entries are not
// unpacked.
#include "platform/win32/package_installer.hpp"

#include <windows.h>
// Needs windows.h before it:
#include <fmt/format.h>
#include <shellapi.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <optional>

#include "app/update.hpp"
#include "platform/win32/backend.hpp"
#include "platform/win32/private_dir.hpp"
#include "platform/win32/system_text.hpp"
#include "velmora/config.hpp"

namespace velmora::win32 {
namespace {

// The installer a package holds: the package itself, or for a zip package
// the unpacked installer inside it.
struct PackageInstallerFile {
  PackageKind kind = PackageKind::Nsis;
  std::optional<std::vector<unsigned char>> unpacked;
};

Result<PackageInstallerFile> read_package(const std::filesystem::path& package) {
  std::ifstream in(package, std::ios::binary);
  std::array<unsigned char, 8> head{};
  if (!in.read(reinterpret_cast<char*>(head.data()), head.size())) {
    return fail("the package cannot be read");
  }
  if (auto kind = app::installer_kind_of(head)) return PackageInstallerFile{*kind, std::nullopt};
  if (!app::looks_like_zip(head)) {
    return fail("the package is neither an installer program, an MSI package nor a zip package");
  }
  std::error_code error;
  const auto size = std::filesystem::file_size(package, error);
  if (error) return fail("the package cannot be read: " + error.message());
  if (size > app::kMaxPackageBytes) return fail("the zip package is too large");
  std::vector<unsigned char> archive(static_cast<std::size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(archive.data()),
               static_cast<std::streamsize>(archive.size()))) {
    return fail("the package cannot be read");
  }
  auto unpacked = app::unpack_installer(archive);
  if (!unpacked) return fail(unpacked.error());
  return PackageInstallerFile{unpacked->kind, std::move(unpacked->bytes)};
}

// Writes `bytes` into a new file (never over an existing one).
Status write_new_file(const std::filesystem::path& path, const std::vector<unsigned char>& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return fail(error_text("the installer could not be written", GetLastError()));
  }
  std::size_t at = 0;
  while (at < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - at, 1u << 24));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data() + at, chunk, &written, nullptr) || written == 0) {
      const DWORD code = GetLastError();
      CloseHandle(file);
      return fail(error_text("the installer could not be written", code));
    }
    at += written;
  }
  if (!CloseHandle(file)) {
    return fail(error_text("the installer could not be written", GetLastError()));
  }
  return {};
}

// One argument in double quotes; an argument that quoting cannot carry as is
// (a quote or a trailing backslash) is refused.
Result<std::wstring> quoted(const std::string& argument) {
  if (argument.find('"') != std::string::npos || (!argument.empty() && argument.back() == '\\')) {
    return fail(fmt::format("the argument {} cannot be passed to the installer", argument));
  }
  return L"\"" + widen(argument) + L"\"";
}

Result<std::wstring> joined(const std::vector<std::string>& args) {
  std::wstring out;
  for (const auto& arg : args) {
    auto one = quoted(arg);
    if (!one) return fail(one.error());
    if (!out.empty()) out += L' ';
    out += *one;
  }
  return out;
}

class ShellPackageInstaller final : public platform::PackageInstaller {
 public:
  explicit ShellPackageInstaller(std::filesystem::path msiexec) : msiexec_(std::move(msiexec)) {}

  Result<platform::InstallReport> install(const std::filesystem::path& package,
                                          const std::vector<std::string>& launch_args) override {
    auto installer = read_package(package);
    if (!installer) return fail(installer.error());
    auto dir = make_private_temp_dir(L"velmora-install-");
    if (!dir) return fail("no private directory for the installer: " + dir.error());
    // Windows opens a file by its extension: the copy is named by its kind,
    // whatever the address (or the archive) called it.
    auto copy =
        *dir / (installer->kind == PackageKind::Nsis ? L"velmora-setup.exe" : L"velmora.msi");
    auto placed = installer->unpacked ? write_new_file(copy, *installer->unpacked)
                                      : copy_package(package, copy);
    auto started = placed ? start(installer->kind, copy, launch_args) : placed;
    if (!started) {
      // Nothing runs from the copy: it goes with its folder.
      std::error_code ignored;
      std::filesystem::remove_all(*dir, ignored);
      return fail(started.error());
    }
    return platform::InstallReport{platform::InstallReport::Kind::HandedOver, {}};
  }

 private:
  static Status copy_package(const std::filesystem::path& package,
                             const std::filesystem::path& copy) {
    if (!CopyFileW(package.c_str(), copy.c_str(), TRUE)) {
      return fail(error_text("the package could not be copied", GetLastError()));
    }
    return {};
  }

  Status start(PackageKind kind, const std::filesystem::path& copy,
               const std::vector<std::string>& launch_args) const {
    auto command = installer_command(kind, copy, launch_args);
    if (!command) return fail(command.error());
    if (kind == PackageKind::Msi && !msiexec_.empty()) command->file = msiexec_.wstring();
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", command->file.c_str(), command->parameters.c_str(), nullptr,
                      SW_SHOWNORMAL));
    if (result <= 32) return fail(error_text("ShellExecuteW", GetLastError()));
    return {};
  }

  std::filesystem::path msiexec_;  // empty: the system's
};

}  // namespace

Result<InstallerCommand> installer_command(PackageKind kind, const std::filesystem::path& package,
                                           const std::vector<std::string>& launch_args) {
  auto args = joined(launch_args);
  if (!args) return fail(args.error());
  InstallerCommand command;
  if (kind == PackageKind::Nsis) {
    command.file = package.wstring();
    command.parameters = L"/P /UPDATE /ARGS " + *args;
    return command;
  }
  wchar_t system[MAX_PATH] = {};
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return fail(error_text("GetSystemDirectoryW", GetLastError()));
  auto package_arg = quoted(narrow(package.wstring()));
  if (!package_arg) return fail(package_arg.error());
  command.file = (std::filesystem::path(system) / L"msiexec.exe").wstring();
  // LAUNCHAPPARGS carries the arguments as one property value: quotes inside
  // a property value are doubled.
  std::wstring launch;
  for (std::size_t i = 0; i < launch_args.size(); ++i) {
    if (i > 0) launch += L' ';
    launch += widen(launch_args[i]);
  }
  command.parameters = L"/i " + *package_arg +
                       L" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"" + launch +
                       L"\"";
  return command;
}

std::optional<std::string> installer_kind() {
  const std::wstring key = L"Software\\" + widen(config::kIdentifier) + L"\\Installer";
  wchar_t value[16] = {};
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), L"Kind", RRF_RT_REG_SZ, nullptr, value, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  const std::string kind = narrow(value);
  if (kind == "nsis" || kind == "msi") return kind;
  return std::nullopt;
}

std::unique_ptr<platform::PackageInstaller> make_package_installer(std::filesystem::path msiexec) {
  app::set_installer_kind(installer_kind());
  return std::make_unique<ShellPackageInstaller>(std::move(msiexec));
}

std::unique_ptr<platform::PackageInstaller> make_package_installer() {
  return make_package_installer(std::filesystem::path());
}

}  // namespace velmora::win32
