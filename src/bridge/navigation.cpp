// Link and navigation policy of the main webview.
//
// Top-level navigations stay in the window only for the portal and sign-in
// hosts, about: pages, and one data: document per arming of the offline
// screen's permit; everything else goes to the desktop's default handler
// (http, https, mailto and tel only) and the navigation is refused. The
// window never opens a second window: new-window requests are routed to the
// page's router, the main webview, or the desktop.
//
// A new-window request from a frame counts only while the frame handles the
// user's input: an embedded document of another site cannot open addresses
// at the desktop or drive the page's router by itself. No route replaces a
// meeting that reports itself busy.
//
// An address that the URL parser does not accept is never allowed and never
// handed to the desktop; it is logged as a refused scheme, with the scheme
// read as far as the text allows (empty when it has none).
#include "bridge/navigation.hpp"

#include <fmt/format.h>

#include <array>

#include "app/launch.hpp"
#include "bridge/page.hpp"
#include "bridge/refusals.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/seams.hpp"
#include "platform/url/encoding.hpp"
#include "webview/offline.hpp"

namespace velmora::bridge {
namespace {

constexpr std::array<std::string_view, 4> kExternalSchemes = {"http", "https", "mailto", "tel"};

bool handed_to_system(std::string_view scheme) {
  for (auto s : kExternalSchemes)
    if (s == scheme) return true;
  return false;
}

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The scheme of an address that did not parse, read the way the URL parser
// starts: leading C0 controls and spaces skipped, then an ASCII letter and
// letters, digits, "+", "-" or "." up to ":"; lower-cased. Empty when the
// text does not start with a scheme.
std::string scheme_text(std::string_view address) {
  std::size_t i = 0;
  while (i < address.size() && static_cast<unsigned char>(address[i]) <= 0x20) ++i;
  std::string scheme;
  if (i >= address.size() || !ascii_alpha(address[i])) return {};
  for (; i < address.size(); ++i) {
    char c = address[i];
    if (c == ':') return scheme;
    if (c == '\t' || c == '\n' || c == '\r') continue;  // removed by the parser
    if (!ascii_alpha(c) && !ascii_digit(c) && c != '+' && c != '-' && c != '.') return {};
    scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return {};
}

bool excluded_path(std::string_view path) {
  if (path.size() >= 5 && (path.starts_with("/api/") || path.starts_with("/app/"))) return true;
  if (path.size() >= 7 && path.starts_with("/_next/")) return true;
  return false;
}

bool last_segment_has_dot(std::string_view path) {
  auto slash = path.rfind('/');
  auto last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last.find('.') != std::string_view::npos;
}

}  // namespace

NewWindowRoute new_window_route(const url::Url& address) {
  std::optional<url::Url> a(address);
  if (app::is_portal_page(a) && !excluded_path(address.path()) &&
      !last_segment_has_dot(address.path())) {
    return NewWindowRoute::InPage;
  }
  if (app::is_internal_address(a)) return NewWindowRoute::MainWindow;
  return NewWindowRoute::System;
}

bool navigation_decision(const std::string& address, platform::NavigationSource source) {
  auto parsed = app::parse_address(address);
  if (app::is_internal_address(parsed)) return true;
  if (parsed && parsed->scheme() == "about") return true;
  // The permit is the client's: a page's own data: document neither uses it
  // up nor gets in with it.
  if (parsed && parsed->scheme() == "data" && source == platform::NavigationSource::Client) {
    auto now = unix_millis();
    auto permit = webview::data_url_permit.exchange(0);
    if (permit != 0 && permit >= now) return true;
  }
  open_external(address);
  return false;
}

bool new_window_admitted(const platform::NewWindowRequest& request) {
  return request.top_page || request.user_gesture;
}

void handle_new_window(const platform::NewWindowRequest& request) {
  const std::string& address = request.address;
  if (!new_window_admitted(request)) {
    const std::string line =
        refusal_log().admit("window", address,
                            fmt::format("окно из фрейма без действия пользователя не открыто: {}",
                                        valid_utf8(address)));
    if (!line.empty()) log::warn(log::kTarget, line);
    return;
  }
  auto parsed = app::parse_address(address);
  if (!parsed) {
    open_external(address);
    return;
  }
  switch (new_window_route(*parsed)) {
    case NewWindowRoute::InPage:
      open_in_page(parsed, std::nullopt, *parsed);
      break;
    case NewWindowRoute::MainWindow:
      navigate_main(*parsed);
      break;
    case NewWindowRoute::System:
      open_external(address);
      break;
  }
}

void open_external(const std::string& address) {
  auto parsed = app::parse_address(address);
  std::string scheme = parsed ? std::string(parsed->scheme()) : scheme_text(address);
  if (!parsed || !handed_to_system(scheme)) {
    log::warn(log::kTarget, fmt::format("не открыта ссылка со схемой «{}»", valid_utf8(scheme)));
    return;
  }
  const std::string text = without_attachments(*parsed);
  auto* opener = platform::services().opener;
  Status opened = opener ? opener->open(text) : Status(fail("no opener is available"));
  if (!opened) {
    log::warn(log::kTarget, fmt::format("не открылась ссылка {}: {}", text, opened.error()));
  }
}

std::string without_attachments(const url::Url& address) {
  if (address.scheme() != "mailto") return address.href();
  auto query = address.query();
  if (!query) return address.href();
  const std::string& href = address.href();
  std::string out = href.substr(0, static_cast<std::size_t>(query->data() - href.data()) - 1);
  std::string kept;
  std::size_t start = 0;
  while (start <= query->size()) {
    auto end = query->find('&', start);
    if (end == std::string_view::npos) end = query->size();
    auto field = query->substr(start, end - start);
    std::string name = url::detail::percent_decode(field.substr(0, field.find('=')));
    for (auto& c : name) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    auto first = name.find_first_not_of(" \t");
    // "attach", "attachment", "attachments" and the like: all of them name files.
    bool attachment = first != std::string::npos && name.compare(first, 6, "attach") == 0;
    if (!attachment && !field.empty()) {
      if (!kept.empty()) kept += '&';
      kept += field;
    }
    start = end + 1;
  }
  if (!kept.empty()) out += "?" + kept;
  if (auto fragment = address.fragment()) out += "#" + std::string(*fragment);
  return out;
}

}  // namespace velmora::bridge
