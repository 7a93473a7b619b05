// Placeholder definitions; the real implementation replaces this file.
#include "tray/strings.hpp"

namespace velmora::tray {
Locale locale_from_byte(std::uint8_t byte) {
  return byte == 1 ? Locale::Az : byte == 2 ? Locale::En : Locale::Ru;
}
Locale current_locale() { return locale_from_byte(current_locale_byte.load()); }
void store_locale(Locale locale) { current_locale_byte = static_cast<std::uint8_t>(locale); }
std::string_view locale_code(Locale locale) {
  return locale == Locale::Az ? "az" : locale == Locale::En ? "en" : "ru";
}
std::optional<Locale> parse_locale(std::string_view) { return std::nullopt; }
const UiTable& ui_table(Locale) {
  static const UiTable table{};
  return table;
}
std::string_view ui_text(UiText key) { return ui_table(current_locale())[static_cast<int>(key)]; }
std::string_view ui_text(Locale locale, UiText key) {
  return ui_table(locale)[static_cast<int>(key)];
}
void restore_locale() {}
void set_locale(std::string_view) {}
}  // namespace velmora::tray
