// The package installer: the verified package is copied into a new private
// temporary directory of its own (the downloaded copy goes with the update
// attempt, while the installer still runs) and started through the shell:
// an NSIS installer with its passive update switches, an MSI package through
// msiexec. The kind is read from the package's first bytes.
#include "platform/win32/package_installer.hpp"

#include <windows.h>
// Needs windows.h before it:
#include <fmt/format.h>
#include <shellapi.h>

#include <array>
#include <cstring>
#include <fstream>
#include <memory>

#include "app/update.hpp"
#include "platform/win32/backend.hpp"
#include "platform/win32/private_dir.hpp"
#include "platform/win32/system_text.hpp"
#include "velmora/config.hpp"

namespace velmora::win32 {
namespace {

Result<PackageKind> package_kind(const std::filesystem::path& package) {
  std::ifstream in(package, std::ios::binary);
  std::array<char, 8> head{};
  if (!in.read(head.data(), head.size())) return fail("the package cannot be read");
  if (head[0] == 'M' && head[1] == 'Z') return PackageKind::Nsis;
  static constexpr unsigned char kCompoundFile[8] = {0xD0, 0xCF, 0x11, 0xE0,
                                                     0xA1, 0xB1, 0x1A, 0xE1};
  if (std::memcmp(head.data(), kCompoundFile, 8) == 0) return PackageKind::Msi;
  if (head[0] == 'P' && head[1] == 'K') return fail("zip packages are not supported");
  return fail("the package is neither an installer program nor an MSI package");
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
  Result<platform::InstallReport> install(const std::filesystem::path& package,
                                          const std::vector<std::string>& launch_args) override {
    auto kind = package_kind(package);
    if (!kind) return fail(kind.error());
    auto dir = make_private_temp_dir(L"velmora-install-");
    if (!dir) return fail("no private directory for the installer: " + dir.error());
    // Windows opens a file by its extension: the copy is named by its kind,
    // whatever the address called it.
    auto copy = *dir / (*kind == PackageKind::Nsis ? L"velmora-setup.exe" : L"velmora.msi");
    auto started = start(*kind, package, copy, launch_args);
    if (!started) {
      // Nothing runs from the copy: it goes with its folder.
      std::error_code ignored;
      std::filesystem::remove_all(*dir, ignored);
      return fail(started.error());
    }
    return platform::InstallReport{platform::InstallReport::Kind::HandedOver, {}};
  }

 private:
  static Status start(PackageKind kind, const std::filesystem::path& package,
                      const std::filesystem::path& copy,
                      const std::vector<std::string>& launch_args) {
    if (!CopyFileW(package.c_str(), copy.c_str(), TRUE)) {
      return fail(error_text("the package could not be copied", GetLastError()));
    }
    auto command = installer_command(kind, copy, launch_args);
    if (!command) return fail(command.error());
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", command->file.c_str(), command->parameters.c_str(), nullptr,
                      SW_SHOWNORMAL));
    if (result <= 32) return fail(error_text("ShellExecuteW", GetLastError()));
    return {};
  }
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

std::unique_ptr<platform::PackageInstaller> make_package_installer() {
  app::set_installer_kind(installer_kind());
  return std::make_unique<ShellPackageInstaller>();
}

}  // namespace velmora::win32
