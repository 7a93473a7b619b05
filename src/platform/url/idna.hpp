// The IDNA seam of the URL parser: UTS #46 ToASCII as provided by the
// platform. Linux links the ICU implementation (idna_icu.cpp); another build
// leaves that file out and defines make_platform_idna() over its own library.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::url {

class IdnaProvider {
 public:
  virtual ~IdnaProvider() = default;

  // UTS #46 ToASCII of a UTF-8 domain with CheckBidi, CheckJoiners and
  // non-transitional processing. CheckHyphens, UseSTD3ASCIIRules and
  // VerifyDnsLength are set exactly when `be_strict` is. Failure is empty.
  // Must be safe to call from several threads at once.
  virtual std::optional<std::string> to_ascii(std::string_view domain, bool be_strict) const = 0;
};

// The platform's provider; defined by exactly one provider source file.
std::unique_ptr<IdnaProvider> make_platform_idna();

// The provider the URL parser uses: the platform's.
const IdnaProvider& idna();

// domain_to_ascii (url.hpp) over a given provider.
std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict,
                                           const IdnaProvider& provider);

}  // namespace velmora::url
