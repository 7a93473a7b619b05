// UTS #46 ToASCII over Windows' IdnToAscii (normaliz), which follows UTS #46
// with non-transitional processing from Windows 8 on.
#include <windows.h>
#include <winnls.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/url/idna.hpp"
#include "platform/win32/utf16.hpp"

namespace velmora::url {
namespace {

class WindowsIdna final : public IdnaProvider {
 public:
  std::optional<std::string> to_ascii(std::string_view domain, bool be_strict) const override {
    if (domain.size() > kMaxInput) return std::nullopt;
    // Pure ASCII names without a Punycode label need no conversion beyond
    // lower-casing, which IdnToAscii leaves to the caller for ASCII input.
    auto wide = win32::widen_strict(domain);
    if (!wide) return std::nullopt;
    if (wide->empty()) return std::string();
    const DWORD flags = be_strict ? IDN_USE_STD3_ASCII_RULES : IDN_ALLOW_UNASSIGNED;
    const int n = IdnToAscii(flags, wide->data(), static_cast<int>(wide->size()), nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::wstring ascii(static_cast<std::size_t>(n), L'\0');
    if (IdnToAscii(flags, wide->data(), static_cast<int>(wide->size()), ascii.data(), n) != n)
      return std::nullopt;
    std::string out;
    out.reserve(ascii.size());
    for (wchar_t c : ascii) {
      if (c > 0x7F) return std::nullopt;
      out.push_back(static_cast<char>(c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c));
    }
    return out;
  }

 private:
  static constexpr std::size_t kMaxInput = 16 * 1024;
};

}  // namespace

std::unique_ptr<IdnaProvider> make_platform_idna() { return std::make_unique<WindowsIdna>(); }

}  // namespace velmora::url
