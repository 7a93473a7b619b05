// Fuzz target for the minisign decoders: any bytes as a signature file, as the
// Base64 text of one and as a public key. Nothing that decodes may verify an
// arbitrary message under the fixed key unless its key id matches.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  static const velmora::minisign::PublicKey key = [] {
    velmora::minisign::PublicKey k;
    for (std::size_t i = 0; i < k.key.size(); ++i) k.key[i] = static_cast<std::uint8_t>(i * 37);
    k.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
    return k;
  }();
  for (auto signature :
       {velmora::minisign::parse_signature(input), velmora::minisign::decode_signature(input)}) {
    if (!signature) continue;
    auto verified = velmora::minisign::verify(key, *signature, input);
    if (verified && signature->key_id != key.key_id) {
      std::fprintf(stderr, "a signature of another key id verified\n");
      std::abort();
    }
  }
  (void)velmora::minisign::parse_public_key(input);
  (void)velmora::minisign::decode_public_key(input);
  return 0;
}
