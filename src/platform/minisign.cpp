#include "platform/minisign.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <vector>

namespace velmora::minisign {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Strict standard Base64 (with padding), nothing ignored.
Result<std::vector<std::uint8_t>> base64(std::string_view text) {
  if (!sodium_ready()) return fail("the cryptography library did not start");
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  if (text.empty() || sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr,
                                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return fail("invalid Base64");
  }
  out.resize(length);
  return out;
}

// The lines of a file's text, without their line ends ("\n" or "\r\n");
// trailing empty lines are dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

Status check_global(const PublicKey& key, const Signature& signature) {
  std::vector<std::uint8_t> signed_part(signature.signature.begin(), signature.signature.end());
  signed_part.insert(signed_part.end(), signature.trusted_comment.begin(),
                     signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), signed_part.data(),
                                  signed_part.size(), key.key.data()) != 0) {
    return fail("the signature of the trusted comment does not verify");
  }
  return {};
}

Status check_content(const PublicKey& key, const Signature& signature, const std::uint8_t* data,
                     std::size_t size) {
  if (crypto_sign_verify_detached(signature.signature.data(), data, size, key.key.data()) != 0) {
    return fail("the signature does not match the content");
  }
  return {};
}

}  // namespace

Status check_key_id(const PublicKey& key, const Signature& signature) {
  if (key.key_id != signature.key_id) {
    return fail(fmt::format("the signature was made with another key (key id {}, expected {})",
                            key_id_text(signature.key_id), key_id_text(key.key_id)));
  }
  return {};
}

std::string key_id_text(const KeyId& id) {
  // The tool prints the id as a little-endian 64-bit number in upper-case
  // hex, without leading zeros.
  std::string text;
  for (auto it = id.rbegin(); it != id.rend(); ++it) text += fmt::format("{:02X}", *it);
  const auto first = text.find_first_not_of('0');
  return first == std::string::npos ? "0" : text.substr(first);
}

Result<PublicKey> parse_public_key(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.empty()) return fail("the public key is empty");
  if (lines.size() > 2) return fail("the public key has more than two lines");
  if (lines.size() == 2 && !lines[0].starts_with(kUntrustedPrefix)) {
    return fail("the public key's comment line does not start with \"untrusted comment: \"");
  }
  auto raw = base64(lines.back());
  if (!raw) return fail("the public key line is not valid Base64");
  if (raw->size() != 42) return fail("the public key line has the wrong length");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return fail("the public key is not an Ed25519 key");
  PublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

Result<PublicKey> decode_public_key(std::string_view base64_text) {
  auto file = base64(base64_text);
  if (!file) return fail("the public key is not valid Base64");
  auto key =
      parse_public_key(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
  if (!key) return fail("the public key could not be read: " + key.error());
  return key;
}

Result<Signature> parse_signature(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() != 4) return fail("a signature file has four lines");
  if (!lines[0].starts_with(kUntrustedPrefix)) {
    return fail("the first line does not start with \"untrusted comment: \"");
  }
  if (!lines[2].starts_with(kTrustedPrefix)) {
    return fail("the third line does not start with \"trusted comment: \"");
  }
  auto raw = base64(lines[1]);
  if (!raw || raw->size() != 74) return fail("the signature line is not a signature");
  Signature signature;
  if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
    signature.prehashed = false;
  } else if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
    signature.prehashed = true;
  } else {
    return fail("unsupported signature algorithm");
  }
  std::copy_n(raw->begin() + 2, 8, signature.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, signature.signature.begin());
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = base64(lines[3]);
  if (!global || global->size() != 64) {
    return fail("the global signature line is not a signature");
  }
  std::copy_n(global->begin(), 64, signature.global_signature.begin());
  return signature;
}

Result<Signature> decode_signature(std::string_view base64_text) {
  auto file = base64(base64_text);
  if (!file) return fail("the signature is not valid Base64");
  auto signature =
      parse_signature(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
  if (!signature) return fail("the signature could not be read: " + signature.error());
  return signature;
}

Result<std::string> decode_signature_file(std::string_view base64_text) {
  auto file = base64(base64_text);
  if (!file) return fail("the signature is not valid Base64");
  std::string text(reinterpret_cast<const char*>(file->data()), file->size());
  if (auto signature = parse_signature(text); !signature) {
    return fail("the signature could not be read: " + signature.error());
  }
  return text;
}

Status verify(const PublicKey& key, const Signature& signature, std::string_view content) {
  if (!sodium_ready()) return fail("the cryptography library did not start");
  if (auto id = check_key_id(key, signature); !id) return id;
  const auto* data = reinterpret_cast<const std::uint8_t*>(content.data());
  Status checked;
  if (signature.prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), data, content.size(), nullptr, 0);
    checked = check_content(key, signature, hash.data(), hash.size());
  } else {
    checked = check_content(key, signature, data, content.size());
  }
  if (!checked) return checked;
  return check_global(key, signature);
}

Status verify_file(const PublicKey& key, const Signature& signature,
                   const std::filesystem::path& file) {
  if (!sodium_ready()) return fail("the cryptography library did not start");
  if (auto id = check_key_id(key, signature); !id) return id;
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(fmt::format("{} could not be opened", file.string()));
  Status checked;
  if (signature.prehashed) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<char> buffer(1 << 16);
    while (in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      auto got = in.gcount();
      if (got > 0) {
        crypto_generichash_update(&state, reinterpret_cast<const std::uint8_t*>(buffer.data()),
                                  static_cast<unsigned long long>(got));
      }
    }
    if (in.bad()) return fail(fmt::format("{} could not be read", file.string()));
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash_final(&state, hash.data(), hash.size());
    checked = check_content(key, signature, hash.data(), hash.size());
  } else {
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail(fmt::format("{} could not be read", file.string()));
    checked = check_content(key, signature, reinterpret_cast<const std::uint8_t*>(content.data()),
                            content.size());
  }
  if (!checked) return checked;
  return check_global(key, signature);
}

}  // namespace velmora::minisign
