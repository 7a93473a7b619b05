// Minisign signatures (https://jedisct1.github.io/minisign/): the public-key
// and signature files as the `minisign` tool writes them, and verification of
// a file against a signature, legacy (Ed25519 over the content) and prehashed
// (Ed25519 over the BLAKE2b-512 hash of the content), with the global
// signature over the signature and its trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace velmora::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // algorithm "ED" (BLAKE2b-512 of the content), else "Ed"
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public-key file (comment line, key line) or its key line alone.
Result<PublicKey> parse_public_key(std::string_view file_text);
// The Base64 text of a public-key file, as the client's configuration holds it.
Result<PublicKey> decode_public_key(std::string_view base64_text);

// The text of a signature file (four lines).
Result<Signature> parse_signature(std::string_view file_text);
// The Base64 text of a signature file, as a release manifest carries it.
Result<Signature> decode_signature(std::string_view base64_text);

// The file text behind the Base64 text of a signature file (as a release
// manifest carries it), checked to read as a signature.
Result<std::string> decode_signature_file(std::string_view base64_text);

// The key id as the tool prints it (upper-case hex, no leading zeros).
std::string key_id_text(const KeyId& id);

// Whether the signature was made with the key (its key id); the error names both ids.
Status check_key_id(const PublicKey& key, const Signature& signature);

// Checks the content against the signature: key id, signature, and the global
// signature over the signature and the trusted comment.
Status verify(const PublicKey& key, const Signature& signature, std::string_view content);
// The same for a file's content; a prehashed signature streams the file.
Status verify_file(const PublicKey& key, const Signature& signature,
                   const std::filesystem::path& file);

}  // namespace velmora::minisign
