// Hosts of the URL parser: domains (through the IDNA seam), IPv4 in all its
// number forms, IPv6 and opaque hosts; plus the UTF-8 decoding they rely on.
#include "platform/url/host.hpp"

#include <array>
#include <cstdint>
#include <memory>

#include "platform/url/encoding.hpp"
#include "platform/url/idna.hpp"
#include "platform/url/url.hpp"

namespace velmora::url {

// ------------------------------------------------------------- IDNA seam ---

const IdnaProvider& idna() {
  static const std::unique_ptr<IdnaProvider> provider = make_platform_idna();
  return *provider;
}

namespace detail {

// ----------------------------------------------------------------- UTF-8 ---

namespace {
// One step of a browser's UTF-8 decoder. Returns the length of the
// well-formed sequence at s[i], or 0 when s[i] starts an ill-formed one, in
// which case `bad` is the length of its maximal subpart (at least 1).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t needed = 0;
  unsigned char lower = 0x80, upper = 0xbf;
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) {
    needed = 1;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    needed = 2;
    if (lead == 0xe0) lower = 0xa0;
    if (lead == 0xed) upper = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    needed = 3;
    if (lead == 0xf0) lower = 0x90;
    if (lead == 0xf4) upper = 0x8f;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= needed; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (c < lower || c > upper) {
      bad = k;
      return 0;
    }
    lower = 0x80;
    upper = 0xbf;
  }
  return needed + 1;
}
}  // namespace

std::size_t valid_utf8_prefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence(s, i, bad);
    if (n == 0) return i;
    i += n;
  }
  return i;
}

std::string utf8_sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence(s, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// ------------------------------------------------------------------ IPv4 ---

namespace {
constexpr std::uint64_t kTooBig = std::uint64_t{1} << 40;

// The IPv4 number parser: decimal, "0x" hexadecimal or "0" octal. Values
// beyond 2^32 are clamped to kTooBig, which every caller rejects.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (unsigned char c : s) {
    unsigned digit = 0;
    if (radix == 16 && is_ascii_hex_digit(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    if (value > kTooBig) value = kTooBig;
  }
  return value;
}

// Whether the last label (ignoring one trailing empty label) is a number, so
// the host must be read as IPv4.
bool ends_in_a_number(std::string_view s) {
  if (!s.empty() && s.back() == '.') {
    if (s.size() == 1) return false;
    s.remove_suffix(1);
  }
  const auto dot = s.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (!last.empty()) {
    bool digits = true;
    for (unsigned char c : last) digits = digits && is_ascii_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
  if (!s.empty() && s.back() == '.' && s.size() > 1) s.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  while (true) {
    const auto dot = s.find('.');
    const std::string_view part = s.substr(0, dot);
    if (count == 4) return std::nullopt;
    const auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  std::uint64_t ipv4 = numbers[count - 1];
  if (ipv4 >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xff);
    if (shift != 0) out.push_back('.');
  }
  return out;
}

// ------------------------------------------------------------------ IPv6 ---

using Ipv6 = std::array<std::uint16_t, 8>;

std::optional<Ipv6> parse_ipv6(std::string_view s) {
  Ipv6 address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int {
    return i < s.size() ? static_cast<unsigned char>(s[i]) : -1;
  };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece_index;
  }
  while (at(p) != -1) {
    if (piece_index == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && at(p) != -1 && is_ascii_hex_digit(static_cast<unsigned char>(at(p)))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<unsigned char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_ascii_digit(static_cast<unsigned char>(at(p)))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece_index++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& address) {
  // The first longest run of two or more zero pieces is written as "::".
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == compress) {
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    const unsigned v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (v >> shift) & 15;
      if (digit != 0 || started || shift == 0) {
        out.push_back(kHex[digit]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// --------------------------------------------------------------- domains ---

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
  return out;
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Whether some dot-separated label starts with "xn--" in any letter case.
bool has_ace_label(std::string_view s) {
  for (std::size_t i = 0; i + 4 <= s.size(); ++i) {
    if ((i == 0 || s[i - 1] == '.') && s[i + 2] == '-' && s[i + 3] == '-' &&
        ascii_lower(s[i]) == 'x' && ascii_lower(s[i + 1]) == 'n') {
      return true;
    }
  }
  return false;
}
}  // namespace

std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  if (is_opaque) {
    for (unsigned char c : input) {
      if (is_forbidden_host_code_point(c)) return std::nullopt;
    }
    std::string out;
    out.reserve(input.size());
    append_encoded(out, input, EncodeSet::kC0Control);
    return out;
  }
  // Percent-decoding may produce invalid UTF-8, which reads as U+FFFD.
  std::string decoded;
  std::string_view domain = input;
  if (input.find('%') != std::string_view::npos) {
    decoded = percent_decode(input);
    if (valid_utf8_prefix(decoded) != decoded.size()) decoded = utf8_sanitize(decoded);
    domain = decoded;
  }
  auto ascii = domain_to_ascii(domain, false);
  if (!ascii) return std::nullopt;
  if (ends_in_a_number(*ascii)) {
    const auto address = parse_ipv4(*ascii);
    if (!address) return std::nullopt;
    return serialize_ipv4(*address);
  }
  return ascii;
}

}  // namespace detail

std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict) {
  return domain_to_ascii(domain, be_strict, idna());
}

std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict,
                                           const IdnaProvider& provider) {
  using namespace detail;
  std::optional<std::string> result;
  const bool ascii = is_ascii(domain);
  if (ascii && !be_strict && !has_ace_label(domain)) {
    // Plain ASCII labels: UTS #46 ToASCII reduces to lowercasing.
    std::string lowered(domain.size(), '\0');
    for (std::size_t i = 0; i < domain.size(); ++i) {
      const auto c = static_cast<unsigned char>(domain[i]);
      if (is_forbidden_domain_code_point(c)) return std::nullopt;
      lowered[i] = static_cast<char>(ascii_lower(c));
    }
    result = std::move(lowered);
  } else {
    result = valid_utf8_prefix(domain) == domain.size()
                 ? provider.to_ascii(domain, be_strict)
                 : provider.to_ascii(utf8_sanitize(domain), be_strict);
    // An ASCII domain that ToASCII refuses (e.g. an "xn--" label that is not
    // valid Punycode) is still accepted as written, lowercased: real sites
    // depend on it.
    if (!result && ascii && !be_strict) result = ascii_lowercase(domain);
  }
  if (!result || result->empty()) return std::nullopt;
  for (unsigned char c : *result) {
    if (is_forbidden_domain_code_point(c)) return std::nullopt;
  }
  return result;
}

}  // namespace velmora::url
