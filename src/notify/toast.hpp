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

}  // namespace velmora::notify
