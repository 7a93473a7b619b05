// Texts of the desktop integration that the window shell shows itself (the
// password question), in the client's three languages. Keyed by number like
// the main tables in strings.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "tray/strings.hpp"

namespace velmora::tray {

enum class DesktopText : std::uint8_t {
  // "{site}" stands for the host name.
  PasswordQuestion = 0,
  PasswordSave = 1,
  PasswordNever = 2,
  PasswordNotNow = 3,
};

inline constexpr std::size_t kDesktopTextCount = 4;
using DesktopTable = std::array<std::string_view, kDesktopTextCount>;

const DesktopTable& desktop_table(Locale locale);
std::string_view desktop_text(DesktopText key);  // in the current locale
std::string_view desktop_text(Locale locale, DesktopText key);

}  // namespace velmora::tray
