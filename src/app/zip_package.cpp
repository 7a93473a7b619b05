// The strict zip reader of update packages (see zip_package.hpp for what it
// accepts). The container is read here; zlib inflates the deflate streams.
#include "app/zip_package.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "platform/url/encoding.hpp"

namespace velmora::app {
namespace {

using Bytes = std::span<const unsigned char>;

constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint32_t kEndOfCentralDirectory = 0x06054b50;
constexpr std::uint32_t kZip64Locator = 0x07064b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kMaxComment = 0xFFFF;

// General-purpose flags.
constexpr std::uint16_t kEncrypted = 0x0001;
constexpr std::uint16_t kDataDescriptor = 0x0008;
constexpr std::uint16_t kStrongEncryption = 0x0040;
constexpr std::uint16_t kMaskedHeaders = 0x2000;

constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;
constexpr std::uint16_t kAesEncrypted = 99;

constexpr std::uint16_t kZip64Extra = 0x0001;
constexpr std::uint8_t kUnixHost = 3;
constexpr std::uint32_t kUnixTypeMask = 0170000;
constexpr std::uint32_t kUnixRegular = 0100000;
constexpr std::uint32_t kUnixDirectory = 0040000;
constexpr std::uint32_t kReparsePoint = 0x400;  // FILE_ATTRIBUTE_REPARSE_POINT

std::uint16_t u16(Bytes b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t u32(Bytes b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

struct Entry {
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint32_t compressed = 0;
  std::uint32_t size = 0;
  std::size_t local = 0;  // offset of the local header
  std::size_t data = 0;   // offset of the data
  bool directory = false;
};

std::string shown(std::string_view name) {
  std::string out;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out;
}

// Extra fields: well-formed, and no ZIP64 record.
Status check_extra(Bytes extra, std::string_view name) {
  std::size_t at = 0;
  while (at < extra.size()) {
    if (extra.size() - at < 4)
      return fail(fmt::format("entry {}: damaged extra field", shown(name)));
    const std::uint16_t id = u16(extra, at);
    const std::size_t length = u16(extra, at + 2);
    if (extra.size() - at - 4 < length) {
      return fail(fmt::format("entry {}: damaged extra field", shown(name)));
    }
    if (id == kZip64Extra) return fail("ZIP64 archives are not supported");
    at += 4 + length;
  }
  return {};
}

// A relative path of plain components, the same on every system.
Status check_name(std::string_view name) {
  if (name.empty()) return fail("an entry has no name");
  const auto refuse = [&](std::string_view why) {
    return fail(fmt::format("entry {}: {}", shown(name), why));
  };
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return refuse("control character in the name");
    if (c == '\\') return refuse("backslash in the name");
    if (c == ':') return refuse("drive letter or stream in the name");
  }
  if (name.front() == '/') return refuse("absolute path");
  std::string_view rest = name;
  if (rest.back() == '/') rest.remove_suffix(1);  // a folder
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty()) return refuse("empty path component");
    if (part == "..") return refuse("path leaves the folder");
    if (part == ".") return refuse("\".\" path component");
    // Windows drops trailing dots and spaces: "setup.exe." would open as
    // "setup.exe".
    if (part.back() == '.' || part.back() == ' ') return refuse("name ends in a dot or space");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return {};
}

// Regular files and folders only: no links, devices or pipes.
Status check_attributes(std::uint16_t made_by, std::uint32_t external, std::string_view name) {
  if (external & kReparsePoint) return fail(fmt::format("entry {} is a link", shown(name)));
  if ((made_by >> 8) == kUnixHost) {
    const std::uint32_t type = (external >> 16) & kUnixTypeMask;
    if (type == 0120000) return fail(fmt::format("entry {} is a link", shown(name)));
    if (type != 0 && type != kUnixRegular && type != kUnixDirectory) {
      return fail(fmt::format("entry {} is not a regular file", shown(name)));
    }
  }
  return {};
}

Status check_method(std::uint16_t flags, std::uint16_t method, std::string_view name) {
  if ((flags & (kEncrypted | kStrongEncryption | kMaskedHeaders)) || method == kAesEncrypted) {
    return fail(fmt::format("entry {} is encrypted", shown(name)));
  }
  if (method != kStored && method != kDeflated) {
    return fail(
        fmt::format("entry {}: compression method {} is not supported", shown(name), method));
  }
  return {};
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return static_cast<char>(url::detail::ascii_lower(static_cast<unsigned char>(c)));
  });
  return out;
}

