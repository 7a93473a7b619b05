// The privileged install helper of the client's updates (Linux): started as
// root through pkexec, it installs a package only when it is the client's
// own, signed with the release key built into the helper, newer than the
// installed version, and installable without leaving the package system
// broken. Everything it reads from the caller is copied into a folder of its
// own first, so that no path can be swapped under it. It first drops what the
// caller handed it (session, signals, limits, priority), and it does its work
// as one transaction: one helper at a time, from the version check to the
// installed version read back afterwards.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velmora::helper {

// Exit codes of the helper, one per kind of refusal.
enum Code : int {
  kInstalled = 0,
  kUsage = 2,               // wrong arguments
  kNotPrivileged = 3,       // not running as root
  kUnreadable = 4,          // the package or its signature cannot be read or copied
  kBadSignature = 5,        // not signed with the release key, or tampered with
  kNotOurs = 6,             // another package
  kNotNewer = 7,            // not newer than the installed version
  kInstallFailed = 8,       // the package tools failed
  kNotInstalled = 9,        // the client's package is not installed: nothing to update
  kHeld = 10,               // the administrator holds the package at its version
  kBroken = 11,             // the installed package is half-installed or unconfigured
  kUnmetDependencies = 12,  // the release needs packages that are not installed
  kBusy = 13,               // another update is being installed
  kNoSpace = 14,            // not enough free space for the copies
};

// Refusals that the same release will meet again however often it is
// offered: the client does not offer that version again in the same run.
constexpr bool is_permanent(int code) {
  return code == kNotOurs || code == kNotNewer || code == kNotInstalled || code == kHeld ||
         code == kBroken || code == kUnmetDependencies;
}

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
  // Free space kept beyond the copies in `work_parent`.
  std::uint64_t space_margin = std::uint64_t{64} << 20;
  // How long to wait for another helper's installation to end.
  std::chrono::milliseconds lock_wait{std::chrono::minutes(2)};
  // Where set and `systemd_marker` exists (systemd runs the system), the
  // package tools run as a service of the system's own (systemd-run), outside
  // the caller's session: a logout or shutdown of the session does not stop
  // an installation half-way.
  std::filesystem::path service_runner;
  std::filesystem::path systemd_marker = "/run/systemd/system";
  // Run once both files are copied, and once the package is checked and
  // about to be installed (tests act on the caller's files and the system
  // here).
  std::function<void()> after_copy;
  std::function<void()> after_check;
};

// Drops what the caller handed the process through pkexec: its session and
// terminal, signal dispositions and mask, resource limits, priority,
// scheduling policy, OOM score and umask. The helper's first step.
void reset_process();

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
