#include "tray/desktop_strings.hpp"

namespace velmora::tray {
namespace {

constexpr DesktopTable kRu = {
    /* PasswordQuestion */ "Сохранить пароль для {site}?",
    /* PasswordSave */ "Сохранить",
    /* PasswordNever */ "Никогда для этого сайта",
    /* PasswordNotNow */ "Не сейчас",
    /* FindPlaceholder */ "Найти на странице",
    /* FindMatches */ "Совпадений: {n}",
    /* FindNone */ "Не найдено",
    /* DownloadCancel */ "Отменить",
    /* DownloadOpen */ "Открыть",
    /* DownloadShowInFolder */ "Показать в папке",
    /* DownloadFinished */ "Файл скачан",
    /* DownloadFailed */ "Файл не скачан",
    /* DownloadCancelled */ "Скачивание отменено",
    /* TrayStartAtLogin */ "Запускать при входе в систему",
    /* BarClose */ "Закрыть",
    /* FindPrevious */ "Предыдущее совпадение",
    /* FindNext */ "Следующее совпадение",
    /* FindClose */ "Закрыть поиск",
    /* SavedLogins */ "Сохранённые учётные записи",
    /* SavedLoginsOffer */ "Сохранённые учётные записи: выбор — стрелка вниз",
    /* DownloadCloseRunning */ "Закрыть и отменить скачивание",
};

constexpr DesktopTable kAz = {
    /* PasswordQuestion */ "{site} üçün parol yadda saxlanılsın?",
    /* PasswordSave */ "Yadda saxla",
    /* PasswordNever */ "Bu sayt üçün heç vaxt",
    /* PasswordNotNow */ "İndi yox",
    /* FindPlaceholder */ "Səhifədə axtar",
    /* FindMatches */ "Uyğunluq: {n}",
    /* FindNone */ "Tapılmadı",
    /* DownloadCancel */ "Ləğv et",
    /* DownloadOpen */ "Aç",
    /* DownloadShowInFolder */ "Qovluqda göstər",
    /* DownloadFinished */ "Fayl endirildi",
    /* DownloadFailed */ "Fayl endirilmədi",
    /* DownloadCancelled */ "Endirmə ləğv edildi",
    /* TrayStartAtLogin */ "Sistemə girişdə başlat",
    /* BarClose */ "Bağla",
    /* FindPrevious */ "Əvvəlki uyğunluq",
    /* FindNext */ "Növbəti uyğunluq",
    /* FindClose */ "Axtarışı bağla",
    /* SavedLogins */ "Saxlanılmış girişlər",
    /* SavedLoginsOffer */ "Saxlanılmış girişlər: seçmək üçün aşağı ox",
    /* DownloadCloseRunning */ "Bağla və endirməni ləğv et",
};

constexpr DesktopTable kEn = {
    /* PasswordQuestion */ "Save the password for {site}?",
    /* PasswordSave */ "Save",
    /* PasswordNever */ "Never for this site",
    /* PasswordNotNow */ "Not now",
    /* FindPlaceholder */ "Find in page",
    /* FindMatches */ "Matches: {n}",
    /* FindNone */ "Not found",
    /* DownloadCancel */ "Cancel",
    /* DownloadOpen */ "Open",
    /* DownloadShowInFolder */ "Show in folder",
    /* DownloadFinished */ "Download finished",
    /* DownloadFailed */ "Download failed",
    /* DownloadCancelled */ "Download cancelled",
    /* TrayStartAtLogin */ "Start at login",
    /* BarClose */ "Close",
    /* FindPrevious */ "Previous match",
    /* FindNext */ "Next match",
    /* FindClose */ "Close the find bar",
    /* SavedLogins */ "Saved logins",
    /* SavedLoginsOffer */ "Saved logins: press Down to choose",
    /* DownloadCloseRunning */ "Close and cancel the download",
};

}  // namespace

const DesktopTable& desktop_table(Locale locale) {
  static constexpr const DesktopTable* kTables[] = {&kRu, &kAz, &kEn};
  return *kTables[static_cast<std::size_t>(locale_from_byte(static_cast<std::uint8_t>(locale)))];
}

std::string_view desktop_text(DesktopText key) { return desktop_text(current_locale(), key); }

std::string_view desktop_text(Locale locale, DesktopText key) {
  const auto index = static_cast<std::size_t>(key);
  if (index >= kDesktopTextCount) return {};
  return desktop_table(locale)[index];
}

std::string_view autostart_text(Locale locale, DesktopSession session) {
  if (session == DesktopSession::Windows) return ui_text(locale, UiText::TrayAutostart);
  return desktop_text(locale, DesktopText::TrayStartAtLogin);
}

}  // namespace velmora::tray
