// Builds zip archives byte by byte for the tests of the zip package reader:
// well-formed ones, and hostile ones through the fields an entry can
// override (names, attributes, flags, method, CRC, sizes, where a central
// entry points).
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::test {

using ZipBytes = std::vector<unsigned char>;

struct ZipEntry {
  std::string name;
  ZipBytes data;  // the entry's contents, before compression
  bool deflate = true;
  std::uint16_t made_by = 0x031E;           // Unix, format 3.0
  std::uint32_t external = 0100644u << 16;  // a regular file, rw-r--r--
  std::uint16_t flags = 0;
  bool data_descriptor = false;           // sizes and CRC after the data
  std::optional<std::uint16_t> method;    // recorded method instead of the real one
  std::optional<std::uint32_t> crc;       // recorded CRC-32 instead of the real one
  std::optional<std::uint32_t> size;      // recorded size instead of the real one
  std::optional<std::string> local_name;  // the local header's name, when it differs
  ZipBytes extra;                         // extra field, in both headers
  // Only a central entry, pointing at this offset (no local record of its own).
  std::optional<std::uint32_t> points_at;
};

inline ZipBytes zip_text(std::string_view text) { return ZipBytes(text.begin(), text.end()); }

// A stand-in for an installer of each kind: the right first bytes, then filler.
inline ZipBytes fake_nsis(std::size_t size = 4096) {
  ZipBytes out(size, 0x90);
  out[0] = 'M';
  out[1] = 'Z';
  return out;
}
inline ZipBytes fake_msi(std::size_t size = 4096) {
  ZipBytes out(size, 0x11);
  const unsigned char head[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::copy(head, head + 8, out.begin());
  return out;
}

inline ZipBytes raw_deflate(const ZipBytes& data) {
  z_stream stream{};
  if (deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  ZipBytes out(deflateBound(&stream, static_cast<uLong>(data.size())));
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

class ZipWriter {
 public:
  void u16(std::uint32_t v) {
    bytes.push_back(static_cast<unsigned char>(v & 0xFF));
    bytes.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
  }
  void u32(std::uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  }
  void put(std::string_view s) { bytes.insert(bytes.end(), s.begin(), s.end()); }
  void put(const ZipBytes& b) { bytes.insert(bytes.end(), b.begin(), b.end()); }
  ZipBytes bytes;
};

// The archive of `entries` with an end record carrying `comment`.
inline ZipBytes build_zip(const std::vector<ZipEntry>& entries, std::string_view comment = {}) {
  ZipWriter w;
  struct Central {
    std::uint32_t offset, crc, compressed, size;
    std::uint16_t method, flags;
  };
  std::vector<Central> central;
  for (const ZipEntry& e : entries) {
    const ZipBytes stored = e.deflate ? raw_deflate(e.data) : e.data;
    const auto real_crc = static_cast<std::uint32_t>(
        crc32(crc32(0L, Z_NULL, 0), e.data.data(), static_cast<uInt>(e.data.size())));
    Central c{};
    c.crc = e.crc.value_or(real_crc);
    c.compressed = static_cast<std::uint32_t>(stored.size());
    c.size = e.size.value_or(static_cast<std::uint32_t>(e.data.size()));
    c.method = e.method.value_or(e.deflate ? 8 : 0);
    c.flags = static_cast<std::uint16_t>(e.flags | (e.data_descriptor ? 0x0008 : 0));
    if (e.points_at) {
      c.offset = *e.points_at;
      central.push_back(c);
      continue;
    }
    c.offset = static_cast<std::uint32_t>(w.bytes.size());
    const std::string& local_name = e.local_name ? *e.local_name : e.name;
    w.u32(0x04034b50);
    w.u16(20);
    w.u16(c.flags);
    w.u16(c.method);
    w.u16(0);     // time
    w.u16(0x21);  // date: 1980-01-01
    w.u32(e.data_descriptor ? 0 : c.crc);
    w.u32(e.data_descriptor ? 0 : c.compressed);
    w.u32(e.data_descriptor ? 0 : c.size);
    w.u16(static_cast<std::uint32_t>(local_name.size()));
    w.u16(static_cast<std::uint32_t>(e.extra.size()));
    w.put(local_name);
    w.put(e.extra);
    w.put(stored);
    if (e.data_descriptor) {
      w.u32(0x08074b50);
      w.u32(c.crc);
      w.u32(c.compressed);
      w.u32(c.size);
    }
    central.push_back(c);
  }
  const auto directory = static_cast<std::uint32_t>(w.bytes.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& e = entries[i];
    const Central& c = central[i];
    w.u32(0x02014b50);
    w.u16(e.made_by);
    w.u16(20);
    w.u16(c.flags);
    w.u16(c.method);
    w.u16(0);
    w.u16(0x21);
    w.u32(c.crc);
    w.u32(c.compressed);
    w.u32(c.size);
    w.u16(static_cast<std::uint32_t>(e.name.size()));
    w.u16(static_cast<std::uint32_t>(e.extra.size()));
    w.u16(0);  // comment
    w.u16(0);  // disk
    w.u16(0);  // internal attributes
    w.u32(e.external);
    w.u32(c.offset);
    w.put(e.name);
    w.put(e.extra);
  }
  const auto directory_size = static_cast<std::uint32_t>(w.bytes.size()) - directory;
  w.u32(0x06054b50);
  w.u16(0);
  w.u16(0);
  w.u16(static_cast<std::uint32_t>(entries.size()));
  w.u16(static_cast<std::uint32_t>(entries.size()));
  w.u32(directory_size);
  w.u32(directory);
  w.u16(static_cast<std::uint32_t>(comment.size()));
  w.put(comment);
  return w.bytes;
}

}  // namespace velmora::test
