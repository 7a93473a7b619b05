#include "notify/badge.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "fake/fake_platform.hpp"
#include "notify/delivery.hpp"
#include "tray/strings.hpp"

namespace velmora::notify {
namespace {

using Rgba = std::array<int, 4>;
constexpr Rgba kClear{0, 0, 0, 0};
constexpr Rgba kFill{217, 45, 32, 255};
constexpr Rgba kWhite{255, 255, 255, 255};

Rgba pixel(const platform::Image& image, int x, int y) {
  const auto i = static_cast<std::size_t>((y * image.width + x) * 4);
  return {image.rgba[i], image.rgba[i + 1], image.rgba[i + 2], image.rgba[i + 3]};
}

// Strictly inside the rim, where only fill or glyph pixels can be.
bool inner(int x, int y) {
  const float dx = static_cast<float>(x) - 15.5f, dy = static_cast<float>(y) - 15.5f;
  return std::sqrt(dx * dx + dy * dy) <= 14.5f;
}

struct Box {
  int left = 99, top = 99, right = -1, bottom = -1;
  bool operator==(const Box&) const = default;
};

// Bounding box of the white pixels inside the rim, within the columns [from, to].
Box glyph_box(const platform::Image& image, int from = 0, int to = 31) {
  Box box;
  for (int y = 0; y < 32; ++y) {
    for (int x = from; x <= to; ++x) {
      if (!inner(x, y) || pixel(image, x, y) != kWhite) continue;
      box.left = std::min(box.left, x);
      box.right = std::max(box.right, x);
      box.top = std::min(box.top, y);
      box.bottom = std::max(box.bottom, y);
    }
  }
  return box;
}

TEST(BadgeLabel, NoneDigitOrNinePlus) {
  struct Case {
    std::uint32_t count;
    std::optional<std::string> label;
  };
  const Case cases[] = {
      {0, std::nullopt}, {1, "1"},     {5, "5"},
      {9, "9"},          {10, "9+"},   {11, "9+"},
      {99, "9+"},        {1234, "9+"}, {4294967295u, "9+"},
  };
  for (const auto& c : cases) EXPECT_EQ(badge_label(c.count), c.label) << c.count;
}

TEST(BadgeImage, DiscRimAndTransparentCorners) {
  const auto image = render_badge("");
  EXPECT_EQ(image.width, 32);
  EXPECT_EQ(image.height, 32);
  ASSERT_EQ(image.rgba.size(), 4096u);
  EXPECT_EQ(pixel(image, 0, 15), kClear);  // just beyond 15.5
  EXPECT_EQ(pixel(image, 1, 15), kWhite);  // rim
  EXPECT_EQ(pixel(image, 15, 15), kFill);
  EXPECT_EQ(pixel(image, 2, 15), kFill);
  EXPECT_EQ(pixel(image, 15, 0), kClear);
  EXPECT_EQ(pixel(image, 15, 1), kWhite);
  EXPECT_EQ(pixel(image, 0, 0), kClear);
  EXPECT_EQ(pixel(image, 31, 31), kClear);
  EXPECT_EQ(pixel(image, 30, 16), kWhite);
  EXPECT_EQ(pixel(image, 31, 16), kClear);
  // Without a label nothing white lies inside the rim, and the image is symmetric.
  EXPECT_EQ(glyph_box(image), Box{});
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      EXPECT_EQ(pixel(image, x, y), pixel(image, 31 - x, y)) << x << "," << y;
      EXPECT_EQ(pixel(image, x, y), pixel(image, y, x)) << x << "," << y;
    }
  }
}

