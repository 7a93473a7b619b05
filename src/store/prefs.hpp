// User choices as one small file per key in the configuration directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::store {

std::optional<std::string> read_pref(std::string_view key);
void write_pref(std::string_view key, std::string_view value);
bool once_marker(std::string_view key);

// Trims Unicode White_Space from both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace velmora::store