std::optional<PackageKind> kind_by_name(const Entry& entry) {
  // A folder's name ends in "/": never an installer.
  const std::string name = lower(entry.name);
  if (name.ends_with(".exe")) return PackageKind::Nsis;
  if (name.ends_with(".msi")) return PackageKind::Msi;
  return std::nullopt;
}

// The end of central directory record: the last one whose comment reaches
// exactly to the end of the archive.
Result<std::size_t> find_end(Bytes archive) {
  if (archive.size() < kEndSize) return fail("the zip archive is truncated");
  const std::size_t last = archive.size() - kEndSize;
  const std::size_t first = last > kMaxComment ? last - kMaxComment : 0;
  for (std::size_t at = last + 1; at-- > first;) {
    if (u32(archive, at) == kEndOfCentralDirectory &&
        at + kEndSize + u16(archive, at + 20) == archive.size()) {
      return at;
    }
  }
  return fail("the zip archive is truncated or damaged: no end of central directory");
}

Result<std::vector<Entry>> read_directory(Bytes archive) {
  auto end = find_end(archive);
  if (!end) return fail(end.error());
  const std::size_t e = *end;
  if (e >= 20 && u32(archive, e - 20) == kZip64Locator) {
    return fail("ZIP64 archives are not supported");
  }
  const std::uint16_t disk = u16(archive, e + 4);
  const std::uint16_t directory_disk = u16(archive, e + 6);
  const std::uint16_t on_disk = u16(archive, e + 8);
  const std::uint16_t count = u16(archive, e + 10);
  const std::uint32_t directory_size = u32(archive, e + 12);
  const std::uint32_t directory_offset = u32(archive, e + 16);
  if (count == 0xFFFF || on_disk == 0xFFFF || directory_size == 0xFFFFFFFF ||
      directory_offset == 0xFFFFFFFF) {
    return fail("ZIP64 archives are not supported");
  }
  if (disk != 0 || directory_disk != 0 || on_disk != count) {
    return fail("split zip archives are not supported");
  }
  // The central directory ends where its end record begins.
  if (directory_offset > e || e - directory_offset != directory_size) {
    return fail("the zip archive is damaged: the central directory is not where it is said to be");
  }

  std::vector<Entry> entries;
  entries.reserve(count);
  std::size_t at = directory_offset;
  for (std::uint16_t i = 0; i < count; ++i) {
    if (e - at < kCentralSize || u32(archive, at) != kCentralHeader) {
      return fail("the zip archive is damaged: bad central directory entry");
    }
    const std::uint16_t made_by = u16(archive, at + 4);
    Entry entry;
    entry.flags = u16(archive, at + 8);
    entry.method = u16(archive, at + 10);
    entry.crc = u32(archive, at + 16);
    entry.compressed = u32(archive, at + 20);
    entry.size = u32(archive, at + 24);
    const std::size_t name_length = u16(archive, at + 28);
    const std::size_t extra_length = u16(archive, at + 30);
    const std::size_t comment_length = u16(archive, at + 32);
    const std::uint16_t start_disk = u16(archive, at + 34);
    const std::uint32_t external = u32(archive, at + 38);
    const std::uint32_t local = u32(archive, at + 42);
    if (e - at - kCentralSize < name_length + extra_length + comment_length) {
      return fail("the zip archive is damaged: bad central directory entry");
    }
    const Bytes name = archive.subspan(at + kCentralSize, name_length);
    entry.name.assign(name.begin(), name.end());
    if (auto ok = check_name(entry.name); !ok) return fail(ok.error());
    if (auto ok =
            check_extra(archive.subspan(at + kCentralSize + name_length, extra_length), entry.name);
        !ok) {
      return fail(ok.error());
    }
    if (entry.compressed == 0xFFFFFFFF || entry.size == 0xFFFFFFFF || local == 0xFFFFFFFF ||
        start_disk == 0xFFFF) {
      return fail("ZIP64 archives are not supported");
    }
    if (start_disk != 0) return fail("split zip archives are not supported");
    if (auto ok = check_method(entry.flags, entry.method, entry.name); !ok) return fail(ok.error());
    if (auto ok = check_attributes(made_by, external, entry.name); !ok) return fail(ok.error());
    entry.directory = entry.name.back() == '/';
    if (entry.directory && entry.size != 0) {
      return fail(fmt::format("entry {}: a folder with contents", shown(entry.name)));
    }
    if (entry.method == kStored && entry.compressed != entry.size) {
      return fail(fmt::format("entry {}: stored sizes differ", shown(entry.name)));
    }
    entry.local = local;
    entries.push_back(std::move(entry));
    at += kCentralSize + name_length + extra_length + comment_length;
  }
  if (at != e) return fail("the zip archive is damaged: the central directory has extra bytes");

  // Each local header agrees with its central entry, and its data lies
  // before the central directory.
  for (Entry& entry : entries) {
    const std::size_t lo = entry.local;
    if (lo > directory_offset || directory_offset - lo < kLocalSize ||
        u32(archive, lo) != kLocalHeader) {
      return fail(fmt::format("entry {}: no local header", shown(entry.name)));
    }
    const std::uint16_t flags = u16(archive, lo + 6);
    const std::uint16_t method = u16(archive, lo + 8);
    const std::uint32_t crc = u32(archive, lo + 14);
    const std::uint32_t compressed = u32(archive, lo + 18);
    const std::uint32_t size = u32(archive, lo + 22);
    const std::size_t name_length = u16(archive, lo + 26);
    const std::size_t extra_length = u16(archive, lo + 28);
    if (directory_offset - lo - kLocalSize < name_length + extra_length) {
      return fail(fmt::format("entry {}: damaged local header", shown(entry.name)));
    }
    const Bytes name = archive.subspan(lo + kLocalSize, name_length);
    if (std::string_view(reinterpret_cast<const char*>(name.data()), name.size()) != entry.name) {
      return fail(fmt::format("entry {}: the local header names another file", shown(entry.name)));
    }
    if (auto ok =
            check_extra(archive.subspan(lo + kLocalSize + name_length, extra_length), entry.name);
        !ok) {
      return fail(ok.error());
    }
    if (auto ok = check_method(flags, method, entry.name); !ok) return fail(ok.error());
    if (method != entry.method || (flags & kDataDescriptor) != (entry.flags & kDataDescriptor)) {
      return fail(fmt::format("entry {}: the local header disagrees with the central directory",
                              shown(entry.name)));
    }
    // With a data descriptor the local header may leave CRC and sizes at 0.
    const bool deferred = (flags & kDataDescriptor) && crc == 0 && compressed == 0 && size == 0;
    if (!deferred && (crc != entry.crc || compressed != entry.compressed || size != entry.size)) {
      return fail(fmt::format("entry {}: the local header disagrees with the central directory",
                              shown(entry.name)));
    }
    entry.data = lo + kLocalSize + name_length + extra_length;
    if (directory_offset - entry.data < entry.compressed) {
      return fail(fmt::format("entry {}: the data is truncated", shown(entry.name)));
    }
  }

  // No two entries share bytes or a name (Windows names ignore case).
  std::vector<const Entry*> by_offset;
  for (const Entry& entry : entries) by_offset.push_back(&entry);
  std::sort(by_offset.begin(), by_offset.end(),
            [](const Entry* a, const Entry* b) { return a->local < b->local; });
  for (std::size_t i = 1; i < by_offset.size(); ++i) {
    if (by_offset[i]->local < by_offset[i - 1]->data + by_offset[i - 1]->compressed) {
      return fail(fmt::format("entry {} overlaps another entry", shown(by_offset[i]->name)));
    }
  }
  std::vector<std::string> names;
  for (const Entry& entry : entries) {
    std::string name = lower(entry.name);
    if (name.back() == '/') name.pop_back();
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  if (auto twice = std::adjacent_find(names.begin(), names.end()); twice != names.end()) {
    return fail(fmt::format("entry {} is in the archive twice", shown(*twice)));
  }
  return entries;
}

Result<std::vector<unsigned char>> inflate_entry(Bytes archive, const Entry& entry,
                                                 std::size_t max_bytes) {
  if (entry.size > max_bytes) {
    return fail(fmt::format("entry {} is larger than {} bytes", shown(entry.name), max_bytes));
  }
  const Bytes data = archive.subspan(entry.data, entry.compressed);
  std::vector<unsigned char> out;
  if (entry.method == kStored) {
    out.assign(data.begin(), data.end());
  } else {
    // One byte more than recorded: a stream that goes on past its recorded
    // size is caught without inflating further.
    out.resize(static_cast<std::size_t>(entry.size) + 1);
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return fail("zlib could not be initialised");
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = inflate(&stream, Z_FINISH);
    const std::size_t produced = stream.total_out;
    const bool consumed = stream.avail_in == 0;
    inflateEnd(&stream);
    if (result == Z_DATA_ERROR || result == Z_NEED_DICT) {
      return fail(fmt::format("entry {}: damaged deflate stream", shown(entry.name)));
    }
    if (result != Z_STREAM_END) {
      if (produced > entry.size) {
        return fail(
            fmt::format("entry {} inflates to more than its recorded size", shown(entry.name)));
      }
      return fail(fmt::format("entry {}: truncated deflate stream", shown(entry.name)));
    }
    if (produced != entry.size) {
      return fail(fmt::format("entry {} does not inflate to its recorded size", shown(entry.name)));
    }
    if (!consumed) {
      return fail(fmt::format("entry {}: data after the deflate stream", shown(entry.name)));
    }
    out.resize(produced);
  }
  // zlib's crc32 takes at most a uInt at a time.
  uLong crc = crc32(0L, Z_NULL, 0);
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t chunk = std::min<std::size_t>(out.size() - at, 1u << 30);
    crc = crc32(crc, out.data() + at, static_cast<uInt>(chunk));
    at += chunk;
  }
  if (crc != entry.crc) return fail(fmt::format("entry {}: CRC-32 mismatch", shown(entry.name)));
  return out;
}

}  // namespace

