#include <gtest/gtest.h>

#include "tray/desktop_strings.hpp"
#include "webview/passwords.hpp"

namespace velmora {
namespace {

TEST(PasswordOrigins, OnlyHttpsPortalAndSignInHostsOnTheirDefaultPort) {
  struct Case {
    const char* origin;
    bool allowed;
    const char* site;
  };
  const Case cases[] = {
      {"https://velmora.com", true, "velmora.com"},
      {"https://www.velcargo.az", true, "www.velcargo.az"},
      {"https://login.microsoftonline.com", true, "login.microsoftonline.com"},
      {"https://login.live.com", true, "login.live.com"},
      {"http://velmora.com", false, ""},
      {"https://velmora.com:8443", false, ""},
      {"https://velmora.com.evil.example", false, ""},
      {"https://evil.example", false, ""},
      {"https://velmora.com/", false, ""},
      {"null", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(webview::is_password_origin(c.origin), c.allowed) << c.origin;
    EXPECT_EQ(webview::password_site(c.origin), c.site) << c.origin;
  }
  EXPECT_EQ(webview::password_origins().size(), 8u);
}

TEST(DesktopTexts, EveryLocaleHasEveryTextAndTheQuestionNamesTheSite) {
  using tray::DesktopText;
  using tray::Locale;
  for (auto locale : {Locale::Ru, Locale::Az, Locale::En}) {
    for (std::size_t i = 0; i < tray::kDesktopTextCount; ++i) {
      EXPECT_FALSE(tray::desktop_text(locale, static_cast<DesktopText>(i)).empty())
          << static_cast<int>(locale) << " " << i;
    }
    EXPECT_NE(tray::desktop_text(locale, DesktopText::PasswordQuestion).find("{site}"),
              std::string_view::npos);
    EXPECT_NE(tray::desktop_text(locale, DesktopText::FindMatches).find("{n}"),
              std::string_view::npos);
  }
  EXPECT_EQ(tray::desktop_text(Locale::En, DesktopText::PasswordNever), "Never for this site");
  // An unknown locale byte reads as Russian, as everywhere else.
  EXPECT_EQ(tray::desktop_text(static_cast<Locale>(7), DesktopText::PasswordSave), "Сохранить");
  EXPECT_TRUE(
      tray::desktop_text(Locale::En, static_cast<DesktopText>(tray::kDesktopTextCount)).empty());
}

}  // namespace
}  // namespace velmora
