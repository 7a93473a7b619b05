#include "app/launch.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "app/single_instance.hpp"
#include "velmora/config.hpp"

namespace velmora::app {
namespace {

[[noreturn]] void fatal_portal() {
  std::fprintf(stderr, "PORTAL\n");
  std::abort();
}

bool host_in(std::string_view host, const auto& hosts) {
  return std::find(hosts.begin(), hosts.end(), host) != hosts.end();
}

}  // namespace

LaunchOptions read_launch_options(const std::vector<std::string>& args) {
  LaunchOptions options;
  for (const auto& arg : args) {
    if (arg == "--hidden") options.hidden = true;
    if (arg == "--copy-link") options.copy_link = true;
    if (!options.open_target && arg.starts_with("--open=")) options.open_target = arg.substr(7);
  }
  options.quit = asks_to_quit(args);
  return options;
}

const url::Url& portal_origin() {
  static const url::Url origin = [] {
    auto parsed = url::Url::parse(config::kPortal);
    if (!parsed) fatal_portal();
    return *parsed;
  }();
  return origin;
}

std::optional<url::Url> parse_address(std::string_view text) { return url::Url::parse(text); }

std::optional<url::Url> resolve_target(const std::optional<std::string>& target) {
  if (!target || target->empty()) return std::nullopt;
  auto resolved = url::Url::parse(*target, &portal_origin());
  if (!resolved || !is_portal_address(resolved) || resolved->has_explicit_port()) {
    return std::nullopt;
  }
  return resolved;
}

url::Url start_address(const std::optional<std::string>& target) {
  if (auto resolved = resolve_target(target)) return *resolved;
  auto start = url::Url::parse(kStartPath, &portal_origin());
  if (!start) fatal_portal();
  return *start;
}

bool is_portal_address(const std::optional<url::Url>& address) {
  return address && address->scheme() == "https" && host_in(address->host(), config::kPortalHosts);
}

bool is_internal_address(const std::optional<url::Url>& address) {
  if (is_portal_address(address)) return true;
  return address && address->scheme() == "https" && host_in(address->host(), config::kSignInHosts);
}

bool is_portal_page(const std::optional<url::Url>& address) {
  return is_portal_address(address) && !address->has_explicit_port();
}

bool is_meeting_path(std::string_view path) {
  return path == "/meet" || path.starts_with("/meet/");
}

bool is_meeting_page(const std::optional<url::Url>& address) {
  return is_portal_page(address) && is_meeting_path(address->path());
}

}  // namespace velmora::app
