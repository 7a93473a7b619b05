// Running scripts in the portal page and asking it to open addresses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/url/url.hpp"

namespace velmora::bridge {

// Name of the page-side bridge object published on `window`.
inline constexpr std::string_view kBridgeObject = "__vlBridge";

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD, one
// replacement character per offending byte; well-formed text is unchanged.
std::string valid_utf8(std::string_view text);

// JSON string literal of a text; the bare word null for an absent one.
std::string js_string(std::string_view text);
std::string js_string(const std::optional<std::string>& text);
// Unambiguous forms for std::string and literals (a null pointer is absent).
inline std::string js_string(const std::string& text) { return js_string(std::string_view(text)); }
inline std::string js_string(const char* text) {
  return text ? js_string(std::string_view(text)) : std::string("null");
}

// Fills each "{}" of a template in order.
std::string fill_template(std::string_view tmpl, std::initializer_list<std::string_view> args);

// Guarded bridge call of `notify` with an object literal, as used in page scripts.
std::string bridge_notify_call(std::string_view object_literal);

std::string open_script(const url::Url& target, const std::optional<std::string>& data,
                        const url::Url& fallback);
std::string mark_read_script(const std::string& id, const url::Url& target);
std::string send_log_script(std::string_view log_text, std::string_view sign_in_text);
std::string lite_command_script(bool on);
std::string link_copied_script(std::string_view link_copied_text);
std::string reply_script(const std::string& room_id, const std::string& text,
                         const std::optional<std::string>& thread_root_id,
                         std::string_view reply_failed_text, const url::Url& target);

// The script wrapped so that it acts only in a portal document: https, one of
// the portal hosts, no explicit port, as the page's own location says.
std::string portal_guarded(std::string_view script);
bool run_page_script(const std::string& script);
std::optional<url::Url> current_page_address();
// The main webview shows a meeting page that reports itself busy.
bool busy_meeting_shown();
// Loads the address in the main webview, unless a busy meeting is shown.
void navigate_main(const url::Url& address);
void open_in_page(const std::optional<url::Url>& target, const std::optional<std::string>& data,
                  const url::Url& fallback);

}  // namespace velmora::bridge
