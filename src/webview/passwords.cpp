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

}  // namespace velmora::webview