TEST(BadgeImage, SingleDigitIsDrawnAtScaleFour) {
  // Every digit stays in columns 10-21, rows 6-25; 8 and 0 fill that box exactly.
  for (char digit = '1'; digit <= '9'; ++digit) {
    const auto image = render_badge(std::string(1, digit));
    const Box box = glyph_box(image);
    EXPECT_GE(box.left, 10) << digit;
    EXPECT_LE(box.right, 21) << digit;
    EXPECT_EQ(box.top, 6) << digit;
    EXPECT_EQ(box.bottom, 25) << digit;
  }
  EXPECT_EQ(glyph_box(render_badge("8")), (Box{10, 6, 21, 25}));
  EXPECT_EQ(glyph_box(render_badge("0")), (Box{10, 6, 21, 25}));

  const auto eight = render_badge("8");
  // Cells are 4 x 4: the holes of 8 at glyph rows 1 and 3, middle column.
  for (int y : {10, 13, 18, 21}) {
    for (int x : {14, 17}) EXPECT_EQ(pixel(eight, x, y), kFill) << x << "," << y;
  }
  for (int y : {6, 9, 14, 17, 22, 25}) {
    for (int x : {14, 17}) EXPECT_EQ(pixel(eight, x, y), kWhite) << x << "," << y;
  }
  // 1: the top-left cell is empty, the middle column is lit through rows 6-25.
  const auto one = render_badge("1");
  EXPECT_EQ(pixel(one, 10, 6), kFill);
  EXPECT_EQ(pixel(one, 13, 9), kFill);
  EXPECT_EQ(pixel(one, 10, 10), kWhite);
  for (int y = 6; y <= 25; ++y) EXPECT_EQ(pixel(one, 15, y), kWhite) << y;
  // 7: the centre pixel stays fill colour when no glyph covers it.
  EXPECT_EQ(pixel(render_badge("7"), 15, 15), kFill);
}

// The glyph font, "#" a lit cell, rows top to bottom (written out here, not
// taken from the product).
const std::map<char, std::array<const char*, 5>> kGlyphs = {
    {'+', {"...", ".#.", "###", ".#.", "..."}}, {'0', {"###", "#.#", "#.#", "#.#", "###"}},
    {'1', {".#.", "##.", ".#.", ".#.", "###"}}, {'2', {"###", "..#", "###", "#..", "###"}},
    {'3', {"###", "..#", "###", "..#", "###"}}, {'4', {"#.#", "#.#", "###", "..#", "..#"}},
    {'5', {"###", "#..", "###", "..#", "###"}}, {'6', {"###", "#..", "###", "#.#", "###"}},
    {'7', {"###", "..#", "..#", ".#.", ".#."}}, {'8', {"###", "#.#", "###", "#.#", "###"}},
    {'9', {"###", "#.#", "###", "..#", "###"}},
};

TEST(BadgeImage, EveryCellOfEveryGlyphMatchesTheFont) {
  std::vector<std::string> labels;
  for (char digit = '0'; digit <= '9'; ++digit) labels.emplace_back(1, digit);
  labels.emplace_back("9+");
  for (const std::string& label : labels) {
    const auto image = render_badge(label);
    const int n = static_cast<int>(label.size());
    const int s = n == 1 ? 4 : 3;
    const int x0 = (32 - s * (4 * n - 1)) / 2, y0 = (32 - 5 * s) / 2;
    for (int i = 0; i < n; ++i) {
      const auto& rows = kGlyphs.at(label[static_cast<std::size_t>(i)]);
      for (int k = 0; k < 5; ++k) {
        for (int j = 0; j < 3; ++j) {
          const Rgba expected = rows[static_cast<std::size_t>(k)][j] == '#' ? kWhite : kFill;
          // Every pixel of the s x s cell.
          for (int dy = 0; dy < s; ++dy) {
            for (int dx = 0; dx < s; ++dx) {
              const int x = x0 + 4 * s * i + s * j + dx, y = y0 + s * k + dy;
              ASSERT_EQ(pixel(image, x, y), expected)
                  << "label " << label << ", character " << i << ", row " << k << ", column " << j
                  << " (pixel " << x << "," << y << ")";
            }
          }
        }
      }
    }
  }
}

TEST(BadgeImage, NinePlusIsDrawnAtScaleThree) {
  const auto image = render_badge("9+");
  EXPECT_EQ(glyph_box(image, 0, 15), (Box{5, 8, 13, 22}));
  EXPECT_EQ(glyph_box(image, 14, 16), Box{});
  EXPECT_EQ(glyph_box(image, 17, 31), (Box{17, 11, 25, 19}));
  // "+" lies in columns 17-25 of a 15-row tall cell grid starting at row 8.
  for (int x = 17; x <= 25; ++x) EXPECT_EQ(pixel(image, x, 14), kWhite) << x;
  for (int y = 11; y <= 19; ++y) EXPECT_EQ(pixel(image, 21, y), kWhite) << y;
  EXPECT_EQ(pixel(image, 17, 8), kFill);
  EXPECT_EQ(pixel(image, 25, 22), kFill);
  // "9": its hole at glyph row 1, middle column; the lower-left cell is empty.
  EXPECT_EQ(pixel(image, 9, 12), kFill);
  EXPECT_EQ(pixel(image, 5, 17), kFill);
  EXPECT_EQ(pixel(image, 5, 14), kWhite);
  EXPECT_EQ(pixel(image, 13, 22), kWhite);
}

