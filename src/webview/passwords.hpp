// Where the webview offers to save and fills in sign-in passwords: https pages
// of the portal hosts and of the sign-in hosts, on their default port.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::webview {

// "https://host" for each portal host, then each sign-in host.
std::vector<std::string> password_origins();
// True for an origin (scheme://host[:port], as a page's location.origin
// serialises it) that is one of password_origins().
bool is_password_origin(std::string_view origin);
// The origin's host, for the question shown to the user ("" if not a password origin).
std::string_view password_site(std::string_view origin);

}  // namespace velmora::webview
