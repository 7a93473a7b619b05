// What the files of the WebView2 control share: webview_control.cpp (making
// the control), webview_navigation.cpp, webview_downloads.cpp,
// webview_permissions.cpp, webview_scripts.cpp. Only those files include this
// header; the rest of the backend sees the control through internal.hpp.
#pragma once

#include <windows.h>
// The headers below build on windows.h.
#include <fmt/format.h>

#include <string>
#include <utility>

#include "WebView2.h"
#include "platform/win32/com.hpp"
#include "platform/win32/internal.hpp"

namespace velmora::win32 {

// A text the control allocated (CoTaskMemAlloc), as UTF-8; freed here.
inline std::string take(LPWSTR text) {
  std::string out = narrow(text);
  if (text) CoTaskMemFree(text);
  return out;
}

inline Error no_webview() { return fail("the webview does not exist"); }

// Registers `f` for one of the control's events (`add` is view's
// add_<event>); a failure reads "add_<event> failed: …".
template <class View, class Handler, class F>
Status add_handler(View* view,
                   HRESULT (STDMETHODCALLTYPE View::*add)(Handler*, EventRegistrationToken*),
                   const char* event, const IID& iid, F&& f) {
  EventRegistrationToken token{};
  HRESULT hr = (view->*add)(callback<Handler>(iid, std::forward<F>(f)).get(), &token);
  if (FAILED(hr)) return hresult_error(fmt::format("add_{} failed", event), hr);
  return {};
}

// Page scripts and messages (webview_scripts.cpp): the bridge's page side and
// the client's document-start script, which the control's configuration adds
// before the first page, and the handler of the bridge's web messages.
extern const char* const kBridgeScript;
std::string main_frame_only(const std::string& script);
HRESULT on_web_message(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args);

// Navigation and new windows (webview_navigation.cpp): the view's handlers
// that the control's configuration installs before the first page, the
// handler of NavigationCompleted for the features' handler in state(), and
// the first page's load, after which the launches waiting for it run.
HRESULT on_navigation_starting(ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args);
HRESULT on_content_loading(ICoreWebView2* sender, ICoreWebView2ContentLoadingEventArgs*);
HRESULT on_source_changed(ICoreWebView2* sender, ICoreWebView2SourceChangedEventArgs* args);
HRESULT on_new_window(ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args);
Status register_navigation_completed(ICoreWebView2* view);
void start_page(const std::string& address);

// Downloads (webview_downloads.cpp): the handler of DownloadStarting on the
// view, for the features' handler in state().
Status register_download_starting(ICoreWebView2* view);

// Camera and microphone (webview_permissions.cpp): the handler of
// PermissionRequested on the view, for the features' handler in state(), and
// the profile whose saved decisions are reset.
Status register_permission(ICoreWebView2* view);
// The webview's profile (ICoreWebView2_13), and its permission interface.
Result<Com<ICoreWebView2Profile>> profile_of(ICoreWebView2* view);
Result<Com<ICoreWebView2Profile4>> profile4(ICoreWebView2* view);

}  // namespace velmora::win32
