// The command line that starts a downloaded installer.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace velmora::win32 {

enum class PackageKind { Nsis, Msi };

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

}  // namespace velmora::win32
