#include "app/zip_package.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/zip_builder.hpp"

namespace velmora {
namespace {

using app::PackageKind;
using test::build_zip;
using test::fake_msi;
using test::fake_nsis;
using test::zip_text;
using test::ZipBytes;
using test::ZipEntry;

ZipEntry file(std::string name, ZipBytes data, bool deflate = true) {
  ZipEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.deflate = deflate;
  return e;
}

ZipEntry folder(std::string name) {
  ZipEntry e;
  e.name = std::move(name);
  e.deflate = false;
  e.external = 040755u << 16;
  return e;
}

void put32(ZipBytes& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<unsigned char>(v >> (8 * i));
}
void put16(ZipBytes& bytes, std::size_t at, std::uint16_t v) {
  bytes[at] = static_cast<unsigned char>(v);
  bytes[at + 1] = static_cast<unsigned char>(v >> 8);
}

TEST(ZipPackage, KindsByFirstBytes) {
  EXPECT_EQ(app::installer_kind_of(fake_nsis()), PackageKind::Nsis);
  EXPECT_EQ(app::installer_kind_of(fake_msi()), PackageKind::Msi);
  EXPECT_EQ(app::installer_kind_of(zip_text("PK\x03\x04")), std::nullopt);
  EXPECT_EQ(app::installer_kind_of(zip_text("M")), std::nullopt);
  const ZipBytes msi = fake_msi();
  EXPECT_EQ(app::installer_kind_of(ZipBytes(msi.begin(), msi.begin() + 7)), std::nullopt);
  EXPECT_TRUE(app::looks_like_zip(build_zip({file("setup.exe", fake_nsis())})));
  EXPECT_TRUE(app::looks_like_zip(build_zip({})));
  EXPECT_FALSE(app::looks_like_zip(fake_nsis()));
  EXPECT_FALSE(app::looks_like_zip(zip_text("PK")));
}

// Archives as packers write them: the installer stored or deflated, in the
// root or a folder, beside other files, with data descriptors and a comment.
TEST(ZipPackage, FindsTheOneInstaller) {
  ZipEntry described = file("Velmora/Velmora-1.2.0-Setup.EXE", fake_nsis(70000));
  described.data_descriptor = true;
  ZipEntry windows_made = file("velmora.msi", fake_msi(), false);
  windows_made.made_by = 0x0014;  // MS-DOS / Windows, attributes: archive
  windows_made.external = 0x20;
  const struct Good {
    const char* label;
    ZipBytes archive;
    std::string name;
    PackageKind kind;
    ZipBytes bytes;
  } cases[] = {
      {"stored NSIS", build_zip({file("setup.exe", fake_nsis(), false)}), "setup.exe",
       PackageKind::Nsis, fake_nsis()},
      {"deflated MSI beside a readme and a folder",
       build_zip({file("README.txt", zip_text("Velmora 1.2.0")), folder("docs/"),
                  file("docs/notes.txt", zip_text("notes")), file("Velmora 1.2.0.msi", fake_msi())},
                 "release 1.2.0"),
       "Velmora 1.2.0.msi", PackageKind::Msi, fake_msi()},
      {"in a folder, with a data descriptor", build_zip({folder("Velmora/"), described}),
       "Velmora/Velmora-1.2.0-Setup.EXE", PackageKind::Nsis, fake_nsis(70000)},
      {"made on Windows", build_zip({windows_made}), "velmora.msi", PackageKind::Msi, fake_msi()},
  };
  for (const Good& c : cases) {
    auto got = app::unpack_installer(c.archive);
    ASSERT_TRUE(got.ok()) << c.label << ": " << got.error();
    EXPECT_EQ(got->name, c.name) << c.label;
    EXPECT_EQ(got->kind, c.kind) << c.label;
    EXPECT_EQ(got->bytes, c.bytes) << c.label;
  }
}

// `stream` written as the entry's deflate data, recorded as the deflated
// form of `data`.
ZipEntry deflated_as_is(const ZipBytes& stream, const ZipBytes& data) {
  ZipEntry e = file("setup.exe", stream, false);
  e.method = 8;
  e.size = static_cast<std::uint32_t>(data.size());
  e.crc = static_cast<std::uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), data.data(), static_cast<uInt>(data.size())));
  return e;
}

ZipBytes hostile_name(std::string name) { return build_zip({file(std::move(name), fake_nsis())}); }

ZipBytes with_entry(ZipEntry entry) { return build_zip({std::move(entry)}); }

