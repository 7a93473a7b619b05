// Placeholder definitions; the real implementation replaces this file.
#include "platform/url/url.hpp"

namespace velmora::url {
std::optional<Url> Url::parse(std::string_view, const Url*) { return std::nullopt; }
std::string_view Url::scheme() const { return {}; }
std::string_view Url::username() const { return {}; }
std::string_view Url::password() const { return {}; }
std::string_view Url::host() const { return {}; }
std::string_view Url::path() const { return {}; }
std::optional<std::string_view> Url::query() const { return std::nullopt; }
std::optional<std::string_view> Url::fragment() const { return std::nullopt; }
std::string_view Url::path_query_fragment() const { return {}; }
std::string Url::origin() const { return "null"; }
Url Url::without_fragment() const { return *this; }
std::optional<std::string> domain_to_ascii(std::string_view, bool) { return std::nullopt; }
}  // namespace velmora::url
