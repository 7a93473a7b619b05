#include "notify/badge.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <string_view>
#include <vector>

#include "tray/strings.hpp"
#include "velmora/config.hpp"

namespace velmora::notify {
namespace {

constexpr int kSize = 32;

struct Colour {
  std::uint8_t r, g, b, a;
};
constexpr Colour kFill{0xD9, 0x2D, 0x20, 0xFF};
constexpr Colour kWhite{0xFF, 0xFF, 0xFF, 0xFF};

// 3 x 5 cells, rows top to bottom, '#' lit.
struct Glyph {
  char ch;
  std::array<std::string_view, 5> rows;
};
constexpr std::array<Glyph, 11> kGlyphs = {{
    {'+', {"...", ".#.", "###", ".#.", "..."}},
    {'0', {"###", "#.#", "#.#", "#.#", "###"}},
    {'1', {".#.", "##.", ".#.", ".#.", "###"}},
    {'2', {"###", "..#", "###", "#..", "###"}},
    {'3', {"###", "..#", "###", "..#", "###"}},
    {'4', {"#.#", "#.#", "###", "..#", "..#"}},
    {'5', {"###", "#..", "###", "..#", "###"}},
    {'6', {"###", "#..", "###", "#.#", "###"}},
    {'7', {"###", "..#", "..#", ".#.", ".#."}},
    {'8', {"###", "#.#", "###", "#.#", "###"}},
    {'9', {"###", "#.#", "###", "..#", "###"}},
}};

const Glyph* find_glyph(std::string_view ch) {
  if (ch.size() != 1) return nullptr;
  for (const auto& g : kGlyphs) {
    if (g.ch == ch[0]) return &g;
  }
  return nullptr;
}

void put(platform::Image& image, int x, int y, Colour c) {
  // Clipped: a label wider than the image loses its outer columns, nothing more.
  if (x < 0 || y < 0 || x >= kSize || y >= kSize) return;
  auto* p = &image.rgba[static_cast<std::size_t>((y * kSize + x) * 4)];
  p[0] = c.r;
  p[1] = c.g;
  p[2] = c.b;
  p[3] = c.a;
}

// The label split into UTF-8 characters.
std::vector<std::string_view> characters(std::string_view label) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < label.size()) {
    std::size_t j = i + 1;
    while (j < label.size() && (static_cast<unsigned char>(label[j]) & 0xC0) == 0x80) ++j;
    out.push_back(label.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

std::optional<std::string> badge_label(std::uint32_t count) {
  if (count == 0) return std::nullopt;
  if (count >= 10) return "9+";
  return std::string(1, static_cast<char>('0' + count));
}

platform::Image render_badge(const std::string& label) {
  platform::Image image;
  image.width = kSize;
  image.height = kSize;
  image.rgba.assign(kSize * kSize * 4, 0);

  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      const float dx = static_cast<float>(x) - 15.5f;
      const float dy = static_cast<float>(y) - 15.5f;
      const float d = std::sqrt(dx * dx + dy * dy);
      if (d <= 15.5f) put(image, x, y, d > 14.5f ? kWhite : kFill);
    }
  }

  const auto chars = characters(label);
  const int n = static_cast<int>(chars.size());
  if (n == 0) return image;
  const int s = n == 1 ? 4 : 3;
  const int x0 = (kSize - s * (4 * n - 1)) / 2;
  const int y0 = (kSize - 5 * s) / 2;
  for (int i = 0; i < n; ++i) {
    const Glyph* glyph = find_glyph(chars[static_cast<std::size_t>(i)]);
    if (!glyph) continue;
    for (int k = 0; k < 5; ++k) {
      for (int j = 0; j < 3; ++j) {
        if (glyph->rows[static_cast<std::size_t>(k)][static_cast<std::size_t>(j)] != '#') continue;
        const int left = x0 + 4 * s * i + s * j;
        const int top = y0 + s * k;
        for (int py = top; py < top + s; ++py) {
          for (int px = left; px < left + s; ++px) put(image, px, py, kWhite);
        }
      }
    }
  }
  return image;
}

std::string tray_tooltip(std::uint32_t count) {
  if (count == 0) return std::string(config::kProductName);
  return fmt::format("{} — {}: {}", config::kProductName, tray::ui_text(tray::UiText::UnreadWord),
                     count);
}

void refresh_badge() {
  const std::uint32_t count = unread_count.load();
  auto& services = platform::services();
  if (services.shell && services.shell->has_main_window()) {
    std::optional<platform::Image> image;
    if (auto label = badge_label(count)) image = render_badge(*label);
    (void)services.shell->set_overlay(image, count);
  }
  if (services.tray && services.tray->exists()) {
    (void)services.tray->set_tooltip(tray_tooltip(count));
  }
}

}  // namespace velmora::notify
