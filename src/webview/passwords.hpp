// Where the webview offers to save and fills in sign-in passwords: https pages
// of the portal hosts and of the sign-in hosts, on their default port.
#pragma once

#include <chrono>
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

// The saved logins offered at a focused sign-in field. The offer never takes
// the keyboard: typing stays in the field, Down moves into the list of logins,
// Escape withdraws it. A key the offer does not take reaches the page.
enum class OfferKey : unsigned char { Down, Up, Enter, Escape, Tab, Other };
struct OfferStep {
  bool to_page = true;      // the page gets the key
  bool enter_list = false;  // the list takes the keyboard, its first login chosen
  bool withdraw = false;    // the offer goes away
  bool operator==(const OfferStep&) const = default;
};
// What a key pressed in the page does while logins are offered; `modified`:
// with Ctrl, Alt or Super held (the page's and the window's keys).
OfferStep offer_step(OfferKey key, bool modified);

// A click on a login of the offer counts only once the offer has been on
// screen this long: a page cannot place it under a click already on its way.
inline constexpr std::chrono::milliseconds kOfferSettleTime{500};
bool offer_takes_click(std::chrono::milliseconds shown_for);

}  // namespace velmora::webview
