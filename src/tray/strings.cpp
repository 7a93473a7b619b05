#include "tray/strings.hpp"

#include <fmt/format.h>

#include "notify/badge.hpp"
#include "platform/log.hpp"
#include "platform/seams.hpp"
#include "platform/text.hpp"
#include "store/prefs.hpp"
#include "tray/jumplist.hpp"
#include "tray/tray.hpp"

namespace velmora::tray {
namespace {

// The two-letter codes in selector order: "ru", "az", "en".
constexpr std::string_view kCodes = "ruazen";

// Each table is indexed by the number of its UiText key.
constexpr UiTable kRu = {
    /* TrayOpen */ "Открыть Velmora",
    /* TrayAutostart */ "Запускать при входе в Windows",
    /* TrayLite */ "Упрощённая графика",
    /* TraySendLog */ "Отправить журнал в поддержку",
    /* TrayQuit */ "Выход",
    /* UnreadWord */ "непрочитанных",
    /* TrayHintTitle */ "Velmora работает в трее",
    /* TrayHintBody */
    "Уведомления будут приходить. Закрыть совсем — правый клик по значку → «Выход».",
    /* ToastOpen */ "Открыть",
    /* ToastMarkRead */ "Прочитано",
    /* ToastSend */ "Отправить",
    /* ToastReplyPlaceholder */ "Ответить…",
    /* JumpNewTask */ "Новая задача",
    /* JumpChat */ "Чат",
    /* JumpCalendar */ "Календарь",
    /* JumpSearch */ "Поиск",
    /* OfflineTitle */ "Нет связи с порталом",
    /* OfflineBody */ "Проверьте интернет. Как только связь появится, страница откроется сама.",
    /* OfflineRetry */ "Повторить",
    /* LogNeedSignIn */ "Войдите в портал, чтобы отправить журнал.",
    /* LogOffline */
    "Нет связи с порталом — журнал не отправлен. Повторите, когда портал откроется.",
    /* ReplyFailed */ "Ответ не отправлен — откройте чат",
    /* CallOngoingTitle */ "Звонок продолжается",
    /* CallOngoingBody */
    "Окно свёрнуто, камера и микрофон работают. Выйти из звонка — «Выйти» в окне звонка.",
    /* QuitBusyConfirm */
    "Ещё идёт передача файлов или звонок — при выходе они оборвутся.\n\nВыйти из Velmora?",
    /* CopyLink */ "Скопировать ссылку на страницу",
    /* LinkCopied */ "Ссылка на страницу скопирована",
    /* NothingToCopy */ "Копировать нечего: в окне не страница портала",
    /* CopyFailed */ "Ссылка не скопирована — повторите",
};

constexpr UiTable kAz = {
    /* TrayOpen */ "Velmora-u aç",
    /* TrayAutostart */ "Windows-a girişdə başlat",
    /* TrayLite */ "Sadələşdirilmiş qrafika",
    /* TraySendLog */ "Jurnalı dəstəyə göndər",
    /* TrayQuit */ "Çıxış",
    /* UnreadWord */ "oxunmamış",
    /* TrayHintTitle */ "Velmora trey-də işləyir",
    /* TrayHintBody */ "Bildirişlər gələcək. Tam bağlamaq üçün — nişana sağ klik → «Çıxış».",
    /* ToastOpen */ "Aç",
    /* ToastMarkRead */ "Oxundu",
    /* ToastSend */ "Göndər",
    /* ToastReplyPlaceholder */ "Cavab yazın…",
    /* JumpNewTask */ "Yeni tapşırıq",
    /* JumpChat */ "Söhbət",
    /* JumpCalendar */ "Təqvim",
    /* JumpSearch */ "Axtarış",
    /* OfflineTitle */ "Portalla əlaqə yoxdur",
    /* OfflineBody */ "İnterneti yoxlayın. Əlaqə bərpa olunan kimi səhifə özü açılacaq.",
    /* OfflineRetry */ "Yenidən cəhd et",
    /* LogNeedSignIn */ "Jurnalı göndərmək üçün portala daxil olun.",
    /* LogOffline */ "Portalla əlaqə yoxdur — jurnal göndərilmədi. Portal açılanda təkrar edin.",
    /* ReplyFailed */ "Cavab göndərilmədi — söhbəti açın",
    /* CallOngoingTitle */ "Zəng davam edir",
    /* CallOngoingBody */
    "Pəncərə kiçildilib, kamera və mikrofon işləyir. Zəngdən çıxmaq — zəng pəncərəsində «Çıx».",
    /* QuitBusyConfirm */
    "Fayl ötürülməsi və ya zəng hələ davam edir — çıxsanız, onlar kəsiləcək.\n\nVelmora-dan "
    "çıxılsın?",
    /* CopyLink */ "Səhifənin linkini kopyala",
    /* LinkCopied */ "Səhifənin linki kopyalandı",
    /* NothingToCopy */ "Kopyalanacaq bir şey yoxdur: pəncərədə portal səhifəsi açıq deyil",
    /* CopyFailed */ "Link kopyalanmadı — təkrar edin",
};

constexpr UiTable kEn = {
    /* TrayOpen */ "Open Velmora",
    /* TrayAutostart */ "Start with Windows",
    /* TrayLite */ "Simplified graphics",
    /* TraySendLog */ "Send log to support",
    /* TrayQuit */ "Quit",
    /* UnreadWord */ "unread",
    /* TrayHintTitle */ "Velmora is running in the tray",
    /* TrayHintBody */ "Notifications will keep coming. To quit, right-click the icon → “Quit”.",
    /* ToastOpen */ "Open",
    /* ToastMarkRead */ "Mark as read",
    /* ToastSend */ "Send",
    /* ToastReplyPlaceholder */ "Reply…",
    /* JumpNewTask */ "New task",
    /* JumpChat */ "Chat",
    /* JumpCalendar */ "Calendar",
    /* JumpSearch */ "Search",
    /* OfflineTitle */ "No connection to the portal",
    /* OfflineBody */ "Check your internet connection. The page will reopen as soon as it is back.",
    /* OfflineRetry */ "Retry",
    /* LogNeedSignIn */ "Sign in to the portal to send the log.",
    /* LogOffline */
    "No connection to the portal — the log was not sent. Try again when the portal opens.",
    /* ReplyFailed */ "Reply not sent — open the chat",
    /* CallOngoingTitle */ "The call is still on",
    /* CallOngoingBody */
    "The window is minimized; camera and microphone are on. To leave, click “Leave” in the call "
    "window.",
    /* QuitBusyConfirm */
    "Files are still transferring or a call is in progress — quitting will interrupt them.\n\nQuit "
    "Velmora?",
    /* CopyLink */ "Copy page link",
    /* LinkCopied */ "Page link copied",
    /* NothingToCopy */ "Nothing to copy: the window isn’t showing a portal page",
    /* CopyFailed */ "The link wasn’t copied — try again",
};

constexpr std::array<const UiTable*, 3> kTables = {&kRu, &kAz, &kEn};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

Locale locale_from_byte(std::uint8_t byte) {
  return byte == 1 ? Locale::Az : byte == 2 ? Locale::En : Locale::Ru;
}

Locale current_locale() { return locale_from_byte(current_locale_byte.load()); }

void store_locale(Locale locale) { current_locale_byte.store(static_cast<std::uint8_t>(locale)); }

std::string_view locale_code(Locale locale) {
  return kCodes.substr(
      static_cast<std::size_t>(locale_from_byte(static_cast<std::uint8_t>(locale))) * 2, 2);
}

std::optional<Locale> parse_locale(std::string_view tag) {
  const std::string_view trimmed = text::trim(tag);
  // Only the part before the first separator counts; the rest is never looked at.
  const std::string_view primary = trimmed.substr(0, trimmed.find_first_of("-_"));
  if (primary.size() != 2) return std::nullopt;
  const char code[2] = {ascii_lower(primary[0]), ascii_lower(primary[1])};
  const std::string_view lowered(code, 2);
  for (std::uint8_t i = 0; i < 3; ++i) {
    if (kCodes.substr(i * 2u, 2) == lowered) return locale_from_byte(i);
  }
  return std::nullopt;
}

const UiTable& ui_table(Locale locale) {
  return *kTables[static_cast<std::size_t>(locale_from_byte(static_cast<std::uint8_t>(locale)))];
}

std::string_view ui_text(UiText key) { return ui_text(current_locale(), key); }

std::string_view ui_text(Locale locale, UiText key) {
  const auto index = static_cast<std::size_t>(key);
  if (index >= kUiTextCount) return {};
  return ui_table(locale)[index];
}

void restore_locale() {
  // Only the remembered choice counts; the system's language is never consulted.
  if (auto saved = store::read_pref("locale")) {
    if (auto locale = parse_locale(*saved)) store_locale(*locale);
  }
}

void set_locale(std::string_view tag) {
  const auto locale = parse_locale(tag);
  if (!locale) return;
  if (*locale == current_locale()) return;
  store_locale(*locale);
  // The canonical code, never the tag as the page sent it.
  store::write_pref("locale", locale_code(*locale));
  if (tray_items_built()) retitle_tray_items();
  notify::refresh_badge();
  queue_jump_list_rebuild();
  if (auto* webview = platform::services().webview) {
    if (auto set = webview->set_spell_checking_language(std::string(locale_code(*locale))); !set) {
      log::warn(log::kTarget, fmt::format("проверка орфографии не переключилась: {}", set.error()));
    }
  }
}

}  // namespace velmora::tray
