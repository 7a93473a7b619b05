// Character classes, percent-encode sets and UTF-8 helpers of the URL parser.
// Internal to src/platform/url/.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::url::detail {

constexpr bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
constexpr bool is_ascii_alphanumeric(unsigned char c) {
  return is_ascii_digit(c) || is_ascii_alpha(c);
}
constexpr bool is_ascii_hex_digit(unsigned char c) {
  return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
constexpr unsigned char ascii_lower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c | 0x20) : c;
}
constexpr int hex_value(unsigned char c) {
  return is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
}

// The percent-encode sets, each a superset of the one before it except that
// the fragment set and the query sets branch off the C0 control set.
enum class EncodeSet : std::uint8_t {
  kC0Control = 1 << 0,
  kFragment = 1 << 1,
  kQuery = 1 << 2,
  kSpecialQuery = 1 << 3,
  kPath = 1 << 4,
  kUserinfo = 1 << 5,
};

namespace table {
constexpr bool in(std::string_view chars, int c) {
  return chars.find(static_cast<char>(c)) != std::string_view::npos;
}

constexpr std::array<std::uint8_t, 256> make_encode_sets() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const bool c0 = c < 0x20 || c > 0x7e;
    const bool fragment = c0 || in(" \"<>`", c);
    const bool query = c0 || in(" \"#<>", c);
    const bool special_query = query || c == '\'';
    const bool path = query || in("?^`{}", c);
    const bool userinfo = path || in("/:;=@[\\]|", c);
    t[c] =
        static_cast<std::uint8_t>((c0 ? 1 : 0) | (fragment ? 2 : 0) | (query ? 4 : 0) |
                                  (special_query ? 8 : 0) | (path ? 16 : 0) | (userinfo ? 32 : 0));
  }
  return t;
}

// Forbidden host code points (bit 0) and forbidden domain code points (bit 1).
constexpr std::array<std::uint8_t, 128> make_forbidden() {
  std::array<std::uint8_t, 128> t{};
  for (int c = 0; c < 128; ++c) {
    const bool host = c == 0 || in("\t\n\r #/:<>?@[\\]^|", c);
    const bool domain = host || c < 0x20 || c == '%' || c == 0x7f;
    t[c] = static_cast<std::uint8_t>((host ? 1 : 0) | (domain ? 2 : 0));
  }
  return t;
}
}  // namespace table

inline constexpr std::array<std::uint8_t, 256> kEncodeSets = table::make_encode_sets();
inline constexpr std::array<std::uint8_t, 128> kForbidden = table::make_forbidden();

constexpr bool in_encode_set(unsigned char c, EncodeSet set) {
  return (kEncodeSets[c] & static_cast<std::uint8_t>(set)) != 0;
}
constexpr bool is_forbidden_host_code_point(unsigned char c) {
  return c < 128 && (kForbidden[c] & 1);
}
constexpr bool is_forbidden_domain_code_point(unsigned char c) {
  return c < 128 && (kForbidden[c] & 2);
}

// Appends one byte, percent-encoded when it is in `set`. Non-ASCII bytes are
// in every set, so encoding UTF-8 byte by byte is the same as encoding code
// points.
inline void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  if (!in_encode_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  constexpr char kHex[] = "0123456789ABCDEF";
  const char encoded[3] = {'%', kHex[c >> 4], kHex[c & 15]};
  out.append(encoded, 3);
}

inline void append_encoded(std::string& out, std::string_view s, EncodeSet set) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy the run that needs no encoding in one go.
    std::size_t j = i;
    while (j < s.size() && !in_encode_set(static_cast<unsigned char>(s[j]), set)) ++j;
    out.append(s.data() + i, j - i);
    if (j == s.size()) break;
    append_encoded(out, static_cast<unsigned char>(s[j]), set);
    i = j + 1;
  }
}

// Percent-decoding: "%XY" with two hex digits becomes the byte 0xXY, every
// other byte is copied.
inline std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%' && i + 2 < s.size() && is_ascii_hex_digit(s[i + 1]) &&
        is_ascii_hex_digit(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Length of the well-formed UTF-8 prefix of `s`.
std::size_t valid_utf8_prefix(std::string_view s);

// UTF-8 decode with replacement: every maximal ill-formed subsequence becomes
// U+FFFD, as a browser's UTF-8 decoder does. The result is valid UTF-8.
std::string utf8_sanitize(std::string_view s);

}  // namespace velmora::url::detail