TEST(BadgeImage, OddLabelsDoNotBreakTheImage) {
  for (std::string label : {"123", "12345678901234567890", "x", "ä", "9+9+9+9+"}) {
    const auto image = render_badge(label);
    EXPECT_EQ(image.rgba.size(), 4096u) << label;
    EXPECT_EQ(pixel(image, 0, 0), kClear) << label;
  }
  // Characters without a glyph leave only the disc.
  EXPECT_EQ(render_badge("x").rgba, render_badge("").rgba);
}

TEST(BadgeTooltip, PerLocale) {
  fake::FakePlatform fake;
  struct Case {
    tray::Locale locale;
    std::uint32_t count;
    std::string text;
  };
  const Case cases[] = {
      {tray::Locale::Ru, 0, "Velmora"},
      {tray::Locale::Az, 0, "Velmora"},
      {tray::Locale::En, 0, "Velmora"},
      {tray::Locale::En, 3, "Velmora — unread: 3"},
      {tray::Locale::Ru, 1234, "Velmora — непрочитанных: 1234"},
      {tray::Locale::Az, 4294967295u, "Velmora — oxunmamış: 4294967295"},
  };
  for (const auto& c : cases) {
    tray::store_locale(c.locale);
    EXPECT_EQ(tray_tooltip(c.count), c.text);
  }
}

TEST(RefreshBadge, AppliesTheCountToOverlayAndTooltip) {
  fake::FakePlatform fake;
  fake.open_window("https://velmora.com/feed");
  ASSERT_TRUE(fake.tray.create(platform::TraySpec{}).ok());

  unread_count = 1234;
  refresh_badge();
  ASSERT_TRUE(fake.shell.overlay.has_value());
  EXPECT_EQ(fake.shell.overlay->rgba, render_badge("9+").rgba);
  EXPECT_EQ(fake.shell.overlay_count, 1234u);
  EXPECT_EQ(fake.tray.tooltip, "Velmora — непрочитанных: 1234");

  unread_count = 4;
  refresh_badge();
  ASSERT_TRUE(fake.shell.overlay.has_value());
  EXPECT_EQ(fake.shell.overlay->rgba, render_badge("4").rgba);

  // A language change shows in the tooltip with the same count.
  tray::store_locale(tray::Locale::En);
  refresh_badge();
  EXPECT_EQ(fake.tray.tooltip, "Velmora — unread: 4");

  unread_count = 0;
  refresh_badge();
  EXPECT_FALSE(fake.shell.overlay.has_value());
  EXPECT_EQ(fake.shell.overlay_count, 0u);
  EXPECT_EQ(fake.tray.tooltip, "Velmora");
  EXPECT_EQ(fake.shell.overlay_sets, 4);
}

TEST(RefreshBadge, MissingWindowOrTraySkipsThatStep) {
  fake::FakePlatform fake;
  ASSERT_TRUE(fake.tray.create(platform::TraySpec{}).ok());
  set_unread(7);  // no window yet
  EXPECT_EQ(fake.shell.overlay_sets, 0);
  EXPECT_EQ(fake.tray.tooltip, "Velmora — непрочитанных: 7");

  fake.tray.spec.reset();  // the tray icon is gone
  fake.tray.tooltip.clear();
  fake.open_window("https://velmora.com/feed");
  unread_count = 2;
  refresh_badge();
  EXPECT_EQ(fake.shell.overlay_sets, 1);
  EXPECT_EQ(fake.shell.overlay_count, 2u);
  EXPECT_EQ(fake.tray.tooltip, "");

  platform::services() = platform::Services{};
  refresh_badge();  // no seams at all
  EXPECT_EQ(fake.shell.overlay_sets, 1);
}

}  // namespace
}  // namespace velmora::notify
