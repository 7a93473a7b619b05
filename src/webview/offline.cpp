// The offline screen: replaces the webview's error page when the portal
// cannot be reached and returns to the failed address by itself.
#include "webview/offline.hpp"

#include <fmt/format.h>

#include <optional>

#include "app/launch.hpp"
#include "bridge/page.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/url/url.hpp"

namespace velmora::webview {
namespace {

// How long the screen's own data: navigation stays admitted.
constexpr std::uint64_t kPermitMillis = 3000;
// Delay before the first probe and between failed probes.
constexpr std::string_view kProbeDelayMillis = "5000";

bool is_connection_failure(int web_error_status) {
  switch (web_error_status) {
    case kServerUnreachable:
    case kTimeout:
    case kConnectionReset:
    case kDisconnected:
    case kCannotConnect:
    case kHostNameNotResolved:
      return true;
    default:
      return false;
  }
}

bool is_gateway_failure(int http_status) {
  return http_status == 502 || http_status == 503 || http_status == 504;
}

enum class FailureKind { None, Connection, Gateway };

FailureKind failure_kind(const platform::NavigationCompleted& event) {
  if (!event.is_success && is_connection_failure(event.web_error_status)) {
    return FailureKind::Connection;
  }
  if (is_gateway_failure(event.http_status)) return FailureKind::Gateway;
  return FailureKind::None;
}

// The parsed source address when the event gets the offline screen.
std::optional<url::Url> screen_target(const platform::NavigationCompleted& event) {
  const FailureKind kind = failure_kind(event);
  if (kind == FailureKind::None) return std::nullopt;
  auto address = app::parse_address(event.source);
  if (!address || !app::is_portal_page(address)) return std::nullopt;
  // A failing call to the portal's programming interface keeps the webview's own answer.
  if (kind == FailureKind::Gateway && address->path().starts_with("/api/")) return std::nullopt;
  return address;
}

}  // namespace

std::string escape_page_text(std::string_view text) {
  std::string out(text);
  text::replace_all(out, "&", "&amp;");
  text::replace_all(out, "<", "&lt;");
  text::replace_all(out, ">", "&gt;");
  return out;
}

std::string script_string(std::string_view text) {
  std::string out = bridge::js_string(text);
  text::replace_all(out, "</", "<\\/");
  return out;
}

std::string build_offline_page(const OfflineTexts& texts, std::string_view target) {
  const std::string title = escape_page_text(texts.title);
  const std::string body = escape_page_text(texts.body);
  const std::string retry = escape_page_text(texts.retry);
  const std::string target_literal = script_string(target);

  std::string page;
  page.reserve(2048 + title.size() + body.size() + retry.size() + target_literal.size());
  const auto line = [&page](std::initializer_list<std::string_view> parts, bool last = false) {
    for (const auto part : parts) page += part;
    if (!last) page.push_back('\n');
  };
  line({"<!doctype html><html lang=\"", texts.lang,
        "\"><head><meta charset=\"utf-8\"><title>Velmora</title>"});
  line({"<style>"});
  line({"html,body{height:100%;margin:0}"});
  line(
      {"body{display:flex;align-items:center;justify-content:center;background:#0b1220;"
       "color:#e6ebf2;font:15px/1.5 \"Segoe UI\",system-ui,sans-serif}"});
  line({"main{max-width:420px;padding:32px;text-align:center}"});
  line({"h1{font-size:20px;font-weight:600;margin:0 0 8px}"});
  line({"p{margin:0 0 24px;color:#9aa7b8}"});
  line(
      {"button{font:inherit;padding:10px 20px;border-radius:10px;border:1px solid "
       "rgba(175,228,255,.45);background:rgba(90,140,220,.25);color:#e6ebf2;cursor:pointer}"});
  line({"button:hover{background:rgba(90,140,220,.4)}"});
  line({"</style></head><body><main>"});
  line({"<h1>", title, "</h1><p>", body, "</p><button id=\"retry\">", retry, "</button>"});
  line({"</main><script>"});
  line({"var target=", target_literal, ";"});
  line({"function go(){location.replace(target)}"});
  line(
      {"// Картинкой, а не fetch no-cors: тот проходит и на HTML-странице 502 от nginx. "
       "Значок —"});
  line(
      {"// статика Next без входа; /favicon.ico на портале нет (404), с ним проверка не "
       "прошла бы никогда."});
  line({"function probe(){"});
  line({"  var img=new Image();"});
  line({"  img.onload=go;"});
  line({"  img.onerror=function(){setTimeout(probe,", kProbeDelayMillis, ")};"});
  line({"  img.src=new URL(\"/brand/icon-32.png?\"+Date.now(),target).href;"});
  line({"}"});
  line({"document.getElementById(\"retry\").onclick=go;"});
  line({"setTimeout(probe,", kProbeDelayMillis, ");"});
  line({"</script></body></html>"}, true);
  return page;
}

std::string offline_page(tray::Locale locale, std::string_view target) {
  return build_offline_page(
      OfflineTexts{tray::locale_code(locale), tray::ui_text(locale, tray::UiText::OfflineTitle),
                   tray::ui_text(locale, tray::UiText::OfflineBody),
                   tray::ui_text(locale, tray::UiText::OfflineRetry)},
      target);
}

std::string offline_log_message(int web_error_status, int http_status) {
  return fmt::format(
      "нет связи с порталом (COREWEBVIEW2_WEB_ERROR_STATUS({}), HTTP {}) — экран "
      "ожидания",
      web_error_status, http_status);
}

bool offline_screen_wanted(const platform::NavigationCompleted& event) {
  return screen_target(event).has_value();
}

void handle_navigation_completed(const platform::NavigationCompleted& event) {
  auto* webview = platform::services().webview;
  if (webview == nullptr) return;
  const auto target = screen_target(event);
  if (!target) return;

  log::warn(log::kTargetOffline, offline_log_message(event.web_error_status, event.http_status));
  data_url_permit.exchange(unix_millis() + kPermitMillis);
  const std::string page = offline_page(tray::current_locale(), target->href());
  if (!webview->navigate_to_string(page).ok()) data_url_permit.exchange(0);
}

void attach_offline_screen() {
  auto* webview = platform::services().webview;
  if (webview == nullptr) return;
  const Status attached = webview->on_navigation_completed(
      [](const platform::NavigationCompleted& event) { handle_navigation_completed(event); });
  if (!attached.ok()) {
    log::warn(log::kTargetOffline,
              fmt::format("экран «нет связи» не подключён: {}", attached.error()));
  }
}

}  // namespace velmora::webview
