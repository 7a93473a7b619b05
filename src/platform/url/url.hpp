// WHATWG URL Standard: the basic URL parser and serializer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::url {

class Url {
 public:
  // The basic URL parser, with an optional base URL. Any byte string is
  // accepted as input; failure is an empty optional.
  static std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

  // Full serialisation.
  const std::string& href() const { return href_; }
  // Scheme without the trailing ":".
  std::string_view scheme() const;
  std::string_view username() const;
  std::string_view password() const;
  // Serialised host ("" when the URL has no host); IPv6 in brackets.
  std::string_view host() const;
  bool has_host() const { return has_host_; }
  // Port, absent when none was given or it was the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  bool has_explicit_port() const { return port_.has_value(); }
  // Serialised path (for an opaque path, the path text itself).
  std::string_view path() const;
  bool has_opaque_path() const { return opaque_path_; }
  // Query without "?", fragment without "#"; absent when the URL has none.
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;
  // Everything from the path onwards exactly as serialised: path, "?query", "#fragment".
  std::string_view path_query_fragment() const;
  // ASCII serialisation of the origin ("null" for opaque origins).
  std::string origin() const;
  // The same URL with its fragment removed.
  Url without_fragment() const;

  bool operator==(const Url& other) const { return href_ == other.href_; }

 private:
  friend class Parser;
  // Offsets into href_: each component is a span of the serialisation.
  std::string href_;
  std::uint32_t scheme_end_ = 0;  // index of ':'
  std::uint32_t username_begin_ = 0, username_end_ = 0;
  std::uint32_t password_begin_ = 0, password_end_ = 0;
  std::uint32_t host_begin_ = 0, host_end_ = 0;
  std::uint32_t path_begin_ = 0, path_end_ = 0;
  std::uint32_t query_begin_ = 0, query_end_ = 0;  // excluding '?'
  std::uint32_t fragment_begin_ = 0;               // excluding '#'
  bool has_host_ = false;
  bool has_query_ = false;
  bool has_fragment_ = false;
  bool opaque_path_ = false;
  std::optional<std::uint16_t> port_;
};

// Domain to ASCII (UTS #46 with the URL Standard's flags). Failure is empty.
// Implemented over a platform IDNA provider (ICU on Linux).
std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict = false);

}  // namespace velmora::url
