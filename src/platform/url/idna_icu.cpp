// UTS #46 ToASCII over ICU's uidna API.
#include <unicode/uidna.h>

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

class IcuIdna final : public IdnaProvider {
 public:
  IcuIdna() : lenient_(open_uidna(false)), strict_(open_uidna(true)) {}

  std::optional<std::string> to_ascii(std::string_view domain, bool be_strict) const override {
    const UIDNA* idna = be_strict ? strict_.get() : lenient_.get();
    if (idna == nullptr || domain.size() > kMaxInput) return std::nullopt;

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
  // uidna works on int32_t lengths; longer names are refused outright.
  static constexpr std::size_t kMaxInput = 1u << 28;
  UidnaPtr lenient_;
  UidnaPtr strict_;
};

}  // namespace

std::unique_ptr<IdnaProvider> make_platform_idna() { return std::make_unique<IcuIdna>(); }

}  // namespace velmora::url
