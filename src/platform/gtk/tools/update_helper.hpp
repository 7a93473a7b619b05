// The privileged install helper of the client's updates (Linux): started as
// root through pkexec, it installs a package only when it is the client's
// own, signed with the release key built into the helper, and newer than the
// installed version. Everything it reads from the caller is copied into a
// folder of its own first, so that no path can be swapped under it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velmora::helper {

// Exit codes of the helper, one per kind of refusal.
enum Code : int {
  kInstalled = 0,
  kUsage = 2,          // wrong arguments
  kNotPrivileged = 3,  // not running as root
  kUnreadable = 4,     // the package or its signature cannot be read or copied
  kBadSignature = 5,   // not signed with the release key, or tampered with
  kNotOurs = 6,        // another package
  kNotNewer = 7,       // not newer than the installed version (or nothing installed)
  kInstallFailed = 8,  // the package tools failed
};

struct Config {
  std::string public_key;    // Base64 of the minisign public-key file: built in
  std::string package_name;  // the client's package ("velmora")
  // Where the helper makes its own folder for the copies; created root-only.
  std::filesystem::path work_parent = "/var/cache/velmora";
  // The system's root for the package tools ("/": the running system).
  std::filesystem::path system_root = "/";
  // The caller's user (pkexec's PKEXEC_UID): the caller's files are opened
  // with its rights, never with the helper's.
  std::optional<uid_t> caller;
  std::size_t max_package_bytes = std::size_t{512} << 20;
  // Runs once both files are copied (tests swap the caller's files here).
  std::function<void()> after_copy;
};

struct Outcome {
  Code code = kInstalled;
  std::string message;  // one line for the caller
};

// Installs the package at `package` whose minisign signature file is at
// `signature`, or refuses.
Outcome install_update(const Config& config, const std::string& package,
                       const std::string& signature);

// The whole program: arguments PACKAGE SIGNATURE; the caller from
// PKEXEC_UID. Prints the outcome's line and returns its code.
int helper_main(const Config& config, int argc, char** argv);

}  // namespace velmora::helper