template <class Change>
ZipEntry changed(ZipEntry entry, Change change) {
  change(entry);
  return entry;
}

// An archive whose end record is edited.
template <class Change>
ZipBytes edited(ZipBytes archive, Change change) {
  change(archive, archive.size() - 22);
  return archive;
}

// A second central entry that points into the first entry's data, where a
// whole local record of an installer is stored.
ZipBytes overlapping() {
  const ZipBytes inner = build_zip({file("setup.exe", fake_nsis(), false)});
  // The local record: everything before the central directory.
  const std::uint32_t directory = inner[inner.size() - 6] | (inner[inner.size() - 5] << 8) |
                                  (inner[inner.size() - 4] << 16) | (inner[inner.size() - 3] << 24);
  ZipEntry outer = file("a.bin", ZipBytes(inner.begin(), inner.begin() + directory), false);
  ZipEntry inside = file("setup.exe", fake_nsis(), false);
  inside.points_at = 30 + 5;  // after the local header of "a.bin"
  return build_zip({outer, inside});
}

TEST(ZipPackage, RefusesHostileArchives) {
  const ZipBytes nsis = fake_nsis();
  const ZipBytes zeros(2u << 20, 0);
  ZipBytes truncated = build_zip({file("setup.exe", nsis)});
  truncated.resize(truncated.size() - 10);
  ZipBytes data_cut = build_zip({file("setup.exe", nsis, false)});
  data_cut.erase(data_cut.begin() + 100, data_cut.begin() + 200);
  const ZipBytes zip64_locator = [&] {
    ZipBytes a = build_zip({file("setup.exe", nsis)});
    ZipBytes locator(20, 0);
    put32(locator, 0, 0x07064b50);
    a.insert(a.end() - 22, locator.begin(), locator.end());
    // Found before the central directory is read (which now ends 20 bytes
    // before its end record).
    return a;
  }();
  ZipBytes cut_stream = test::raw_deflate(nsis);
  cut_stream.resize(cut_stream.size() / 2);
  ZipBytes long_stream = test::raw_deflate(nsis);
  long_stream.push_back(0);
  ZipBytes prefixed = build_zip({file("setup.exe", nsis)});
  prefixed.insert(prefixed.begin(), 64, 'x');

  const struct Bad {
    const char* label;
    ZipBytes archive;
    const char* error;
    std::size_t cap = app::kMaxUnpackedInstallerBytes;
  } cases[] = {
      {"parent folder", hostile_name("../setup.exe"), "leaves the folder"},
      {"parent inside", hostile_name("a/../../setup.exe"), "leaves the folder"},
      {"parent of a readme", build_zip({file("setup.exe", nsis), file("../readme", zip_text("x"))}),
       "leaves the folder"},
      {"absolute", hostile_name("/tmp/setup.exe"), "absolute path"},
      {"drive letter", hostile_name("C:/setup.exe"), "drive letter"},
      {"drive-relative", hostile_name("C:setup.exe"), "drive letter"},
      {"stream", hostile_name("setup.exe:payload"), "drive letter or stream"},
      {"backslash parent", hostile_name("..\\setup.exe"), "backslash"},
      {"backslash absolute", hostile_name("\\Windows\\setup.exe"), "backslash"},
      {"UNC", hostile_name("//server/share/setup.exe"), "absolute path"},
      {"empty component", hostile_name("a//setup.exe"), "empty path component"},
      {"dot component", hostile_name("./setup.exe"), "\".\" path component"},
      {"trailing dot", hostile_name("setup.exe."), "ends in a dot or space"},
      {"trailing space", hostile_name("setup .exe "), "ends in a dot or space"},
      {"control character", hostile_name(std::string("set\x01up.exe")), "control character"},
      {"empty name", hostile_name(""), "has no name"},
      {"symlink installer",
       with_entry(changed(file("setup.exe", zip_text("/usr/bin/evil"), false),
                          [](ZipEntry& e) { e.external = 0120777u << 16; })),
       "is a link"},
      {"symlink beside it",
       build_zip(
           {file("setup.exe", nsis), changed(file("docs", zip_text("/etc"), false),
                                             [](ZipEntry& e) { e.external = 0120777u << 16; })}),
       "is a link"},
      {"reparse point",
       with_entry(changed(file("setup.exe", nsis),
                          [](ZipEntry& e) {
                            e.made_by = 0x0014;
                            e.external = 0x400 | 0x20;
                          })),
       "is a link"},
      {"device",
       with_entry(
           changed(file("setup.exe", nsis), [](ZipEntry& e) { e.external = 0020644u << 16; })),
       "not a regular file"},
      {"two installers", build_zip({file("a.exe", nsis), file("b/c.msi", fake_msi())}),
       "more than one installer"},
      {"same installer twice", build_zip({file("setup.exe", nsis), file("Setup.EXE", nsis)}),
       "twice"},
      {"same readme twice",
       build_zip(
           {file("setup.exe", nsis), file("readme", zip_text("a")), file("README", zip_text("b"))}),
       "twice"},
      {"no installer", build_zip({file("readme.txt", zip_text("hello")), folder("bin.exe/")}),
       "no installer"},
      {"empty archive", build_zip({}), "no installer"},
      {"not a zip", fake_nsis(), "no end of central directory"},
      {"bad CRC", with_entry(changed(file("setup.exe", nsis), [](ZipEntry& e) { e.crc = 1234; })),
       "CRC-32 mismatch"},
      {"bad CRC, stored",
       with_entry(changed(file("setup.exe", nsis, false), [](ZipEntry& e) { e.crc = 1; })),
       "CRC-32 mismatch"},
      {"truncated end", truncated, "truncated"},
      {"truncated data", data_cut, "damaged"},
      {"ZIP64 extra field",
       with_entry(changed(
           file("setup.exe", nsis),
           [](ZipEntry& e) { e.extra = {0x01, 0x00, 0x08, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}; })),
       "ZIP64"},
      {"ZIP64 end record",
       edited(build_zip({file("setup.exe", nsis)}),
              [](ZipBytes& a, std::size_t end) { put32(a, end + 16, 0xFFFFFFFF); }),
       "ZIP64"},
      {"ZIP64 entry count",
       edited(build_zip({file("setup.exe", nsis)}),
              [](ZipBytes& a, std::size_t end) {
                put16(a, end + 8, 0xFFFF);
                put16(a, end + 10, 0xFFFF);
              }),
       "ZIP64"},
      {"ZIP64 locator", zip64_locator, "ZIP64"},
      {"ZIP64 sizes",
       with_entry(changed(file("setup.exe", nsis), [](ZipEntry& e) { e.size = 0xFFFFFFFF; })),
       "ZIP64"},
      {"split archive",
       edited(build_zip({file("setup.exe", nsis)}),
              [](ZipBytes& a, std::size_t end) { put16(a, end + 4, 1); }),
       "split"},
      {"encrypted", with_entry(changed(file("setup.exe", nsis), [](ZipEntry& e) { e.flags = 1; })),
       "encrypted"},
      {"strong encryption",
       with_entry(changed(file("setup.exe", nsis), [](ZipEntry& e) { e.flags = 0x40; })),
       "encrypted"},
      {"AES", with_entry(changed(file("setup.exe", nsis), [](ZipEntry& e) { e.method = 99; })),
       "encrypted"},
      {"bzip2", with_entry(changed(file("setup.exe", nsis), [](ZipEntry& e) { e.method = 12; })),
       "method 12"},
      {"bomb over the cap", with_entry(file("setup.exe", zeros)), "larger than", 1u << 20},
      {"bomb under a small recorded size",
       with_entry(changed(file("setup.exe", zeros), [](ZipEntry& e) { e.size = 1000; })),
       "more than its recorded size"},
      {"bomb over the default cap",
       with_entry(changed(file("setup.exe", nsis), [](ZipEntry& e) { e.size = 0xFFFFFFFE; })),
       "larger than"},
      {"shorter than recorded",
       with_entry(changed(file("setup.exe", nsis), [](ZipEntry& e) { e.size = 5000; })),
       "does not inflate to its recorded size"},
      {"cut deflate stream", with_entry(deflated_as_is(cut_stream, nsis)),
       "truncated deflate stream"},
      {"data after the deflate stream", with_entry(deflated_as_is(long_stream, nsis)),
       "data after the deflate stream"},
      {"stored sizes differ",
       with_entry(changed(file("setup.exe", nsis, false), [](ZipEntry& e) { e.size = 10; })),
       "stored sizes differ"},
      {"garbage deflate",
       with_entry(changed(file("setup.exe", zip_text("\xff\xff\xff\xff not deflate"), false),
                          [](ZipEntry& e) {
                            e.method = 8;
                            e.size = 100;
                          })),
       "damaged deflate stream"},
      {"data cut short",
       edited(build_zip({file("setup.exe", nsis, false)}),
              [](ZipBytes& a, std::size_t end) {
                // Both headers claim 100 bytes more than the archive holds.
                const std::size_t directory = a[end + 16] | (a[end + 17] << 8);
                for (const std::size_t at :
                     {std::size_t{18}, std::size_t{22}, directory + 20, directory + 24}) {
                  put32(a, at, 4096 + 100);
                }
              }),
       "the data is truncated"},
      {"folder with contents", build_zip({file("setup.exe", nsis), file("docs/", zip_text("x"))}),
       "a folder with contents"},
      {"damaged extra field",
       with_entry(changed(file("setup.exe", nsis),
                          [](ZipEntry& e) { e.extra = {0x99, 0x99, 0x10, 0x00, 1, 2}; })),
       "damaged extra field"},
      {"junk after the central directory",
       edited(build_zip({file("setup.exe", nsis)}),
              [](ZipBytes& a, std::size_t end) {
                a.insert(a.begin() + static_cast<std::ptrdiff_t>(end), 4, 0);
                put32(a, end + 4 + 12, (a[end + 4 + 12] | (a[end + 4 + 13] << 8)) + 4u);
              }),
       "the central directory has extra bytes"},
      {"comment cut short",
       [&] {
         ZipBytes a = build_zip({file("setup.exe", nsis)}, "release notes");
         a.resize(a.size() - 3);
         return a;
       }(),
       "no end of central directory"},
      {"data after the archive",
       [&] {
         ZipBytes a = build_zip({file("setup.exe", nsis)}, "release notes");
         a.push_back('x');
         return a;
       }(),
       "no end of central directory"},
      {"local name runs past its data",
       edited(build_zip({file("setup.exe", nsis)}),
              [](ZipBytes& a, std::size_t) { put16(a, 26, 0xFFFF); }),
       "damaged local header"},
      {"central entry points nowhere",
       edited(build_zip({file("setup.exe", nsis)}),
              [](ZipBytes& a, std::size_t end) {
                const std::size_t directory = a[end + 16] | (a[end + 17] << 8);
                put32(a, directory + 42, 1);
              }),
       "no local header"},
      {"entry on another disk",
       edited(build_zip({file("setup.exe", nsis)}),
              [](ZipBytes& a, std::size_t end) {
                const std::size_t directory = a[end + 16] | (a[end + 17] << 8);
                put16(a, directory + 34, 1);
              }),
       "split"},
      {"local name differs",
       with_entry(changed(file("readme.txt", nsis),
                          [](ZipEntry& e) {
                            e.name = "setup.exe";
                            e.local_name = "setup.txt";
                          })),
       "names another file"},
      {"local method differs",
       edited(build_zip({file("setup.exe", nsis)}),
              [](ZipBytes& a, std::size_t) { put16(a, 8, 0); }),
       "disagrees"},
      {"local CRC differs",
       edited(build_zip({file("setup.exe", nsis)}),
              [](ZipBytes& a, std::size_t) { put32(a, 14, 7); }),
       "disagrees"},
      {"overlapping entries", overlapping(), "overlaps"},
      {"data before the archive", prefixed, "not where it is said to be"},
      {"program named MSI", build_zip({file("velmora.msi", nsis)}), "is not an MSI package"},
      {"MSI named program", build_zip({file("setup.exe", fake_msi())}), "is not a Windows program"},
      {"no program at all", build_zip({file("setup.exe", zip_text("#!/bin/sh\n"))}),
       "is not a Windows program"},
  };
  for (const Bad& c : cases) {
    auto got = app::unpack_installer(c.archive, c.cap);
    ASSERT_FALSE(got.ok()) << c.label;
    EXPECT_NE(got.error().find(c.error), std::string::npos) << c.label << ": " << got.error();
    EXPECT_TRUE(got.error().starts_with("zip package: ")) << c.label << ": " << got.error();
  }
}

// Every prefix of a good archive is refused cleanly (no read past the end).
TEST(ZipPackage, EveryTruncationIsAnError) {
  const ZipBytes archive =
      build_zip({file("README.txt", zip_text("Velmora")), file("setup.exe", fake_nsis(600))});
  for (std::size_t size = 0; size < archive.size(); ++size) {
    const ZipBytes cut(archive.begin(), archive.begin() + size);
    EXPECT_FALSE(app::unpack_installer(cut).ok()) << size;
  }
  EXPECT_TRUE(app::unpack_installer(archive).ok());
}

}  // namespace
}  // namespace velmora
