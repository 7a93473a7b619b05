// Launch arguments, the built-in portal origin and the address tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url/url.hpp"

namespace velmora::app {

struct LaunchOptions {
  bool hidden = false;
  std::optional<std::string> open_target;
  bool copy_link = false;
  // "--quit": asks a running client to quit (the uninstallers use it); never
  // starts a client of its own.
  bool quit = false;
};

inline constexpr std::string_view kStartPath = "/dashboard";

LaunchOptions read_launch_options(const std::vector<std::string>& args);
std::optional<url::Url> resolve_target(const std::optional<std::string>& target);
url::Url start_address(const std::optional<std::string>& target);
// PORTAL parsed as a URL (origin with path "/").
const url::Url& portal_origin();

// Parses an address text by the URL Standard; nothing when it does not parse.
std::optional<url::Url> parse_address(std::string_view text);

// Address tests; an absent address fails every test.
bool is_portal_address(const std::optional<url::Url>& address);
bool is_internal_address(const std::optional<url::Url>& address);
// A portal address without an explicit port.
bool is_portal_page(const std::optional<url::Url>& address);
// A portal page whose path is exactly "/meet" or begins with "/meet/".
bool is_meeting_page(const std::optional<url::Url>& address);
// Path is exactly "/meet" or begins with "/meet/".
bool is_meeting_path(std::string_view path);

}  // namespace velmora::app
