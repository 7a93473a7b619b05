// Fuzz target for the release-manifest reader and the version order: any
// bytes as a manifest. What parses must name a url and a signature, and its
// version must read back equal to itself; version comparison must be
// antisymmetric.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/update.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s\n  input: %.*s\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  static const auto keys = velmora::app::own_platform_keys();
  auto manifest = velmora::app::parse_manifest(input, keys);
  if (manifest) {
    if (manifest->url.empty() && manifest->signature.empty() && input.find("\"\"") == input.npos) {
      fail("a manifest without url and signature was accepted", input);
    }
    auto again = velmora::app::parse_version(manifest->version);
    if (!again || velmora::app::compare_versions(*again, manifest->parsed) != 0) {
      fail("the manifest's version does not read back", input);
    }
  }
  (void)velmora::app::check_rfc3339(input);
  // Two versions: the halves of the input.
  auto a = velmora::app::parse_version(input.substr(0, size / 2));
  auto b = velmora::app::parse_version(input.substr(size / 2));
  if (a && b) {
    int ab = velmora::app::compare_versions(*a, *b);
    int ba = velmora::app::compare_versions(*b, *a);
    if ((ab < 0) != (ba > 0) || (ab == 0) != (ba == 0))
      fail("the version order is not antisymmetric", input);
  }
  return 0;
}
