// The client's own texts in Russian, Azerbaijani and English.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::tray {

enum class Locale : std::uint8_t { Ru = 0, Az = 1, En = 2 };

enum class UiText : std::uint8_t {
  TrayOpen = 0,
  TrayAutostart = 1,
  TrayLite = 2,
  TraySendLog = 3,
  TrayQuit = 4,
  UnreadWord = 5,
  TrayHintTitle = 6,
  TrayHintBody = 7,
  ToastOpen = 8,
  ToastMarkRead = 9,
  ToastSend = 10,
  ToastReplyPlaceholder = 11,
  JumpNewTask = 12,
  JumpChat = 13,
  JumpCalendar = 14,
  JumpSearch = 15,
  OfflineTitle = 16,
  OfflineBody = 17,
  OfflineRetry = 18,
  LogNeedSignIn = 19,
  LogOffline = 20,
  ReplyFailed = 21,
  CallOngoingTitle = 22,
  CallOngoingBody = 23,
  QuitBusyConfirm = 24,
  CopyLink = 25,
  LinkCopied = 26,
  NothingToCopy = 27,
  CopyFailed = 28,
};

inline constexpr std::size_t kUiTextCount = 29;
using UiTable = std::array<std::string_view, kUiTextCount>;

// The raw byte; read it through current_locale(), which applies the mapping.
inline std::atomic<std::uint8_t> current_locale_byte{0};

Locale locale_from_byte(std::uint8_t byte);
Locale current_locale();
void store_locale(Locale locale);
std::string_view locale_code(Locale locale);
std::optional<Locale> parse_locale(std::string_view tag);

const UiTable& ui_table(Locale locale);
std::string_view ui_text(UiText key);  // in the current locale
std::string_view ui_text(Locale locale, UiText key);

// Startup: the "locale" preference, if recognised.
void restore_locale();
// Effect of the host command set_locale.
void set_locale(std::string_view tag);

// The client's own camera and microphone question (asked for the pages it
// does not grant itself); "{}" in a question stands for the site.
struct MediaPromptTexts {
  std::string_view camera_question;
  std::string_view microphone_question;
  std::string_view allow;
  std::string_view block;
};
const MediaPromptTexts& media_prompt_texts(Locale locale);

}  // namespace velmora::tray
