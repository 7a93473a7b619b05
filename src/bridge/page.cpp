// The host-to-page half of the bridge: scripts evaluated in the main webview.
//
// Scripts run only while the main webview shows a portal page (https, one of
// the portal hosts, no explicit port), and each checks that again in the page
// itself: the document may change between the check and the evaluation. Every script guards the
// page function it calls and carries its own in-page fallback, and every text inside it is a JSON
// string literal made by js_string.
#include "bridge/page.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "app/launch.hpp"
#include "app/lifecycle.hpp"
#include "platform/log.hpp"
#include "platform/seams.hpp"
#include "platform/text.hpp"
#include "velmora/config.hpp"

namespace velmora::bridge {
namespace {

constexpr std::string_view kOpenTemplate =
    "window.__vlDesktop&&window.__vlDesktop.open?window.__vlDesktop.open({},{}):location.assign({}"
    ")";
constexpr std::string_view kMarkReadTemplate =
    "window.__vlDesktop?window.__vlDesktop.markRead({}):location.assign({})";
constexpr std::string_view kSendLogTemplate =
    "window.__vlDesktop?window.__vlDesktop.sendLog({}):alert({});";
constexpr std::string_view kLiteTemplate = "window.__vlLite&&window.__vlLite({});";
constexpr std::string_view kLinkCopiedHead =
    "window.__vlDesktop&&window.__vlDesktop.linkCopied?window.__vlDesktop.linkCopied():";
constexpr std::string_view kReplyHead = "window.__vlDesktop?window.__vlDesktop.reply({},{},{}):(";
constexpr std::string_view kReplyTail = ",location.assign({}))";

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const text::Step st = text::step(text, i);
    if (!st.ok) {
      out.append(kReplacement);
      ++i;
    } else {
      out.append(text.substr(i, st.length));
      i += st.length;
    }
  }
  return out;
}

std::string js_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const text::Step st = text::step(text, i);
    const std::size_t len = st.ok ? st.length : 0;
    if (len == 0) {
      // Not valid text: the script stays valid UTF-8.
      out.append(kReplacement);
      ++i;
      continue;
    }
    if (len > 1) {
      out.append(text.substr(i, len));
      i += len;
      continue;
    }
    char c = text[i++];
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[(c >> 4) & 0xF]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string js_string(const std::optional<std::string>& text) {
  return text ? js_string(std::string_view(*text)) : std::string("null");
}

std::string fill_template(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(tmpl.size());
  auto next = args.begin();
  std::size_t i = 0;
  while (i < tmpl.size()) {
    if (next != args.end() && tmpl.compare(i, 2, "{}") == 0) {
      out.append(*next++);
      i += 2;
    } else {
      out.push_back(tmpl[i++]);
    }
  }
  return out;
}

std::string bridge_notify_call(std::string_view object_literal) {
  return fmt::format("window.{0}&&window.{0}.invoke(\"notify\",{1})", kBridgeObject,
                     object_literal);
}

std::string open_script(const url::Url& target, const std::optional<std::string>& data,
                        const url::Url& fallback) {
  return fill_template(kOpenTemplate, {js_string(target.path_query_fragment()), js_string(data),
                                       js_string(fallback.href())});
}

std::string mark_read_script(const std::string& id, const url::Url& target) {
  return fill_template(kMarkReadTemplate, {js_string(id), js_string(target.href())});
}

std::string send_log_script(std::string_view log_text, std::string_view sign_in_text) {
  return fill_template(kSendLogTemplate, {js_string(log_text), js_string(sign_in_text)});
}

std::string lite_command_script(bool on) {
  return fill_template(kLiteTemplate, {on ? "true" : "false"});
}

std::string link_copied_script(std::string_view link_copied_text) {
  std::string tmpl(kLinkCopiedHead);
  tmpl += bridge_notify_call("{title:{}}");
  return fill_template(tmpl, {js_string(link_copied_text)});
}

std::string reply_script(const std::string& room_id, const std::string& text,
                         const std::optional<std::string>& thread_root_id,
                         std::string_view reply_failed_text, const url::Url& target) {
  std::string tmpl(kReplyHead);
  tmpl += bridge_notify_call("{title:{},link:{}}");
  tmpl += kReplyTail;
  return fill_template(
      tmpl, {js_string(room_id), js_string(text), js_string(thread_root_id),
             js_string(reply_failed_text), js_string(target.path()), js_string(target.href())});
}

std::string portal_guarded(std::string_view script) {
  std::string hosts;
  for (auto host : config::kPortalHosts) {
    if (!hosts.empty()) hosts += "||";
    hosts += "location.hostname===" + js_string(host);
  }
  return fmt::format("if(location.protocol===\"https:\"&&location.port===\"\"&&({})){{{}\n}}",
                     hosts, script);
}

bool run_page_script(const std::string& script) {
  auto* shell = platform::services().shell;
  if (!shell || !shell->has_main_window()) return false;
  auto address = shell->current_address();
  if (!address) return false;
  if (!app::is_portal_page(app::parse_address(*address))) return false;
  auto posted = shell->evaluate_script(portal_guarded(script));
  if (!posted) {
    log::warn(log::kTarget, fmt::format("страница не выполнила команду: {}", posted.error()));
    return false;
  }
  return true;
}

std::optional<url::Url> current_page_address() {
  auto* shell = platform::services().shell;
  if (!shell || !shell->has_main_window()) return std::nullopt;
  auto address = shell->current_address();
  if (!address) return std::nullopt;
  return app::parse_address(*address);
}

bool busy_meeting_shown() {
  return app::page_busy.load() && app::is_meeting_page(current_page_address());
}

void navigate_main(const url::Url& address) {
  auto* shell = platform::services().shell;
  if (!shell || !shell->has_main_window()) return;
  // A running meeting is never navigated away, whoever asks.
  if (busy_meeting_shown()) return;
  (void)shell->navigate(address.href());
}

void open_in_page(const std::optional<url::Url>& target, const std::optional<std::string>& data,
                  const url::Url& fallback) {
  app::show_main_window();
  if (busy_meeting_shown()) return;
  if (target && run_page_script(open_script(*target, data, fallback))) return;
  navigate_main(fallback);
}

}  // namespace velmora::bridge
