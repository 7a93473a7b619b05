// Small UTF-8 helpers shared by the client.
#pragma once

#include <string_view>

namespace velmora::text {

// Unicode White_Space property.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the code point at `pos` (advancing it); invalid bytes give U+FFFD
// and advance by one.
char32_t next_code_point(std::string_view s, std::size_t& pos);

// Length in bytes of the white-space run starting at `pos` (0 if none).
std::size_t white_space_run(std::string_view s, std::size_t pos);

// Trims Unicode white space from both ends.
std::string_view trim(std::string_view s);
std::string_view trim_end(std::string_view s);

}  // namespace velmora::text
