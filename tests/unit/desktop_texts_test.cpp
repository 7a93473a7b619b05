/*
 * Tests three pieces of desktop behaviour. The allow-list of origins where passwords may be saved,
 * with the site name shown for each. The key and click rules for the saved-login offer shown over
 * a sign-in field. The localised desktop texts, including the autostart label that depends on the
 * session. All checks are pure calls: no platform fake is needed.
 */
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
  // Only an exact origin string counts: https, a listed host, no port and no path. A trailing
  // slash, a lookalike host that merely starts with a portal name, and the opaque "null" origin
  // are all rejected, and an empty site name comes back for each of them.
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
  // The total is pinned at eight entries, so adding or dropping an origin fails this test.
  EXPECT_EQ(webview::password_origins().size(), 8u);
}

TEST(LoginOffer, TypingStaysInTheFieldDownEntersTheListEscapeWithdraws) {
  using webview::OfferKey;
  using webview::OfferStep;
  // The step for keys the offer ignores: the key goes to the page, and the offer neither takes
  // focus nor leaves.
  const OfferStep page{.to_page = true, .enter_list = false, .withdraw = false};
  // Letters, Up and the like are the field's: the offer stays and takes nothing.
  EXPECT_EQ(webview::offer_step(OfferKey::Other, false), page);
  EXPECT_EQ(webview::offer_step(OfferKey::Up, false), page);
  // Down moves into the list and is not the page's.
  EXPECT_EQ(webview::offer_step(OfferKey::Down, false),
            (OfferStep{.to_page = false, .enter_list = true, .withdraw = false}));
  // Escape withdraws the offer only.
  EXPECT_EQ(webview::offer_step(OfferKey::Escape, false),
            (OfferStep{.to_page = false, .enter_list = false, .withdraw = true}));
  // Enter sends the form and Tab leaves the field: the page acts, the offer goes.
  for (auto key : {OfferKey::Enter, OfferKey::Tab}) {
    EXPECT_EQ(webview::offer_step(key, false),
              (OfferStep{.to_page = true, .enter_list = false, .withdraw = true}))
        << static_cast<int>(key);
  }
  // With Ctrl, Alt or Super every key is the page's or the window's.
  for (auto key : {OfferKey::Down, OfferKey::Up, OfferKey::Enter, OfferKey::Escape, OfferKey::Tab,
                   OfferKey::Other}) {
    // Any modifier passes every key through unchanged, including Down and Escape, which the offer
    // would otherwise take.
    EXPECT_EQ(webview::offer_step(key, true), page) << static_cast<int>(key);
  }
}

TEST(LoginOffer, AClickCountsOnlyOnceTheOfferHasBeenSeen) {
  using std::chrono::milliseconds;
  // A click counts only once the offer has been visible for at least 500 ms: 499 is rejected and
  // 500 is accepted. A negative elapsed time is rejected too.
  EXPECT_FALSE(webview::offer_takes_click(milliseconds(0)));
  EXPECT_FALSE(webview::offer_takes_click(milliseconds(120)));
  EXPECT_FALSE(webview::offer_takes_click(milliseconds(499)));
  EXPECT_TRUE(webview::offer_takes_click(milliseconds(500)));
  EXPECT_TRUE(webview::offer_takes_click(milliseconds(4000)));
  // A clock that went back is no reason to take a click.
  EXPECT_FALSE(webview::offer_takes_click(milliseconds(-3000)));
}

TEST(DesktopTexts, EveryLocaleHasEveryTextAndTheQuestionNamesTheSite) {
  using tray::DesktopText;
  using tray::Locale;
  for (auto locale : {Locale::Ru, Locale::Az, Locale::En}) {
    // Every index below kDesktopTextCount must have text in all three locales. The two checks that
    // follow require the {site} and {n} placeholders that callers fill in.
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
  // An index equal to the count, one past the last text, yields an empty string rather than
  // another text.
  EXPECT_TRUE(
      tray::desktop_text(Locale::En, static_cast<DesktopText>(tray::kDesktopTextCount)).empty());
}

TEST(DesktopTexts, StartAtLoginNamesWindowsOnlyInAWindowsSession) {
  using tray::DesktopSession;
  using tray::Locale;
  struct Case {
    Locale locale;
    const char* windows;
    const char* other;
  };
  const Case cases[] = {
      {Locale::Ru, "Запускать при входе в Windows", "Запускать при входе в систему"},
      {Locale::Az, "Windows-a girişdə başlat", "Sistemə girişdə başlat"},
      {Locale::En, "Start with Windows", "Start at login"},
  };
  // In each locale, only the Windows session's label names Windows.
  for (const auto& c : cases) {
    EXPECT_EQ(tray::autostart_text(c.locale, DesktopSession::Windows), c.windows);
    EXPECT_EQ(tray::autostart_text(c.locale, DesktopSession::Other), c.other);
  }
  // The build for Windows is the one that runs in a Windows session.
#ifdef _WIN32
  EXPECT_EQ(tray::kThisDesktop, DesktopSession::Windows);
#else
  // kThisDesktop is fixed when the build is compiled, not detected when the program runs.
  EXPECT_EQ(tray::kThisDesktop, DesktopSession::Other);
#endif
}

TEST(DesktopTexts, NamesOfTheClientsControlsInEachLanguage) {
  using tray::DesktopText;
  using tray::Locale;
  EXPECT_EQ(tray::desktop_text(Locale::En, DesktopText::BarClose), "Close");
  EXPECT_EQ(tray::desktop_text(Locale::Ru, DesktopText::BarClose), "Закрыть");
  EXPECT_EQ(tray::desktop_text(Locale::Az, DesktopText::BarClose), "Bağla");
  EXPECT_EQ(tray::desktop_text(Locale::En, DesktopText::FindPlaceholder), "Find in page");
  EXPECT_EQ(tray::desktop_text(Locale::Ru, DesktopText::FindPlaceholder), "Найти на странице");
  EXPECT_EQ(tray::desktop_text(Locale::Az, DesktopText::FindPlaceholder), "Səhifədə axtar");
  EXPECT_EQ(tray::desktop_text(Locale::En, DesktopText::SavedLogins), "Saved logins");
  // Each control's name is its own in every language: a screen reader tells them apart.
  for (auto locale : {Locale::Ru, Locale::Az, Locale::En}) {
    // Every ordered pair is compared, so each clash would be reported twice, once per order.
    const DesktopText names[] = {DesktopText::FindPlaceholder, DesktopText::FindPrevious,
                                 DesktopText::FindNext, DesktopText::FindClose,
                                 DesktopText::BarClose};
    for (auto a : names) {
      for (auto b : names) {
        if (a != b) {
          EXPECT_NE(tray::desktop_text(locale, a), tray::desktop_text(locale, b))
              << static_cast<int>(locale) << " " << static_cast<int>(a) << " "
              << static_cast<int>(b);
        }
      }
    }
  }
}

}  // namespace
}  // namespace velmora