std::optional<PackageKind> installer_kind_of(std::span<const unsigned char> head) {
  static constexpr unsigned char kCompoundFile[8] = {0xD0, 0xCF, 0x11, 0xE0,
                                                     0xA1, 0xB1, 0x1A, 0xE1};
  if (head.size() >= 2 && head[0] == 'M' && head[1] == 'Z') return PackageKind::Nsis;
  if (head.size() >= 8 && std::memcmp(head.data(), kCompoundFile, 8) == 0) return PackageKind::Msi;
  return std::nullopt;
}

bool looks_like_zip(std::span<const unsigned char> head) {
  return head.size() >= 4 &&
         (u32(head, 0) == kLocalHeader || u32(head, 0) == kEndOfCentralDirectory);
}

Result<UnpackedInstaller> unpack_installer(std::span<const unsigned char> archive,
                                           std::size_t max_bytes) {
  auto entries = read_directory(archive);
  if (!entries) return fail("zip package: " + entries.error());
  const Entry* installer = nullptr;
  for (const Entry& entry : *entries) {
    if (!kind_by_name(entry)) continue;
    if (installer) {
      return fail(fmt::format("zip package: more than one installer ({}, {})",
                              shown(installer->name), shown(entry.name)));
    }
    installer = &entry;
  }
  if (!installer) return fail("zip package: no installer (.exe or .msi) inside");
  auto bytes = inflate_entry(archive, *installer, max_bytes);
  if (!bytes) return fail("zip package: " + bytes.error());
  const PackageKind named = *kind_by_name(*installer);
  if (installer_kind_of(*bytes) != named) {
    return fail(fmt::format("zip package: {} is not {}", shown(installer->name),
                            named == PackageKind::Nsis ? "a Windows program" : "an MSI package"));
  }
  return UnpackedInstaller{installer->name, named, std::move(*bytes)};
}

}  // namespace velmora::app
