#include "notify/toast.hpp"

#include <fmt/format.h>

#include "platform/text.hpp"
#include "store/prefs.hpp"

namespace velmora::notify {
namespace {

std::string_view text_of(const tray::UiTable& texts, tray::UiText key) {
  return texts[static_cast<std::size_t>(key)];
}

}  // namespace

std::string escape_toast_text(std::string_view text) {
  // Ampersands first, so that the entities written by the later passes stay as they are.
  std::string out(text);
  text::replace_all(out, "&", "&amp;");
  text::replace_all(out, "<", "&lt;");
  text::replace_all(out, ">", "&gt;");
  text::replace_all(out, "\"", "&quot;");
  text::replace_all(out, "'", "&apos;");
  return out;
}

std::string clip_text(std::string_view text, std::size_t max_chars) {
  if (max_chars == 0) return {};
  // Byte offsets where each code point starts (continuation bytes are 10xxxxxx).
  std::size_t chars = 0, cut = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == max_chars - 1) cut = i;
    if (++chars > max_chars) return std::string(text.substr(0, cut)) + "\u2026";
  }
  return std::string(text);
}

bool body_shown(const std::optional<std::string>& body) {
  return body && !text::trim(*body).empty();
}

std::string build_toast_xml(std::string_view title, const std::optional<std::string>& body,
                            ToastActions actions, const tray::UiTable& texts) {
  using tray::UiText;
  std::string xml = R"(<toast launch="open"><visual><binding template="ToastGeneric">)";
  xml += fmt::format("<text>{}</text>", escape_toast_text(title));
  if (body_shown(body)) xml += fmt::format("<text>{}</text>", escape_toast_text(*body));
  xml += "</binding></visual>";
  switch (actions) {
    case ToastActions::ReadAndOpen:
      xml += fmt::format(
          R"(<actions><action content="{}" arguments="read"/><action content="{}" arguments="open"/></actions>)",
          escape_toast_text(text_of(texts, UiText::ToastMarkRead)),
          escape_toast_text(text_of(texts, UiText::ToastOpen)));
      break;
    case ToastActions::ReplyAndOpen:
      xml += fmt::format(
          R"(<actions><input id="reply" type="text" placeHolderContent="{}"/><action content="{}" arguments="reply" hint-inputId="reply"/><action content="{}" arguments="open"/></actions>)",
          escape_toast_text(text_of(texts, UiText::ToastReplyPlaceholder)),
          escape_toast_text(text_of(texts, UiText::ToastSend)),
          escape_toast_text(text_of(texts, UiText::ToastOpen)));
      break;
    case ToastActions::None:
    default:
      break;
  }
  xml += "</toast>";
  return xml;
}

platform::Toast make_toast(std::string_view title, const std::optional<std::string>& body,
                           ToastActions actions, const tray::UiTable& texts) {
  using tray::UiText;
  platform::Toast toast;
  toast.xml = build_toast_xml(title, body, actions, texts);
  toast.title = std::string(title);
  if (body_shown(body)) toast.body = *body;
  toast.actions = actions;
  toast.buttons.open = std::string(text_of(texts, UiText::ToastOpen));
  toast.buttons.mark_read = std::string(text_of(texts, UiText::ToastMarkRead));
  toast.buttons.send = std::string(text_of(texts, UiText::ToastSend));
  toast.buttons.reply_placeholder = std::string(text_of(texts, UiText::ToastReplyPlaceholder));
  return toast;
}

}  // namespace velmora::notify
