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
  FindPlaceholder = 4,
  // "{n}" stands for the number of matches.
  FindMatches = 5,
  FindNone = 6,
  DownloadCancel = 7,
  DownloadOpen = 8,
  DownloadShowInFolder = 9,
  DownloadFinished = 10,
  DownloadFailed = 11,
  DownloadCancelled = 12,
};

inline constexpr std::size_t kDesktopTextCount = 13;
using DesktopTable = std::array<std::string_view, kDesktopTextCount>;

const DesktopTable& desktop_table(Locale locale);
std::string_view desktop_text(DesktopText key);  // in the current locale
std::string_view desktop_text(Locale locale, DesktopText key);

}  // namespace velmora::tray
