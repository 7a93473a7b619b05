// The main window's lifecycle: close to tray, bring forward, busy, theme, quit.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/seams.hpp"
#include "platform/url/url.hpp"

namespace velmora::app {

inline std::atomic<bool> page_busy{false};
inline std::atomic<bool> quit_prompt_open{false};
inline std::atomic<bool> call_notice_shown{false};

enum class CloseAction { Hide, Minimise, MinimiseWithNotice };

// May set `notice_shown` (atomic swap) when it decides to show the call notice.
CloseAction close_action(const std::optional<url::Url>& address, bool busy,
                         std::atomic<bool>& notice_shown);

// Window event handler: acts on `main` only (close requested, focus gained).
void handle_window_event(const std::string& label, platform::WindowEvent event);

void show_main_window();
void request_quit();
// Quits at once, without the busy question: another launch asked for it
// ("--quit", the uninstallers after the user confirmed). Logged.
void quit_on_request();

// The desktop's colour preference as the settings portal publishes it
// ("color-scheme" of "org.freedesktop.appearance"): 1 prefers dark, 2 prefers
// light; 0 (no preference), any other number, a value of another type or no
// portal at all leave it to the desktop's theme settings (empty).
std::optional<bool> prefers_dark(const std::optional<std::uint32_t>& color_scheme);

// Effects of the host commands set_busy and set_theme.
void set_busy(bool busy);
void set_theme(const std::string& theme);

}  // namespace velmora::app
