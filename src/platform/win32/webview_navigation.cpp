// Navigation and new windows in the WebView2 control: the navigation policy
// asked before each top-level navigation, the committed address, new-window
// requests, completed navigations, and the first page with the launches that
// wait for it.
#include <windows.h>

#include <functional>
#include <string>
#include <utility>

#include "platform/win32/webview.hpp"

namespace velmora::win32 {
namespace {

using velmora::Status;

HRESULT on_navigation_completed(ICoreWebView2* sender,
                                ICoreWebView2NavigationCompletedEventArgs* args) {
  auto& s = state();
  if (!s.navigation_completed) return S_OK;
  platform::NavigationCompleted event;
  BOOL success = FALSE;
  HRESULT hr = args->get_IsSuccess(&success);
  if (FAILED(hr)) return hr;
  event.is_success = success;
  COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
  hr = args->get_WebErrorStatus(&status);
  if (FAILED(hr)) return hr;
  event.web_error_status = static_cast<int>(status);
  Com<ICoreWebView2NavigationCompletedEventArgs2> args2;
  if (SUCCEEDED(
          args->QueryInterface(IID_ICoreWebView2NavigationCompletedEventArgs2, args2.put_void()))) {
    int http = 0;
    if (SUCCEEDED(args2->get_HttpStatusCode(&http))) event.http_status = http;
  }
  LPWSTR source = nullptr;
  if (SUCCEEDED(sender->get_Source(&source))) event.source = take(source);
  s.navigation_completed(event);
  return S_OK;
}

}  // namespace

HRESULT on_navigation_starting(ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
  auto& s = state();
  LPWSTR uri = nullptr;
  if (FAILED(args->get_Uri(&uri))) return S_OK;
  std::string address = take(uri);
  // The client's own document is the first data: navigation after its
  // NavigateToString; any other is the page's.
  auto source = platform::NavigationSource::Page;
  if (s.string_navigation_pending && address.rfind("data:", 0) == 0) {
    s.string_navigation_pending = false;
    source = platform::NavigationSource::Client;
  }
  if (s.spec.on_navigation && !s.spec.on_navigation(address, source)) (void)args->put_Cancel(TRUE);
  return S_OK;
}

HRESULT on_content_loading(ICoreWebView2* sender, ICoreWebView2ContentLoadingEventArgs*) {
  auto& s = state();
  LPWSTR source = nullptr;
  if (SUCCEEDED(sender->get_Source(&source))) s.committed_address = take(source);
  if (s.spec.on_load_started) s.spec.on_load_started();
  return S_OK;
}

// Same-document changes (history.pushState, fragments) of the shown page.
HRESULT on_source_changed(ICoreWebView2* sender, ICoreWebView2SourceChangedEventArgs* args) {
  BOOL new_document = TRUE;
  if (FAILED(args->get_IsNewDocument(&new_document)) || new_document) return S_OK;
  LPWSTR source = nullptr;
  if (SUCCEEDED(sender->get_Source(&source))) state().committed_address = take(source);
  return S_OK;
}

HRESULT on_new_window(ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
  // Never a second window: the request is routed by the new-window policy.
  (void)args->put_Handled(TRUE);
  LPWSTR uri = nullptr;
  platform::NewWindowRequest request;
  request.address = SUCCEEDED(args->get_Uri(&uri)) ? take(uri) : std::string();
  BOOL user = FALSE;
  request.user_gesture = SUCCEEDED(args->get_IsUserInitiated(&user)) && user;
  if (state().spec.on_new_window) state().spec.on_new_window(request);
  return S_OK;
}

Status register_navigation_completed(ICoreWebView2* view) {
  return add_handler(view, &ICoreWebView2::add_NavigationCompleted, "NavigationCompleted",
                     IID_ICoreWebView2NavigationCompletedEventHandler, on_navigation_completed);
}

// Launches handed over while the page does not exist yet wait for it.
void start_page(const std::string& address) {
  auto& s = state();
  if (s.view) (void)s.view->Navigate(widen(address).c_str());
  s.page_started = true;
  auto waiting = std::move(s.waiting_for_page);
  s.waiting_for_page.clear();
  for (auto& job : waiting) (void)post_job(std::move(job));
}

bool wait_for_page(std::function<void()> job) {
  auto& s = state();
  if (s.page_started || (!s.creating_webview && !s.view)) return false;
  s.waiting_for_page.push_back(std::move(job));
  return true;
}

Status navigate_main(const std::string& address) {
  return on_main([&]() -> Status {
    auto* view = state().view;
    if (!view) return no_webview();
    HRESULT hr = view->Navigate(widen(address).c_str());
    if (FAILED(hr)) return hresult_error("ICoreWebView2::Navigate failed", hr);
    return {};
  });
}

}  // namespace velmora::win32
