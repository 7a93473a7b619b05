// The command line that starts a downloaded installer.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/zip_package.hpp"
#include "platform/result.hpp"
#include "platform/updater.hpp"

namespace velmora::win32 {

using PackageKind = app::PackageKind;

struct InstallerCommand {
  std::wstring file;        // what the shell opens
  std::wstring parameters;  // its command line
};

// NSIS: the installer itself with "/P /UPDATE /ARGS" (it starts the
// client again itself) and the quoted launch
// arguments. MSI: the system's msiexec.exe with "/i", the package, "/passive
// /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=" and the arguments.
Result<InstallerCommand> installer_command(PackageKind kind, const std::filesystem::path& package,
                                           const std::vector<std::string>& launch_args);

// The package installer with another program in the place of the system's
// msiexec.exe (the tests' recording stand-in); make_package_installer() uses
// the system's.
std::unique_ptr<platform::PackageInstaller> make_package_installer(std::filesystem::path msiexec);

}  // namespace velmora::win32
