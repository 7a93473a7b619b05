#include "platform/text.hpp"

namespace velmora::text {

char32_t next_code_point(std::string_view s, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len = b0 >= 0xF0 && b0 <= 0xF4 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 <= 0xDF ? 2 : 0;
  if (len == 0 || pos + len > s.size()) {
    ++pos;
    return 0xFFFD;
  }
  char32_t c = b0 & (0xFF >> (len + 1));
  for (int i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  bool overlong = (len == 3 && c < 0x800) || (len == 4 && c < 0x10000);
  if (overlong || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += len;
  return c;
}

std::size_t white_space_run(std::string_view s, std::size_t pos) {
  std::size_t start = pos;
  while (pos < s.size()) {
    std::size_t next = pos;
    if (!is_white_space(next_code_point(s, next))) break;
    pos = next;
  }
  return pos - start;
}

std::string_view trim_end(std::string_view s) {
  // Walk forward remembering where the last non-space code point ended.
  std::size_t pos = 0, end = 0;
  while (pos < s.size()) {
    char32_t c = next_code_point(s, pos);
    if (!is_white_space(c)) end = pos;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
  s.remove_prefix(white_space_run(s, 0));
  return trim_end(s);
}

}  // namespace velmora::text
