// Host parsing and serialisation of the URL parser. Internal to src/platform/url/.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::url::detail {

// The host parser: `input` is valid UTF-8, `is_opaque` is true for URLs of a
// non-special scheme. Returns the serialised host (domain, dotted IPv4,
// bracketed compressed IPv6 or opaque host), or empty on failure.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque);

}  // namespace velmora::url::detail
