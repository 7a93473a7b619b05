// Toast documents.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/seams.hpp"
#include "tray/strings.hpp"

namespace velmora::notify {

using platform::ToastActions;

std::string escape_toast_text(std::string_view text);
std::string build_toast_xml(std::string_view title, const std::optional<std::string>& body,
                            ToastActions actions, const tray::UiTable& texts);

// The text cut to at most `max_chars` characters (code points, never inside
// one), ending in "…" where it was cut. For notifiers whose service takes any
// size (the toast platform cuts long texts itself).
std::string clip_text(std::string_view text, std::size_t max_chars);
inline constexpr std::size_t kMaxTitleChars = 256;
inline constexpr std::size_t kMaxBodyChars = 1024;

// Whether a body gets its own line: present and not blank after trimming.
bool body_shown(const std::optional<std::string>& body);

// The whole toast record: the document plus the same content as plain fields
// (title, the body when it is shown, the action choice and the captions), for
// notifiers that do not read the document.
platform::Toast make_toast(std::string_view title, const std::optional<std::string>& body,
                           ToastActions actions, const tray::UiTable& texts);

}  // namespace velmora::notify
