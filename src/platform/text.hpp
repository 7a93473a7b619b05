// Small UTF-8 helpers shared by the client.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::text {

// One step of decoding at `i`: a whole well-formed character (ok), or the
// maximal ill-formed subpart that a single U+FFFD replaces (not ok).
struct Step {
  char32_t code_point;
  std::size_t length;
  bool ok;
};

inline Step step(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned lead = byte(i);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t trail = 0;
  unsigned lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;  // no overlong forms
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {U'\uFFFD', 1, false};
  }
  for (std::size_t k = 1; k <= trail; ++k) {
    if (i + k >= s.size()) return {U'\uFFFD', k, false};
    const unsigned b = byte(i + k);
    if (b < lo || b > hi) return {U'\uFFFD', k, false};
    cp = (cp << 6) | (b & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  return {cp, trail + 1, true};
}

constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The text with every ill-formed subpart replaced by U+FFFD.
inline std::string decode_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0, run = 0;  // run: start of the well-formed bytes not yet copied
  while (i < s.size()) {
    const Step st = step(s, i);
    if (!st.ok) {
      out.append(s.substr(run, i - run));
      out.append("\xEF\xBF\xBD");
      run = i + st.length;
    }
    i += st.length;
  }
  out.append(s.substr(run));
  return out;
}

// Whether the text is well-formed UTF-8.
bool is_valid(std::string_view s);

// Trims Unicode White_Space from both ends; ill-formed bytes are not space.
std::string_view trim(std::string_view s);
std::string_view trim_end(std::string_view s);

// Replaces every occurrence of `from` (non-empty), left to right; the
// inserted text is not searched again.
void replace_all(std::string& s, std::string_view from, std::string_view to);

// Length in bytes of the white-space run starting at `pos` (0 if none).
std::size_t white_space_run(std::string_view s, std::size_t pos);

}  // namespace velmora::text
