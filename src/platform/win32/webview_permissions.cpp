// Camera and microphone in the WebView2 control: the requests the features'
// handler decides, and the profile whose saved decisions are reset.
#include <windows.h>

#include "platform/win32/webview.hpp"

namespace velmora::win32 {
namespace {

// Decides microphone and camera requests through the features' handler. on_permission, hooked up
// by register_permission, leaves every other kind untouched. For those two kinds it builds a
// PermissionRequest from the requesting address and the view's current page, then asks
// state().permission. Only an Allow grants the request, and where
// ICoreWebView2PermissionRequestedEventArgs3 exists the grant is not saved in the profile.
// profile_of reaches the view's profile through ICoreWebView2_13, and profile4 goes one step
// further to ICoreWebView2Profile4; each step reports its own error.
HRESULT on_permission(ICoreWebView2* sender, ICoreWebView2PermissionRequestedEventArgs* args) {
  COREWEBVIEW2_PERMISSION_KIND kind = COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION;
  HRESULT hr = args->get_PermissionKind(&kind);
  if (FAILED(hr)) return hr;
  if (kind != COREWEBVIEW2_PERMISSION_KIND_MICROPHONE &&
      kind != COREWEBVIEW2_PERMISSION_KIND_CAMERA) {
    // Returning without put_State leaves the request's state as it was, so WebView2's default
    // handling applies.
    return S_OK;
  }
  LPWSTR uri = nullptr;
  hr = args->get_Uri(&uri);
  if (FAILED(hr)) return hr;
  platform::PermissionRequest request;
  request.uri = take(uri);
  LPWSTR source = nullptr;
  hr = sender->get_Source(&source);
  if (FAILED(hr)) return hr;
  request.source = take(source);
  request.kind = kind == COREWEBVIEW2_PERMISSION_KIND_CAMERA ? platform::PermissionKind::Camera
                                                             : platform::PermissionKind::Microphone;
  auto& handler = state().permission;
  // With no handler, or any decision other than Allow, the request is likewise left at its default
  // state rather than denied here.
  if (!handler || handler(request) != platform::PermissionDecision::Allow) return S_OK;
  Com<ICoreWebView2PermissionRequestedEventArgs3> args3;
  if (SUCCEEDED(
          args->QueryInterface(IID_ICoreWebView2PermissionRequestedEventArgs3, args3.put_void()))) {
    // Not saving the grant means the next request from the page comes back to the handler.
    hr = args3->put_SavesInProfile(FALSE);
    if (FAILED(hr)) return hr;
  }
  return args->put_State(COREWEBVIEW2_PERMISSION_STATE_ALLOW);
}

}  // namespace

Status register_permission(ICoreWebView2* view) {
  return add_handler(view, &ICoreWebView2::add_PermissionRequested, "PermissionRequested",
                     IID_ICoreWebView2PermissionRequestedEventHandler, on_permission);
}

Result<Com<ICoreWebView2Profile>> profile_of(ICoreWebView2* view) {
  Com<ICoreWebView2_13> view13;
  HRESULT hr = view->QueryInterface(IID_ICoreWebView2_13, view13.put_void());
  if (FAILED(hr)) return hresult_error("ICoreWebView2_13 is not available", hr);
  Com<ICoreWebView2Profile> profile;
  hr = view13->get_Profile(profile.put());
  if (FAILED(hr)) return hresult_error("ICoreWebView2_13::get_Profile failed", hr);
  return profile;
}

Result<Com<ICoreWebView2Profile4>> profile4(ICoreWebView2* view) {
  auto profile = profile_of(view);
  // A failure in profile_of is passed on with its own message.
  if (!profile) return fail(profile.error());
  Com<ICoreWebView2Profile4> profile4;
  HRESULT hr = (*profile)->QueryInterface(IID_ICoreWebView2Profile4, profile4.put_void());
  if (FAILED(hr)) return hresult_error("ICoreWebView2Profile4 is not available", hr);
  return profile4;
}

}  // namespace velmora::win32
