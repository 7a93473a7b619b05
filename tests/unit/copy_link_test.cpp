#include "bridge/copy_link.hpp"

#include <gtest/gtest.h>

#include "bridge/page.hpp"
#include "fake/fake_platform.hpp"
#include "tray/strings.hpp"

namespace velmora::bridge {
namespace {

std::string text_of(tray::UiText key) { return std::string(tray::ui_text(key)); }

struct Notice {
  std::string title;
  std::optional<std::string> body;
  bool operator==(const Notice&) const = default;
};

std::vector<Notice> notices(const fake::FakePlatform& fake) {
  std::vector<Notice> out;
  for (const auto& s : fake.notifier.shown) out.push_back({s.toast.title, s.toast.body});
  return out;
}

TEST(CopyPageLink, NothingToCopyOutsideAPortalPage) {
  const std::optional<std::string> pages[] = {
      "data:text/html,offline",
      "https://velmora.com:8443/chat",
      "http://velmora.com/chat",
      "https://login.live.com/",
      "https://example.com/",
      "about:blank",
      std::nullopt,  // address unreadable
  };
  for (const auto& page : pages) {
    fake::FakePlatform fake;
    fake.open_window("https://velmora.com/");
    fake.shell.address = page;
    copy_page_link();
    EXPECT_EQ(fake.clipboard.text, std::nullopt) << page.value_or("(unreadable)");
    EXPECT_EQ(notices(fake), (std::vector<Notice>{{text_of(tray::UiText::NothingToCopy), {}}}));
    EXPECT_TRUE(fake.shell.scripts.empty());
    EXPECT_TRUE(fake.logs->records.empty());
  }
  fake::FakePlatform fake;  // no window at all
  copy_page_link();
  EXPECT_EQ(fake.clipboard.text, std::nullopt);
  EXPECT_EQ(notices(fake), (std::vector<Notice>{{text_of(tray::UiText::NothingToCopy), {}}}));
}

TEST(CopyPageLink, CopiedTextDropsTheFragmentOnlyOnMeetingPages) {
  struct Case {
    std::string page, copied;
  };
  const Case cases[] = {
      {"https://velmora.com/meet/room-7#mic", "https://velmora.com/meet/room-7"},
      {"https://velmora.com/meet?join=1#x", "https://velmora.com/meet?join=1"},
      {"https://www.velcargo.az/meet/a/b?c#d", "https://www.velcargo.az/meet/a/b?c"},
      {"https://velmora.com/meeting#notes", "https://velmora.com/meeting#notes"},
      {"https://velmora.com/tasks/42?tab=1#c3", "https://velmora.com/tasks/42?tab=1#c3"},
      {"https://velmora.com:443/Meet/x#y", "https://velmora.com/Meet/x#y"},
      {"https://velmora.com/поиск?q=отчёт",
       "https://velmora.com/%D0%BF%D0%BE%D0%B8%D1%81%D0%BA?q=%D0%BE%D1%82%D1%87%D1%91%D1%82"},
  };
  for (const auto& c : cases) {
    fake::FakePlatform fake;
    fake.open_window(c.page, /*visible=*/false);
    copy_page_link();
    EXPECT_EQ(fake.clipboard.text, c.copied) << c.page;
    EXPECT_EQ(notices(fake), (std::vector<Notice>{{text_of(tray::UiText::LinkCopied), c.copied}}));
  }
}

TEST(CopyPageLink, ShownWindowLetsThePageConfirm) {
  fake::FakePlatform fake;
  fake.open_window("https://velmora.com/chat/r1", /*visible=*/true, /*focused=*/false);
  copy_page_link();
  EXPECT_EQ(fake.clipboard.text, "https://velmora.com/chat/r1");
  EXPECT_EQ(fake.shell.scripts,
            std::vector<std::string>{link_copied_script(tray::ui_text(tray::UiText::LinkCopied))});
  EXPECT_TRUE(fake.notifier.shown.empty());
  EXPECT_TRUE(fake.shell.calls.empty());  // the window is not brought forward
}

TEST(CopyPageLink, WhenTheWindowCountsAsShown) {
  struct Case {
    bool visible, minimised;
    std::optional<std::string> visible_error, minimised_error;
    bool shown;
  };
  const Case cases[] = {
      {true, false, std::nullopt, std::nullopt, true},
      {false, false, std::nullopt, std::nullopt, false},
      {true, true, std::nullopt, std::nullopt, false},
      {true, false, "query failed", std::nullopt, false},
      {true, false, std::nullopt, "query failed", true},
      {true, true, std::nullopt, "query failed", true},
  };
  for (const auto& c : cases) {
    fake::FakePlatform fake;
    fake.open_window("https://velmora.com/dashboard", c.visible);
    fake.shell.minimised = c.minimised;
    fake.shell.visible_error = c.visible_error;
    fake.shell.minimised_error = c.minimised_error;
    copy_page_link();
    EXPECT_EQ(fake.shell.scripts.size(), c.shown ? 1u : 0u);
    const std::vector<Notice> expected =
        c.shown ? std::vector<Notice>{}
                : std::vector<Notice>{
                      {text_of(tray::UiText::LinkCopied), "https://velmora.com/dashboard"}};
    EXPECT_EQ(notices(fake), expected);
  }
}

TEST(CopyPageLink, ScriptNotHandedOverFallsBackToTheNotice) {
  fake::FakePlatform fake;
  fake.open_window("https://velmora.com/dashboard");
  fake.shell.eval_error = "view busy";
  copy_page_link();
  EXPECT_EQ(fake.clipboard.text, "https://velmora.com/dashboard");
  EXPECT_EQ(
      notices(fake),
      (std::vector<Notice>{{text_of(tray::UiText::LinkCopied), "https://velmora.com/dashboard"}}));
  ASSERT_EQ(fake.logs->records.size(), 1u);
  EXPECT_EQ(fake.logs->records[0].message, "страница не выполнила команду: view busy");
}

TEST(CopyPageLink, ClipboardFailureIsLoggedAndNoticed) {
  fake::FakePlatform fake;
  fake.open_window("https://velmora.com/dashboard");
  fake.clipboard.error = "the clipboard is held by another program";
  copy_page_link();
  EXPECT_EQ(notices(fake), (std::vector<Notice>{{text_of(tray::UiText::CopyFailed), {}}}));
  EXPECT_TRUE(fake.shell.scripts.empty());
  ASSERT_EQ(fake.logs->records.size(), 1u);
  EXPECT_EQ(fake.logs->records[0].level, log::Level::Warn);
  EXPECT_EQ(fake.logs->records[0].target, "velmora_desktop");
  EXPECT_EQ(fake.logs->records[0].message,
            "ссылка не скопирована: the clipboard is held by another program");
}

TEST(CopyPageLink, MissingClipboardIsAFailedCopy) {
  fake::FakePlatform fake;
  fake.open_window("https://velmora.com/dashboard");
  platform::services().clipboard = nullptr;
  copy_page_link();
  EXPECT_EQ(notices(fake), (std::vector<Notice>{{text_of(tray::UiText::CopyFailed), {}}}));
  ASSERT_EQ(fake.logs->records.size(), 1u);
  EXPECT_EQ(fake.logs->records[0].message.rfind("ссылка не скопирована: ", 0), 0u);
}

}  // namespace
}  // namespace velmora::bridge
