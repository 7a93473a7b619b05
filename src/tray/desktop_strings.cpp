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

}  // namespace velmora::tray
