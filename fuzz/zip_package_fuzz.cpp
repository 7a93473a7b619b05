// Fuzz target for the zip package reader: any bytes as an update package
// that looks like a zip archive. What it accepts must be an installer of the
// kind its bytes say, no larger than the cap.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "app/zip_package.hpp"

namespace {

// Small enough that inflating bombs costs the fuzzer little.
constexpr std::size_t kFuzzCap = std::size_t{1} << 20;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const unsigned char> archive(data, size);
  auto installer = velmora::app::unpack_installer(archive, kFuzzCap);
  if (!installer) return 0;
  if (installer->bytes.size() > kFuzzCap) fail("an installer over the cap was unpacked");
  if (velmora::app::installer_kind_of(installer->bytes) != installer->kind) {
    fail("the unpacked installer's bytes are not of its kind");
  }
  if (installer->name.empty() || installer->name.find("..") == 0 ||
      installer->name.front() == '/' || installer->name.find('\\') != installer->name.npos) {
    fail("an installer with an unsafe name was unpacked");
  }
  return 0;
}
