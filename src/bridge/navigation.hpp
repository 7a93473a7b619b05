// Which addresses stay in the window, which go to the page's router, and
// which leave for the desktop's default handler.
#pragma once

#include <string>

#include "platform/seams.hpp"
#include "platform/url/url.hpp"

namespace velmora::bridge {

enum class NewWindowRoute { InPage, MainWindow, System };

NewWindowRoute new_window_route(const url::Url& address);

// Top-level navigation: true allows it; a refusal has already handed the
// address to open_external where that applies. A data: document is admitted
// only as the client's own, once per arming of the offline screen's permit.
bool navigation_decision(const std::string& address, platform::NavigationSource source);

// Whether a new-window request is acted on at all: the page itself may ask by
// script, a frame only while it handles the user's click or key press.
bool new_window_admitted(const platform::NewWindowRequest& request);
void handle_new_window(const platform::NewWindowRequest& request);

void open_external(const std::string& address);

// A mailto: address as it is handed to the mail client: without the header
// fields that some mail clients read as files to attach ("attach",
// "attachment", ...). Other addresses are returned unchanged.
std::string without_attachments(const url::Url& address);

}  // namespace velmora::bridge
