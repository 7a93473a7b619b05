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

// Whether a body gets its own line: present and not blank after trimming.
bool body_shown(const std::optional<std::string>& body);

// The whole toast record: the document plus the same content as plain fields
// (title, the body when it is shown, the action choice and the captions), for
// notifiers that do not read the document.
platform::Toast make_toast(std::string_view title, const std::optional<std::string>& body,
                           ToastActions actions, const tray::UiTable& texts);

}  // namespace velmora::notify
