// Texts of the desktop integration that the window shell shows itself (the
// password question, the find and download bars, the names screen readers
// read for its controls), in the client's three languages. Keyed by number
// like the main tables in strings.hpp.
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
  // The start-at-login item of the tray menu where the session is not
  // Windows' (the main table's text names Windows).
  TrayStartAtLogin = 13,
  // Accessible names and descriptions of the client's own controls.
  BarClose = 14,
  FindPrevious = 15,
  FindNext = 16,
  FindClose = 17,
  SavedLogins = 18,
  // Shown and read out with the saved logins offered at a sign-in field.
  SavedLoginsOffer = 19,
  DownloadCloseRunning = 20,
};

inline constexpr std::size_t kDesktopTextCount = 21;
using DesktopTable = std::array<std::string_view, kDesktopTextCount>;

const DesktopTable& desktop_table(Locale locale);
std::string_view desktop_text(DesktopText key);  // in the current locale
std::string_view desktop_text(Locale locale, DesktopText key);

// The kind of desktop session the client runs in, for texts that name it.
enum class DesktopSession : std::uint8_t { Windows, Other };
#ifdef _WIN32
inline constexpr DesktopSession kThisDesktop = DesktopSession::Windows;
#else
inline constexpr DesktopSession kThisDesktop = DesktopSession::Other;
#endif

// The tray's start-at-login item: the main table's text in a Windows
// session, the session-neutral one elsewhere.
std::string_view autostart_text(Locale locale, DesktopSession session);

}  // namespace velmora::tray
