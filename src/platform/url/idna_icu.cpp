// UTS #46 ToASCII over ICU's uidna API.
#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/url/idna.hpp"

namespace velmora::url {
namespace {

struct UidnaCloser {
  void operator()(UIDNA* p) const { uidna_close(p); }
};
using UidnaPtr = std::unique_ptr<UIDNA, UidnaCloser>;

UidnaPtr open_uidna(bool be_strict) {
  // CheckBidi, CheckJoiners, non-transitional; STD3 rules only when strict.
  std::uint32_t options = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                          UIDNA_NONTRANSITIONAL_TO_UNICODE;
  if (be_strict) options |= UIDNA_USE_STD3_RULES;
  UErrorCode status = U_ZERO_ERROR;
  UidnaPtr idna(uidna_openUTS46(options, &status));
  if (U_FAILURE(status)) return nullptr;
  return idna;
}

// UTS #46 revision 31 (Unicode 15.1) changed the status of some code points
// that earlier mapping tables kept disallowed for IDNA2003 compatibility.
// ICU carries that table from ICU 74 on; for older ICU the changes are
// applied here, before ICU maps the rest. With newer ICU this step is a no-op
// in effect, since ICU maps these code points the same way.
struct Remap {
  char32_t first, last;  // inclusive range
  char32_t to;           // first target, offset like the range; 0: ignored
};
constexpr Remap kRevision31[] = {
    {0x04C0, 0x04C0, 0x04CF},  // CYRILLIC LETTER PALOCHKA
    {0x10A0, 0x10C5, 0x2D00},  // GEORGIAN CAPITAL LETTER AN..HOE
    {0x115F, 0x1160, 0},       // HANGUL CHOSEONG/JUNGSEONG FILLER
    {0x17B4, 0x17B5, 0},       // KHMER VOWEL INHERENT AQ/AA
    {0x180E, 0x180E, 0},       // MONGOLIAN VOWEL SEPARATOR
    {0x1E9E, 0x1E9E, 0x00DF},  // LATIN CAPITAL LETTER SHARP S
    {0x206A, 0x206F, 0},       // INHIBIT SYMMETRIC SWAPPING..NOMINAL DIGIT SHAPES
    {0x2132, 0x2132, 0x214E},  // TURNED CAPITAL F
    {0x2183, 0x2183, 0x2184},  // ROMAN NUMERAL REVERSED ONE HUNDRED
    {0x3164, 0x3164, 0},       // HANGUL FILLER
    {0xFFA0, 0xFFA0, 0},       // HALFWIDTH HANGUL FILLER
    {0x1D173, 0x1D17A, 0},     // MUSICAL SYMBOL BEGIN BEAM..END PHRASE
    // CJK COMPATIBILITY IDEOGRAPHs whose decomposition was corrected.
    {0x2F868, 0x2F868, 0x36FC},
    {0x2F874, 0x2F874, 0x5F53},
    {0x2F91F, 0x2F91F, 0x243AB},
    {0x2F95F, 0x2F95F, 0x7AEE},
    {0x2F9BF, 0x2F9BF, 0x45D7},
};

// Applies kRevision31 to UTF-8 text; returns false when nothing changed.
bool apply_revision31(std::string_view in, std::string& out) {
  bool changed = false;
  out.clear();
  const auto* s = reinterpret_cast<const std::uint8_t*>(in.data());
  const auto length = static_cast<int32_t>(in.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    const Remap* remap = nullptr;
    if (c >= 0x04C0) {
      for (const Remap& r : kRevision31) {
        if (static_cast<char32_t>(c) >= r.first && static_cast<char32_t>(c) <= r.last) remap = &r;
      }
    }
    if (remap == nullptr) {
      out.append(in.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
      continue;
    }
    changed = true;
    if (remap->to == 0) continue;
    const auto target = static_cast<UChar32>(remap->to + (static_cast<char32_t>(c) - remap->first));
    std::uint8_t buffer[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buffer, n, target);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
  }
  return changed;
}

class IcuIdna final : public IdnaProvider {
 public:
  IcuIdna() : lenient_(open_uidna(false)), strict_(open_uidna(true)) {}

  std::optional<std::string> to_ascii(std::string_view domain, bool be_strict) const override {
    const UIDNA* idna = be_strict ? strict_.get() : lenient_.get();
    if (idna == nullptr || domain.size() > kMaxInput) return std::nullopt;
    std::string remapped;
    if (apply_revision31(domain, remapped)) domain = remapped;

    std::string out(domain.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length), '\0');
      status = U_ZERO_ERROR;
      info = UIDNA_INFO_INITIALIZER;
      length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                      out.data(), static_cast<int32_t>(out.size()), &info, &status);
    }
    if (U_FAILURE(status)) return std::nullopt;

    // ICU always reports hyphen placement and DNS length problems; they only
    // count when the matching UTS #46 flag (CheckHyphens, VerifyDnsLength) is set.
    std::uint32_t errors = info.errors;
    if (!be_strict) {
      errors &= ~static_cast<std::uint32_t>(
          UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
          UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG);
    }
    if (errors != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }

 private:
  // ICU rewrites the whole name for every label it converts, so its cost
  // grows with labels times length. Longer names are refused: no DNS name
  // comes near this (253 bytes in ASCII form).
  static constexpr std::size_t kMaxInput = 16 * 1024;
  UidnaPtr lenient_;
  UidnaPtr strict_;
};

}  // namespace

std::unique_ptr<IdnaProvider> make_platform_idna() { return std::make_unique<IcuIdna>(); }

}  // namespace velmora::url
