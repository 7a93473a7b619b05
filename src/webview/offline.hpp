// The client's own offline screen, shown when the portal cannot be reached.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/seams.hpp"
#include "tray/strings.hpp"

namespace velmora::webview {

// Deadline (ms since the epoch) until which one data: navigation is admitted; 0 = none.
inline std::atomic<std::uint64_t> data_url_permit{0};

// Web error statuses, numbered as the Windows webview reports them.
enum WebErrorStatus : int {
  kUnknown = 0,
  kCertificateCommonNameIsIncorrect = 1,
  kCertificateExpired = 2,
  kClientCertificateContainsErrors = 3,
  kCertificateRevoked = 4,
  kCertificateIsInvalid = 5,
  kServerUnreachable = 6,
  kTimeout = 7,
  kErrorHttpInvalidServerResponse = 8,
  kConnectionAborted = 9,
  kConnectionReset = 10,
  kDisconnected = 11,
  kCannotConnect = 12,
  kHostNameNotResolved = 13,
  kOperationCanceled = 14,
  kRedirectFailed = 15,
  kUnexpectedError = 16,
};

// The texts of one offline screen, before escaping.
struct OfflineTexts {
  std::string_view lang;  // document language code
  std::string_view title, body, retry;
};

// "&", "<" and ">" as character references, in that order; quotes stay.
std::string escape_page_text(std::string_view text);
// js_string with every "</" written as "<\/", safe inside a script element.
std::string script_string(std::string_view text);

std::string build_offline_page(const OfflineTexts& texts, std::string_view target);
std::string offline_page(tray::Locale locale, std::string_view target);

// Text of the log line for a failed navigation that gets the offline screen.
std::string offline_log_message(int web_error_status, int http_status);

// Whether a finished navigation gets the offline screen.
bool offline_screen_wanted(const platform::NavigationCompleted& event);
// The whole NavigationCompleted reaction (logs, arms the permit, shows the screen).
void handle_navigation_completed(const platform::NavigationCompleted& event);
void attach_offline_screen();

}  // namespace velmora::webview
