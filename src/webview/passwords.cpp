#include "webview/passwords.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "velmora/config.hpp"

namespace velmora::webview {
namespace {

constexpr std::string_view kScheme = "https://";

}  // namespace

std::vector<std::string> password_origins() {
  std::vector<std::string> origins;
  origins.reserve(config::kPortalHosts.size() + config::kSignInHosts.size());
  for (auto host : config::kPortalHosts) origins.push_back(fmt::format("{}{}", kScheme, host));
  for (auto host : config::kSignInHosts) origins.push_back(fmt::format("{}{}", kScheme, host));
  return origins;
}

bool is_password_origin(std::string_view origin) {
  static const std::vector<std::string> origins = password_origins();
  return std::find(origins.begin(), origins.end(), origin) != origins.end();
}

std::string_view password_site(std::string_view origin) {
  if (!is_password_origin(origin)) return {};
  return origin.substr(kScheme.size());
}

OfferStep offer_step(OfferKey key, bool modified) {
  if (modified) return {};
  switch (key) {
    case OfferKey::Down:
      return {.to_page = false, .enter_list = true, .withdraw = false};
    case OfferKey::Escape:
      return {.to_page = false, .enter_list = false, .withdraw = true};
    case OfferKey::Enter:  // the form is sent without a login from the offer
    case OfferKey::Tab:    // the focus leaves the field
      return {.to_page = true, .enter_list = false, .withdraw = true};
    case OfferKey::Up:
    case OfferKey::Other:
      break;
  }
  return {};
}

bool offer_takes_click(std::chrono::milliseconds shown_for) {
  return shown_for >= kOfferSettleTime;
}

}  // namespace velmora::webview
