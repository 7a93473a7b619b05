// Which addresses stay in the window, which go to the page's router, and
// which leave for the desktop's default handler.
#pragma once

#include <string>

#include "platform/url/url.hpp"

namespace velmora::bridge {

enum class NewWindowRoute { InPage, MainWindow, System };

NewWindowRoute new_window_route(const url::Url& address);

// Top-level navigation: true allows it; a refusal has already handed the
// address to open_external where that applies.
bool navigation_decision(const std::string& address);
void handle_new_window(const std::string& address);
void open_external(const std::string& address);

}  // namespace velmora::bridge
