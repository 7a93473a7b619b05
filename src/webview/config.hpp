// Creation of the main window and its webview.
#pragma once

#include <string>
#include <string_view>

#include "app/startup.hpp"
#include "platform/result.hpp"
#include "platform/url/url.hpp"

namespace velmora::webview {

inline constexpr std::string_view kUserAgentToken = "VelmoraDesktop";

std::string marked_user_agent(std::string_view current, std::string_view version);

Status create_main_window(const url::Url& start, bool hidden, app::ThemeChoice theme);

}  // namespace velmora::webview
