// Placeholder definitions; the real implementation replaces this file.
#include "store/prefs.hpp"

namespace velmora::store {
std::optional<std::string> read_pref(std::string_view) { return std::nullopt; }
void write_pref(std::string_view, std::string_view) {}
bool once_marker(std::string_view) { return false; }
std::string_view trim_unicode_space(std::string_view text) { return text; }
}  // namespace velmora::store
