// Update packages: what kind of installer a package is, and the installer
// inside a package that is a zip archive.
//
// The zip reader is deliberately small and strict. It reads the end of the
// central directory, every central directory entry and the local header each
// one points to, and refuses anything it does not fully understand: ZIP64,
// split archives, encryption, methods other than stored and deflate, sizes or
// CRC-32 values that do not match the data, entries that overlap, names that
// would leave a folder (absolute, drive letters, "..", backslashes, colons,
// Windows' trailing dots and spaces) and links or other special files.
//
// The installer is the one file entry whose name ends in ".exe" (an NSIS
// installer) or ".msi" (an MSI package), in any folder of the archive and in
// any case; its first bytes must agree with that kind. An archive with no
// such entry, or with more than one, is refused. Every other entry (a
// readme, a licence) is checked like the installer but never unpacked: only
// the installer's bytes leave the archive, and the caller writes them under
// a name of its own, so no name from the archive ever reaches the disk.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/update.hpp"
#include "platform/result.hpp"

namespace velmora::app {

enum class PackageKind { Nsis, Msi };

// The kind of an installer by its first bytes: "MZ" for a Windows program,
// the compound-file signature for an MSI package; nothing for anything else.
std::optional<PackageKind> installer_kind_of(std::span<const unsigned char> head);
// Whether the bytes begin like a zip archive ("PK" and a record signature).
bool looks_like_zip(std::span<const unsigned char> head);

struct UnpackedInstaller {
  std::string name;  // the entry's name in the archive
  PackageKind kind = PackageKind::Nsis;
  std::vector<unsigned char> bytes;
};

// The unpacked installer may not be larger than a package itself may be: an
// entry that claims or inflates to more is refused before it fills memory.
inline constexpr std::size_t kMaxUnpackedInstallerBytes = kMaxPackageBytes;

// Reads the zip archive and returns its installer, or why it cannot.
Result<UnpackedInstaller> unpack_installer(std::span<const unsigned char> archive,
                                           std::size_t max_bytes = kMaxUnpackedInstallerBytes);

}  // namespace velmora::app
