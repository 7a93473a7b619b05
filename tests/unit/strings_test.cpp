#include "tray/strings.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fake/fake_platform.hpp"
#include "notify/badge.hpp"
#include "tray/desktop_strings.hpp"
#include "tray/tray.hpp"

namespace velmora::tray {
namespace {

namespace fs = std::filesystem;

// The client's texts as published for translators. Typographic punctuation is
// spelled as escapes here so that a look-alike ASCII character cannot pass.
struct Row {
  int number;
  UiText key;
  std::string_view ru, az, en;
};
constexpr Row kExpected[] = {
    {0, UiText::TrayOpen, "Открыть Velmora", "Velmora-u aç", "Open Velmora"},
    {1, UiText::TrayAutostart, "Запускать при входе в Windows", "Windows-a girişdə başlat",
     "Start with Windows"},
    {2, UiText::TrayLite, "Упрощённая графика", "Sadələşdirilmiş qrafika", "Simplified graphics"},
    {3, UiText::TraySendLog, "Отправить журнал в поддержку", "Jurnalı dəstəyə göndər",
     "Send log to support"},
    {4, UiText::TrayQuit, "Выход", "Çıxış", "Quit"},
    {5, UiText::UnreadWord, "непрочитанных", "oxunmamış", "unread"},
    {6, UiText::TrayHintTitle, "Velmora работает в трее", "Velmora trey-də işləyir",
     "Velmora is running in the tray"},
    {7, UiText::TrayHintBody,
     "Уведомления будут приходить. Закрыть совсем \u2014 правый клик по значку \u2192 "
     "\u00ABВыход\u00BB.",
     "Bildirişlər gələcək. Tam bağlamaq üçün \u2014 nişana sağ klik \u2192 \u00ABÇıxış\u00BB.",
     "Notifications will keep coming. To quit, right-click the icon \u2192 \u201CQuit\u201D."},
    {8, UiText::ToastOpen, "Открыть", "Aç", "Open"},
    {9, UiText::ToastMarkRead, "Прочитано", "Oxundu", "Mark as read"},
    {10, UiText::ToastSend, "Отправить", "Göndər", "Send"},
    {11, UiText::ToastReplyPlaceholder, "Ответить\u2026", "Cavab yazın\u2026", "Reply\u2026"},
    {12, UiText::JumpNewTask, "Новая задача", "Yeni tapşırıq", "New task"},
    {13, UiText::JumpChat, "Чат", "Söhbət", "Chat"},
    {14, UiText::JumpCalendar, "Календарь", "Təqvim", "Calendar"},
    {15, UiText::JumpSearch, "Поиск", "Axtarış", "Search"},
    {16, UiText::OfflineTitle, "Нет связи с порталом", "Portalla əlaqə yoxdur",
     "No connection to the portal"},
    {17, UiText::OfflineBody,
     "Проверьте интернет. Как только связь появится, страница откроется сама.",
     "İnterneti yoxlayın. Əlaqə bərpa olunan kimi səhifə özü açılacaq.",
     "Check your internet connection. The page will reopen as soon as it is back."},
    {18, UiText::OfflineRetry, "Повторить", "Yenidən cəhd et", "Retry"},
    {19, UiText::LogNeedSignIn, "Войдите в портал, чтобы отправить журнал.",
     "Jurnalı göndərmək üçün portala daxil olun.", "Sign in to the portal to send the log."},
    {20, UiText::LogOffline,
     "Нет связи с порталом \u2014 журнал не отправлен. Повторите, когда портал откроется.",
     "Portalla əlaqə yoxdur \u2014 jurnal göndərilmədi. Portal açılanda təkrar edin.",
     "No connection to the portal \u2014 the log was not sent. Try again when the portal opens."},
    {21, UiText::ReplyFailed, "Ответ не отправлен \u2014 откройте чат",
     "Cavab göndərilmədi \u2014 söhbəti açın", "Reply not sent \u2014 open the chat"},
    {22, UiText::CallOngoingTitle, "Звонок продолжается", "Zəng davam edir",
     "The call is still on"},
    {23, UiText::CallOngoingBody,
     "Окно свёрнуто, камера и микрофон работают. Выйти из звонка \u2014 \u00ABВыйти\u00BB в окне "
     "звонка.",
     "Pəncərə kiçildilib, kamera və mikrofon işləyir. Zəngdən çıxmaq \u2014 zəng pəncərəsində "
     "\u00ABÇıx\u00BB.",
     "The window is minimized; camera and microphone are on. To leave, click \u201CLeave\u201D in "
     "the call window."},
    {24, UiText::QuitBusyConfirm,
     "Ещё идёт передача файлов или звонок \u2014 при выходе они оборвутся.\n\nВыйти из Velmora?",
     "Fayl ötürülməsi və ya zəng hələ davam edir \u2014 çıxsanız, onlar kəsiləcək.\n\nVelmora-dan "
     "çıxılsın?",
     "Files are still transferring or a call is in progress \u2014 quitting will interrupt "
     "them.\n\nQuit Velmora?"},
    {25, UiText::CopyLink, "Скопировать ссылку на страницу", "Səhifənin linkini kopyala",
     "Copy page link"},
    {26, UiText::LinkCopied, "Ссылка на страницу скопирована", "Səhifənin linki kopyalandı",
     "Page link copied"},
    {27, UiText::NothingToCopy, "Копировать нечего: в окне не страница портала",
     "Kopyalanacaq bir şey yoxdur: pəncərədə portal səhifəsi açıq deyil",
     "Nothing to copy: the window isn\u2019t showing a portal page"},
    {28, UiText::CopyFailed, "Ссылка не скопирована \u2014 повторите",
     "Link kopyalanmadı \u2014 təkrar edin", "The link wasn\u2019t copied \u2014 try again"},
};

TEST(UiTexts, EveryTextOfEveryLanguageMatchesThePublishedTable) {
  static_assert(std::size(kExpected) == kUiTextCount);
  for (std::size_t i = 0; i < std::size(kExpected); ++i) {
    const Row& row = kExpected[i];
    EXPECT_EQ(row.number, static_cast<int>(i));
    EXPECT_EQ(static_cast<int>(row.key), row.number);
    EXPECT_EQ(ui_text(Locale::Ru, row.key), row.ru) << "ru #" << row.number;
    EXPECT_EQ(ui_text(Locale::Az, row.key), row.az) << "az #" << row.number;
    EXPECT_EQ(ui_text(Locale::En, row.key), row.en) << "en #" << row.number;
    EXPECT_EQ(ui_table(Locale::Ru)[i], row.ru);
    EXPECT_EQ(ui_table(Locale::Az)[i], row.az);
    EXPECT_EQ(ui_table(Locale::En)[i], row.en);
  }
}

TEST(UiTexts, CurrentLocaleSelectsTheTableWithTheMappingRule) {
  fake::FakePlatform fake;
  struct Case {
    std::uint8_t byte;
    Locale locale;
    std::string_view code, quit;
  };
  const Case cases[] = {
      {0, Locale::Ru, "ru", "Выход"},   {1, Locale::Az, "az", "Çıxış"},
      {2, Locale::En, "en", "Quit"},    {3, Locale::Ru, "ru", "Выход"},
      {255, Locale::Ru, "ru", "Выход"},
  };
  for (const auto& c : cases) {
    current_locale_byte = c.byte;
    EXPECT_EQ(current_locale(), c.locale) << int(c.byte);
    EXPECT_EQ(locale_from_byte(c.byte), c.locale) << int(c.byte);
    EXPECT_EQ(locale_code(current_locale()), c.code) << int(c.byte);
    EXPECT_EQ(ui_text(UiText::TrayQuit), c.quit) << int(c.byte);
    EXPECT_EQ(&ui_table(current_locale()), &ui_table(c.locale));
  }
  // A selector value outside the three is read as ru everywhere.
  EXPECT_EQ(locale_code(static_cast<Locale>(9)), "ru");
  EXPECT_EQ(ui_text(static_cast<Locale>(9), UiText::TrayOpen), "Открыть Velmora");
  EXPECT_EQ(ui_text(Locale::En, static_cast<UiText>(29)), "");
}

TEST(ParseLocale, RecognisesTagsByTheirFirstTwoBytes) {
  struct Case {
    std::string_view tag;
    std::optional<Locale> expected;
  };
  const Case cases[] = {
      {"ru", Locale::Ru},
      {"RU", Locale::Ru},
      {"  Ru  ", Locale::Ru},
      {"\u00A0ru\u2003\n", Locale::Ru},  // Unicode white space, not only ASCII
      {"ru-RU", Locale::Ru},
      {"ru-", Locale::Ru},
      {"az", Locale::Az},
      {"az-Latn-AZ", Locale::Az},
      {"az_AZ", Locale::Az},
      {"AZ_az-x", Locale::Az},
      {"en", Locale::En},
      {"en-US", Locale::En},
      {"EN_gb", Locale::En},
      {"en-GB", Locale::En},
      {"en_", Locale::En},
      {"en-\xFF", Locale::En},  // what follows the separator is never looked at
      {"-en", std::nullopt},
      {"_ru", std::nullopt},
      {"e-n", std::nullopt},
      {"rus", std::nullopt},
      {"english", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"fr", std::nullopt},
      {"de-DE", std::nullopt},
      {"r", std::nullopt},
      {"ру", std::nullopt},  // Cyrillic letters: four bytes
      {"\u0280u", std::nullopt},
      {"r u", std::nullopt},
      {"ru\u200B", std::nullopt},  // ZERO WIDTH SPACE is not trimmed
      {"ru.RU", std::nullopt},
      {std::string_view("ru\0", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_locale(c.tag), c.expected) << testing::PrintToString(std::string(c.tag));
  }
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& file, std::string_view content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

fs::path locale_file(fake::FakePlatform& fake) { return *fake.paths.config_dir() / "locale"; }

TEST(RestoreLocale, UsesOnlyTheSavedPreference) {
  struct Case {
    std::optional<std::string> saved;
    Locale expected;
  };
  const Case cases[] = {
      {std::nullopt, Locale::Ru}, {"en", Locale::En},     {"en\n", Locale::En},
      {"en-GB", Locale::En},      {"az", Locale::Az},     {" AZ_az ", Locale::Az},
      {"ru", Locale::Ru},         {"de", Locale::Ru},     {"", Locale::Ru},
      {"english", Locale::Ru},    {"e\xFFn", Locale::Ru},
  };
  for (const auto& c : cases) {
    fake::FakePlatform fake;
    if (c.saved) write_file(locale_file(fake), *c.saved);
    restore_locale();
    EXPECT_EQ(current_locale(), c.expected) << c.saved.value_or("<absent>");
    EXPECT_EQ(fake.jump_list.rebuilds, 0);
  }
}

TEST(RestoreLocale, UnresolvableDirectoryLeavesRussian) {
  fake::FakePlatform fake;
  write_file(locale_file(fake), "en");
  fake.paths.config_fails = true;
  restore_locale();
  EXPECT_EQ(current_locale(), Locale::Ru);
}

TEST(SetLocale, StoresPersistsCanonicalCodeRetitlesRefreshesAndQueuesRebuild) {
  fake::FakePlatform fake;
  ASSERT_TRUE(build_tray());
  fake.tray.texts["open"] = "stale";
  notify::unread_count = 3;

  set_locale("  EN_gb ");

  EXPECT_EQ(current_locale(), Locale::En);
  EXPECT_EQ(read_file(locale_file(fake)), "en");  // never the tag as sent
  EXPECT_EQ(fake.tray.texts["open"], "Open Velmora");
  EXPECT_EQ(fake.tray.texts["copy_link"], "Copy page link");
  EXPECT_EQ(fake.tray.texts["autostart"],
            kThisDesktop == DesktopSession::Windows ? "Start with Windows" : "Start at login");
  EXPECT_EQ(fake.tray.texts["lite"], "Simplified graphics");
  EXPECT_EQ(fake.tray.texts["send_log"], "Send log to support");
  EXPECT_EQ(fake.tray.texts["quit"], "Quit");
  EXPECT_EQ(fake.tray.tooltip, notify::tray_tooltip(3));
  EXPECT_NE(fake.tray.tooltip.find("unread"), std::string::npos);
  // The jump list is rebuilt by a job on the main thread, not by the handler.
  EXPECT_EQ(fake.jump_list.rebuilds, 0);
  ASSERT_EQ(fake.shell.jobs.size(), 1u);
  fake.shell.run_jobs();
  EXPECT_EQ(fake.jump_list.rebuilds, 1);
  EXPECT_TRUE(fake.logs->records.empty());
  // Spell checking follows the language at once.
  EXPECT_EQ(fake.webview.spell_languages, std::vector<std::string>{"en"});
}

TEST(SetLocale, SameLanguageChangesNothing) {
  fake::FakePlatform fake;
  ASSERT_TRUE(build_tray());
  set_locale("az");
  fake.shell.run_jobs();
  ASSERT_EQ(fake.jump_list.rebuilds, 1);

  fs::remove(locale_file(fake));
  fake.tray.texts["open"] = "untouched";
  fake.tray.tooltip = "untouched";
  for (std::string_view tag : {"az", "AZ", "az-Latn-AZ", " az_AZ "}) set_locale(tag);

  EXPECT_EQ(current_locale(), Locale::Az);
  EXPECT_FALSE(fs::exists(locale_file(fake)));
  EXPECT_EQ(fake.tray.texts["open"], "untouched");
  EXPECT_EQ(fake.tray.tooltip, "untouched");
  EXPECT_TRUE(fake.shell.jobs.empty());
  EXPECT_EQ(fake.jump_list.rebuilds, 1);
  EXPECT_EQ(fake.webview.spell_languages, std::vector<std::string>{"az"});
}

TEST(SetLocale, RussianAtStartIsAlreadyInEffect) {
  fake::FakePlatform fake;
  set_locale("ru-RU");
  EXPECT_FALSE(fs::exists(locale_file(fake)));
  EXPECT_TRUE(fake.shell.jobs.empty());
}

TEST(SetLocale, UnrecognisedTagsChangeAndLogNothing) {
  fake::FakePlatform fake;
  ASSERT_TRUE(build_tray());
  for (std::string_view tag : {"fr", "", "english", "-en", "e-n", "ру", "rus"}) set_locale(tag);
  EXPECT_EQ(current_locale(), Locale::Ru);
  EXPECT_FALSE(fs::exists(locale_file(fake)));
  EXPECT_EQ(fake.tray.texts["open"], "Открыть Velmora");
  EXPECT_TRUE(fake.shell.jobs.empty());
  EXPECT_TRUE(fake.logs->records.empty());
}

TEST(SetLocale, WorksBeforeTheTrayExistsAndDespiteFailures) {
  fake::FakePlatform fake;
  // No tray yet: nothing to retitle, the rest still happens.
  set_locale("en");
  EXPECT_EQ(current_locale(), Locale::En);
  EXPECT_TRUE(fake.tray.texts.empty());
  EXPECT_EQ(read_file(locale_file(fake)), "en");
  EXPECT_EQ(fake.shell.jobs.size(), 1u);

  // With the tray: a failing item keeps its text, the others change; a lost
  // preference write is logged, and the new language stays in effect.
  ASSERT_TRUE(build_tray());
  fake.tray.failing_items = {"lite"};
  fs::remove_all(fake.paths.root / "config");
  write_file(fake.paths.root / "config", "blocks the directory");
  set_locale("az");
  EXPECT_EQ(current_locale(), Locale::Az);
  EXPECT_EQ(fake.tray.texts["lite"], "Simplified graphics");
  EXPECT_EQ(fake.tray.texts["quit"], "Çıxış");
  EXPECT_EQ(fake.tray.texts["open"], "Velmora-u aç");
  ASSERT_EQ(fake.logs->records.size(), 1u);
  EXPECT_EQ(fake.logs->records[0].target, "velmora_desktop::prefs");
  EXPECT_EQ(fake.logs->records[0].message.rfind("настройка locale не сохранилась: ", 0), 0u);
  EXPECT_EQ(fake.shell.jobs.size(), 2u);
}

TEST(SetLocale, PersistedChoiceIsRestoredByTheNextStart) {
  {
    fake::FakePlatform fake;
    set_locale("en-US");
    const std::string saved = read_file(locale_file(fake));
    fake::reset_process_state();  // a fresh process starts in ru
    ASSERT_EQ(current_locale(), Locale::Ru);
    restore_locale();
    EXPECT_EQ(current_locale(), Locale::En);
    EXPECT_EQ(saved, "en");
  }
}

}  // namespace
}  // namespace velmora::tray

namespace velmora::tray {
namespace {

TEST(MediaPromptTexts, EveryLocaleHasItsOwnQuestionAndButtons) {
  struct Case {
    Locale locale;
    std::string camera, microphone, allow, block;
  };
  const Case cases[] = {
      {Locale::Ru, "Разрешить сайту https://x.az доступ к камере?",
       "Разрешить сайту https://x.az доступ к микрофону?", "Разрешить", "Блокировать"},
      {Locale::Az, "https://x.az saytına kameraya giriş icazəsi verilsin?",
       "https://x.az saytına mikrofona giriş icazəsi verilsin?", "İcazə ver", "Blokla"},
      {Locale::En, "Allow https://x.az to use your camera?",
       "Allow https://x.az to use your microphone?", "Allow", "Block"},
  };
  for (const Case& c : cases) {
    const MediaPromptTexts& t = media_prompt_texts(c.locale);
    EXPECT_EQ(fmt::format(fmt::runtime(t.camera_question), "https://x.az"), c.camera);
    EXPECT_EQ(fmt::format(fmt::runtime(t.microphone_question), "https://x.az"), c.microphone);
    EXPECT_EQ(t.allow, c.allow);
    EXPECT_EQ(t.block, c.block);
  }
  // An out-of-range byte reads as Russian, like every other text.
  EXPECT_EQ(&media_prompt_texts(locale_from_byte(7)), &media_prompt_texts(Locale::Ru));
}

}  // namespace
}  // namespace velmora::tray
