// The WebView2 control of the window `main`: its creation, the host-command
// bridge, navigation hooks, and the webview-control seam.
#include <windows.h>
// The headers below build on windows.h.
#include <fmt/format.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <utility>

#include "WebView2.h"
#include "platform/log.hpp"
#include "platform/win32/backend.hpp"
#include "platform/win32/com.hpp"
#include "platform/win32/internal.hpp"
#include "velmora/config.hpp"

namespace velmora::win32 {
namespace {

using velmora::Status;

// A text the control allocated (CoTaskMemAlloc), as UTF-8; freed here.
std::string take(LPWSTR text) {
  // narrow maps a null pointer to an empty string, so a failed getter that left the text null
  // still yields "". The pointer must not be used after this call.
  std::string out = narrow(text);
  if (text) CoTaskMemFree(text);
  return out;
}

// The page side of the host-command bridge: window.__vlBridge.invoke(cmd,
// args) in the top-level document only. Calls travel as web messages; the
// answer comes back as a web message with the call's number.
constexpr const char* kBridgeScript = R"JS((function(){
if(window.top!==window)return;var w=window.chrome&&window.chrome.webview;if(!w)return;
var post=w.postMessage.bind(w),pending=new Map(),seq=0;
w.addEventListener("message",function(e){var d=e.data;if(!d||typeof d!=="object"||d.__vl!==1)return;
var p=pending.get(d.id);if(!p)return;pending.delete(d.id);if(d.ok)p[0](null);else p[1](String(d.error));});
var bridge=Object.freeze({invoke:function(cmd,args){return new Promise(function(resolve,reject){
var id=++seq;pending.set(id,[resolve,reject]);
post({__vl:1,id:id,cmd:String(cmd),args:JSON.stringify(args===undefined?{}:args)});});}});
Object.defineProperty(window,"__vlBridge",{value:bridge,writable:false,configurable:false});
})();)JS";

// The client's document-start script, for the top-level document only.
std::string main_frame_only(const std::string& script) {
  // The newline before the closing brace keeps a script that ends in a line comment from
  // swallowing the brace. For example, "go() // x" becomes "if(window.top===window){go() // x\n}".
  return "if(window.top===window){" + script + "\n}";
}

Error no_webview() { return fail("the webview does not exist"); }

// CreateCoreWebView2EnvironmentWithOptions from WebView2Loader.dll beside the
// executable (the loader is shipped with the program).
using CreateEnvironment =
    HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

Result<CreateEnvironment> load_loader() {
  // When the executable's path is unknown, the bare file name leaves the lookup to the system's
  // default search order.
  std::filesystem::path exe = running_executable();
  std::filesystem::path dll = exe.empty() ? std::filesystem::path(L"WebView2Loader.dll")
                                          : exe.parent_path() / L"WebView2Loader.dll";
  // With an absolute path, LOAD_WITH_ALTERED_SEARCH_PATH makes the loader's own dependencies
  // resolve from its folder first.
  HMODULE module = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module)
    return last_error(
        fmt::format("WebView2Loader.dll could not be loaded from {}", narrow(dll.wstring())));
  // GetProcAddress gives a generic FARPROC, which is cast through void* to the exact signature of
  // the environment-creation function.
  auto create = reinterpret_cast<CreateEnvironment>(
      reinterpret_cast<void*>(GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")));
  if (!create)
    return last_error("WebView2Loader.dll has no CreateCoreWebView2EnvironmentWithOptions");
  return create;
}

// The control's profile folder: <local app data>/<identifier>/EBWebView.
std::wstring user_data_folder() {
  PWSTR local = nullptr;
  std::wstring folder;
  // KF_FLAG_CREATE creates the local app data folder if it is missing. If the lookup fails, the
  // result stays empty, and create_webview then passes null so that the control picks its default
  // folder.
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &local))) {
    folder = (std::filesystem::path(local) / widen(config::kIdentifier) / L"EBWebView").wstring();
  }
  // The path the shell returns must be freed with CoTaskMemFree even when the call failed.
  if (local) CoTaskMemFree(local);
  return folder;
}

// What a failed start of the control means for the user.
Error webview_start_error(HRESULT hr) {
  // The loader reports an absent runtime as file-not-found, so that one code gets a message the
  // user can act on.
  if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
    return hresult_error("the Microsoft Edge WebView2 Runtime is not installed", hr);
  }
  return hresult_error("the WebView2 control could not be started", hr);
}

void answer(ICoreWebView2* view, std::int64_t id, const platform::CommandReply& reply) {
  // An empty reply means success. A reply of "denied" to call 7 becomes
  // {"__vl":1,"id":7,"ok":false,"error":"denied"}, which the bridge script turns into a rejected
  // promise with that text.
  nlohmann::json message = {{"__vl", 1}, {"id", id}, {"ok", !reply.has_value()}};
  if (reply) message["error"] = *reply;
  (void)view->PostWebMessageAsJson(
      widen(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)).c_str());
}

// Every malformed message is dropped with S_OK. A message without an integer id gets no answer at
// all, because there is nothing to address the answer to.
HRESULT on_web_message(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) {
  auto& s = state();
  LPWSTR source = nullptr;
  LPWSTR json = nullptr;
  if (FAILED(args->get_Source(&source))) return S_OK;
  // The calling document's address: the command's permission is judged on it.
  std::string document = take(source);
  if (FAILED(args->get_WebMessageAsJson(&json))) return S_OK;
  // With exceptions off, text that is not JSON parses to a discarded value, which is not an
  // object, so the next check drops it.
  auto message = nlohmann::json::parse(take(json), nullptr, false);
  if (!message.is_object() || message.value("__vl", 0) != 1) return S_OK;
  auto id = message.find("id");
  auto command = message.find("cmd");
  auto call_args = message.find("args");
  if (id == message.end() || !id->is_number_integer()) return S_OK;
  // The reply starts as an error, so a call whose cmd or args is missing, or is not a string, is
  // still answered and its promise settles.
  platform::CommandReply reply = std::string("the call could not be read");
  if (command != message.end() && command->is_string() && call_args != message.end() &&
      call_args->is_string()) {
    const auto name = command->get<std::string>();
    // The handler receives the window label, the calling document's address, the command name and
    // the arguments as JSON text. Without a handler, every command is refused.
    reply = s.command_handler
                ? s.command_handler(s.spec.label, document, name, call_args->get<std::string>())
                : platform::CommandReply(fmt::format("Command {} not allowed by ACL", name));
  }
  answer(sender, id->get<std::int64_t>(), reply);
  return S_OK;
}

HRESULT on_navigation_starting(ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
  auto& s = state();
  LPWSTR uri = nullptr;
  if (FAILED(args->get_Uri(&uri))) return S_OK;
  std::string address = take(uri);
  // The client's own document is the first data: navigation after its
  // NavigateToString; any other is the page's.
  auto source = platform::NavigationSource::Page;
  // rfind with position 0 is a prefix test. Clearing the flag on the first match means any later
  // data: navigation counts as the page's.
  if (s.string_navigation_pending && address.rfind("data:", 0) == 0) {
    s.string_navigation_pending = false;
    source = platform::NavigationSource::Client;
  }
  // A hook that returns false cancels the navigation. With no hook, every navigation proceeds.
  if (s.spec.on_navigation && !s.spec.on_navigation(address, source)) (void)args->put_Cancel(TRUE);
  return S_OK;
}

HRESULT on_content_loading(ICoreWebView2* sender, ICoreWebView2ContentLoadingEventArgs*) {
  auto& s = state();
  LPWSTR source = nullptr;
  // The address is recorded before the client hears of the load, so the load-started callback can
  // already read it.
  if (SUCCEEDED(sender->get_Source(&source))) s.committed_address = take(source);
  if (s.spec.on_load_started) s.spec.on_load_started();
  return S_OK;
}

// Same-document changes (history.pushState, fragments) of the shown page.
HRESULT on_source_changed(ICoreWebView2* sender, ICoreWebView2SourceChangedEventArgs* args) {
  BOOL new_document = TRUE;
  // The flag defaults to TRUE, so a failure to read it is treated like a new document and ignored
  // here. New documents are recorded by on_content_loading instead.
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
  // A failed Uri read still forwards the request, with an empty address.
  request.address = SUCCEEDED(args->get_Uri(&uri)) ? take(uri) : std::string();
  BOOL user = FALSE;
  // Only a successful read that reports TRUE counts as a user gesture.
  request.user_gesture = SUCCEEDED(args->get_IsUserInitiated(&user)) && user;
  if (state().spec.on_new_window) state().spec.on_new_window(request);
  return S_OK;
}

HRESULT on_navigation_completed(ICoreWebView2* sender,
                                ICoreWebView2NavigationCompletedEventArgs* args) {
  auto& s = state();
  // Nothing is read until a handler has been set through the webview control.
  if (!s.navigation_completed) return S_OK;
  platform::NavigationCompleted event;
  BOOL success = FALSE;
  HRESULT hr = args->get_IsSuccess(&success);
  // A failure to read the arguments is returned to the control, and the handler is not called.
  if (FAILED(hr)) return hr;
  event.is_success = success;
  COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
  hr = args->get_WebErrorStatus(&status);
  if (FAILED(hr)) return hr;
  event.web_error_status = static_cast<int>(status);
  Com<ICoreWebView2NavigationCompletedEventArgs2> args2;
  // The HTTP status needs the newer arguments interface. With an older runtime, http_status keeps
  // its default.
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

// ----------------------------------------------------------------- creation

struct Creation {
  Com<ICoreWebView2Environment> environment;
  bool done = false;
  HRESULT result = S_OK;
  std::string step;
};

void configure(ICoreWebView2* view, const platform::MainWindowSpec& spec) {
  // Completion results of script registration are ignored, so a failed registration is not
  // reported.
  auto ignore = [](HRESULT, LPCWSTR) { return S_OK; };
  (void)view->AddScriptToExecuteOnDocumentCreated(
      widen(kBridgeScript).c_str(),
      callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
          IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, ignore)
          .get());
  if (!spec.document_start_script.empty()) {
    (void)view->AddScriptToExecuteOnDocumentCreated(
        widen(main_frame_only(spec.document_start_script)).c_str(),
        callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
            IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, ignore)
            .get());
  }
  // One token is reused, and each registration overwrites it. Since no token is kept for removal,
  // the handlers stay for the view's lifetime.
  EventRegistrationToken token{};
  (void)view->add_WebMessageReceived(
      callback<ICoreWebView2WebMessageReceivedEventHandler>(
          IID_ICoreWebView2WebMessageReceivedEventHandler, on_web_message)
          .get(),
      &token);
  (void)view->add_NavigationStarting(
      callback<ICoreWebView2NavigationStartingEventHandler>(
          IID_ICoreWebView2NavigationStartingEventHandler, on_navigation_starting)
          .get(),
      &token);
  (void)view->add_ContentLoading(
      callback<ICoreWebView2ContentLoadingEventHandler>(IID_ICoreWebView2ContentLoadingEventHandler,
                                                        on_content_loading)
          .get(),
      &token);
  (void)view->add_SourceChanged(callback<ICoreWebView2SourceChangedEventHandler>(
                                    IID_ICoreWebView2SourceChangedEventHandler, on_source_changed)
                                    .get(),
                                &token);
  (void)view->add_NewWindowRequested(
      callback<ICoreWebView2NewWindowRequestedEventHandler>(
          IID_ICoreWebView2NewWindowRequestedEventHandler, on_new_window)
          .get(),
      &token);
  (void)view->add_NavigationCompleted(
      callback<ICoreWebView2NavigationCompletedEventHandler>(
          IID_ICoreWebView2NavigationCompletedEventHandler, on_navigation_completed)
          .get(),
      &token);
}

}  // namespace

namespace {

// Pumps this thread's messages until `done` holds (the control's creation
// calls back through them). Posted jobs wait meanwhile. False when the loop
// was asked to end first; the request stays queued.
bool pump_until(const bool& done) {
  auto& s = state();
  // While this flag is set, posted jobs are held rather than run, so no job reaches a control that
  // is only half-created.
  s.creating_webview = true;
  bool quit = false;
  int quit_code = 0;
  MSG msg{};
  while (!done) {
    BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    // On a GetMessageW error the loop gives up and returns done as it stands, with no quit
    // re-posted.
    if (got == -1) break;
    if (got == 0) {
      quit = true;
      // A WM_QUIT received here would be lost to the outer loop, so its code is kept and re-posted
      // below.
      quit_code = static_cast<int>(msg.wParam);
      break;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  s.creating_webview = false;
  // Jobs held meanwhile run from the loop, before any job posted later.
  if (!s.held_jobs.empty()) PostMessageW(s.jobs, kRunJob, 0, 0);
  if (quit) PostQuitMessage(quit_code);
  return done;
}

}  // namespace

Status create_webview(const platform::MainWindowSpec& spec,
                      const std::function<Result<HWND>()>& make_parent) {
  auto create = load_loader();
  if (!create) return fail(create.error());
  std::wstring folder = user_data_folder();

  // The environment first: without a runtime no window is made at all.
  auto creation = std::make_shared<Creation>();
  // An empty folder becomes null, which lets the control use its default data folder.
  HRESULT hr = (*create)(nullptr, folder.empty() ? nullptr : folder.c_str(), nullptr,
                         callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
                             IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                             [creation](HRESULT result, ICoreWebView2Environment* env) {
                               creation->done = true;
                               // A call reported as successful but without an environment is still
                               // treated as E_FAIL.
                               creation->result = FAILED(result) ? result : (env ? S_OK : E_FAIL);
                               if (env) creation->environment = Com<ICoreWebView2Environment>(env);
                               return S_OK;
                             })
                             .get());
  // A failure returned directly means the callback will never run, so there is nothing to pump
  // for.
  if (FAILED(hr)) return webview_start_error(hr);
  if (!pump_until(creation->done)) {
    return fail("the loop ended before the WebView2 environment was created");
  }
  if (FAILED(creation->result)) return webview_start_error(creation->result);

  auto parent = make_parent();
  if (!parent) return fail(parent.error());

  Com<ICoreWebView2Environment> environment = creation->environment;
  // The second stage gets a fresh Creation, so the first stage's done flag does not end the second
  // pump at once.
  creation = std::make_shared<Creation>();
  hr = environment->CreateCoreWebView2Controller(
      *parent, callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                   IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                   [creation, spec](HRESULT result, ICoreWebView2Controller* controller) {
                     creation->done = true;
                     if (FAILED(result) || !controller) {
                       creation->result = FAILED(result) ? result : E_FAIL;
                       creation->step = "the WebView2 control could not be created";
                       return S_OK;
                     }
                     ICoreWebView2* view = nullptr;
                     HRESULT got = controller->get_CoreWebView2(&view);
                     if (FAILED(got) || !view) {
                       creation->result = FAILED(got) ? got : E_FAIL;
                       creation->step = "ICoreWebView2Controller::get_CoreWebView2 failed";
                       return S_OK;
                     }
                     // The controller argument is only lent for the duration of the callback, so a
                     // reference is taken before it is stored in state. get_CoreWebView2 already
                     // returns view with a reference of its own.
                     controller->AddRef();
                     state().controller = controller;
                     state().view = view;
                     configure(view, spec);
                     // The bounds are set before the control is made visible, so it first appears
                     // filling the parent's client area.
                     resize_webview();
                     (void)controller->put_IsVisible(TRUE);
                     return S_OK;
                   })
                   .get());
  if (FAILED(hr)) {
    return hresult_error("ICoreWebView2Environment::CreateCoreWebView2Controller failed", hr);
  }
  if (!pump_until(creation->done)) {
    return fail("the loop ended before the WebView2 control was created");
  }
  // step was set by whichever branch of the callback failed, so the error names that stage.
  if (FAILED(creation->result)) return hresult_error(creation->step, creation->result);

  // The first load starts from the loop, after the caller has configured the
  // webview (user agent, handlers).
  std::string start = spec.start_address;
  (void)post_job([start] {
    // The job checks the view again, because it runs later from the loop.
    if (state().view) (void)state().view->Navigate(widen(start).c_str());
  });
  return {};
}

void resize_webview() {
  auto& s = state();
  // Before the control exists, or without a window, there is nothing to size, and the call does
  // nothing.
  if (!s.controller || !s.window) return;
  RECT bounds{};
  GetClientRect(s.window, &bounds);
  (void)s.controller->put_Bounds(bounds);
}

void focus_webview() {
  auto& s = state();
  if (s.controller) (void)s.controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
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

Status evaluate_main(const std::string& script) {
  return on_main([&]() -> Status {
    auto* view = state().view;
    if (!view) return no_webview();
    // Success here only means the script was queued. Its result and any exception it throws are
    // discarded by the empty completion handler.
    HRESULT hr = view->ExecuteScript(
        widen(script).c_str(),
        callback<ICoreWebView2ExecuteScriptCompletedHandler>(
            IID_ICoreWebView2ExecuteScriptCompletedHandler, [](HRESULT, LPCWSTR) { return S_OK; })
            .get());
    if (FAILED(hr)) return hresult_error("ICoreWebView2::ExecuteScript failed", hr);
    return {};
  });
}

// ------------------------------------------------------------ the seam

namespace {

// Holds its own reference to the download operation for its whole life: one AddRef in the
// constructor and one Release in the destructor.
class Win32Download final : public platform::Download {
 public:
  explicit Win32Download(ICoreWebView2DownloadOperation* operation) : operation_(operation) {
    operation_->AddRef();
  }
  ~Win32Download() override { operation_->Release(); }

  Result<platform::DownloadState> state() override {
    COREWEBVIEW2_DOWNLOAD_STATE st = COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
    HRESULT hr = operation_->get_State(&st);
    if (FAILED(hr)) return hresult_error("ICoreWebView2DownloadOperation::get_State failed", hr);
    // The control's state is converted by numeric value, so the two enumerations must keep the
    // same order.
    return static_cast<platform::DownloadState>(static_cast<int>(st));
  }
  Status on_state_changed(std::function<void()> handler) override {
    EventRegistrationToken token{};
    // The handler moves into the event callback. The token is dropped, so the handler stays
    // registered as long as the operation exists.
    HRESULT hr = operation_->add_StateChanged(
        callback<ICoreWebView2StateChangedEventHandler>(
            IID_ICoreWebView2StateChangedEventHandler,
            [handler = std::move(handler)](ICoreWebView2DownloadOperation*, IUnknown*) {
              if (handler) handler();
              return S_OK;
            })
            .get(),
        &token);
    if (FAILED(hr)) return hresult_error("add_StateChanged failed", hr);
    return {};
  }

 private:
  ICoreWebView2DownloadOperation* operation_;
};

// Keeps no fields of its own. Every method works on the shared state, and each one fails with
// no_webview until create_webview has stored the view.
class Win32WebviewControl final : public platform::WebviewControl {
 public:
  Result<std::string> user_agent() override {
    return on_main([]() -> Result<std::string> {
      auto settings = settings2();
      if (!settings) return fail(settings.error());
      LPWSTR ua = nullptr;
      HRESULT hr = (*settings)->get_UserAgent(&ua);
      if (FAILED(hr)) return hresult_error("ICoreWebView2Settings2::get_UserAgent failed", hr);
      return take(ua);
    });
  }
  Status set_user_agent(const std::string& ua) override {
    return on_main([&]() -> Status {
      auto settings = settings2();
      if (!settings) return fail(settings.error());
      HRESULT hr = (*settings)->put_UserAgent(widen(ua).c_str());
      if (FAILED(hr)) return hresult_error("ICoreWebView2Settings2::put_UserAgent failed", hr);
      return {};
    });
  }
  Status enable_password_autosave() override {
    return on_main([]() -> Status {
      auto* view = state().view;
      if (!view) return no_webview();
      Com<ICoreWebView2Settings> settings;
      HRESULT hr = view->get_Settings(settings.put());
      if (FAILED(hr)) return hresult_error("ICoreWebView2::get_Settings failed", hr);
      Com<ICoreWebView2Settings4> settings4;
      hr = settings->QueryInterface(IID_ICoreWebView2Settings4, settings4.put_void());
      if (FAILED(hr)) return hresult_error("ICoreWebView2Settings4 is not available", hr);
      // A refusal of the setting itself changes nothing the client relies on.
      (void)settings4->put_IsPasswordAutosaveEnabled(TRUE);
      return {};
    });
  }
  Status on_navigation_completed(
      std::function<void(const platform::NavigationCompleted&)> handler) override {
    return on_main([&]() -> Status {
      if (!state().view) return no_webview();
      // The stored handler is read by the free on_navigation_completed, which does nothing while
      // this is empty.
      state().navigation_completed = std::move(handler);
      return {};
    });
  }
  Status navigate_to_string(const std::string& html) override {
    return on_main([&]() -> Status {
      auto* view = state().view;
      if (!view) return no_webview();
      // The flag is set before the call so that on_navigation_starting takes the coming data:
      // navigation as the client's own. It is cleared again on failure, so a later data:
      // navigation by the page is not mistaken for the client's.
      state().string_navigation_pending = true;
      HRESULT hr = view->NavigateToString(widen(html).c_str());
      if (FAILED(hr)) {
        state().string_navigation_pending = false;
        return hresult_error("ICoreWebView2::NavigateToString failed", hr);
      }
      return {};
    });
  }
  Status on_permission_requested(
      std::function<platform::PermissionDecision(const platform::PermissionRequest&)> handler)
      override {
    return on_main([&]() -> Status {
      auto* view = state().view;
      if (!view) return no_webview();
      // The handler lives in state, where the static on_permission finds it, so the registration
      // carries no captures.
      state().permission = std::move(handler);
      EventRegistrationToken token{};
      HRESULT hr = view->add_PermissionRequested(
          callback<ICoreWebView2PermissionRequestedEventHandler>(
              IID_ICoreWebView2PermissionRequestedEventHandler, on_permission)
              .get(),
          &token);
      if (FAILED(hr)) return hresult_error("add_PermissionRequested failed", hr);
      return {};
    });
  }
  Status reset_permission(platform::PermissionKind kind, const std::string& origin,
                          std::function<void(Status)> completion) override {
    return on_main([&]() -> Status {
      auto* view = state().view;
      if (!view) return no_webview();
      Com<ICoreWebView2_13> view13;
      HRESULT hr = view->QueryInterface(IID_ICoreWebView2_13, view13.put_void());
      if (FAILED(hr)) return hresult_error("ICoreWebView2_13 is not available", hr);
      Com<ICoreWebView2Profile> profile;
      hr = view13->get_Profile(profile.put());
      if (FAILED(hr)) return hresult_error("ICoreWebView2_13::get_Profile failed", hr);
      Com<ICoreWebView2Profile4> profile4;
      hr = profile->QueryInterface(IID_ICoreWebView2Profile4, profile4.put_void());
      if (FAILED(hr)) return hresult_error("ICoreWebView2Profile4 is not available", hr);
      // The permission kind is cast by numeric value. The origin returns to the default state, so
      // the next request for it is decided afresh.
      hr = profile4->SetPermissionState(
          static_cast<COREWEBVIEW2_PERMISSION_KIND>(static_cast<int>(kind)), widen(origin).c_str(),
          COREWEBVIEW2_PERMISSION_STATE_DEFAULT,
          callback<ICoreWebView2SetPermissionStateCompletedHandler>(
              IID_ICoreWebView2SetPermissionStateCompletedHandler,
              [completion](HRESULT result) {
                // The completion runs later from the control, with an empty Status on success.
                if (completion) {
                  completion(FAILED(result) ? Status(hresult_error(
                                                  "SetPermissionState completed with", result))
                                            : Status{});
                }
                return S_OK;
              })
              .get());
      if (FAILED(hr)) return hresult_error("ICoreWebView2Profile4::SetPermissionState failed", hr);
      return {};
    });
  }
  Status on_download_starting(
      std::function<void(std::shared_ptr<platform::Download>)> handler) override {
    return on_main([&]() -> Status {
      auto* view = state().view;
      if (!view) return no_webview();
      Com<ICoreWebView2_4> view4;
      HRESULT hr = view->QueryInterface(IID_ICoreWebView2_4, view4.put_void());
      if (FAILED(hr)) return hresult_error("ICoreWebView2_4 is not available", hr);
      state().download_starting = std::move(handler);
      EventRegistrationToken token{};
      hr = view4->add_DownloadStarting(
          callback<ICoreWebView2DownloadStartingEventHandler>(
              IID_ICoreWebView2DownloadStartingEventHandler,
              [](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
                Com<ICoreWebView2DownloadOperation> operation;
                // operation holds one reference for this callback. Win32Download takes another, so
                // the handler may keep the download after the callback returns.
                HRESULT got = args->get_DownloadOperation(operation.put());
                if (FAILED(got)) return got;
                if (state().download_starting) {
                  state().download_starting(std::make_shared<Win32Download>(operation.get()));
                }
                return S_OK;
              })
              .get(),
          &token);
      if (FAILED(hr)) return hresult_error("add_DownloadStarting failed", hr);
      return {};
    });
  }
  Status set_spell_checking_language(const std::string&) override {
    // Always fails, because the language cannot be chosen per control.
    return fail("WebView2 checks spelling in the languages of the user's Windows settings");
  }

 private:
  // Fetches the settings and queries the Settings2 interface, which carries the user agent,
  // failing with a message for each step that is unavailable.
  static Result<Com<ICoreWebView2Settings2>> settings2() {
    auto* view = state().view;
    if (!view) return no_webview();
    Com<ICoreWebView2Settings> settings;
    HRESULT hr = view->get_Settings(settings.put());
    if (FAILED(hr)) return hresult_error("ICoreWebView2::get_Settings failed", hr);
    Com<ICoreWebView2Settings2> settings2;
    hr = settings->QueryInterface(IID_ICoreWebView2Settings2, settings2.put_void());
    if (FAILED(hr)) return hresult_error("ICoreWebView2Settings2 is not available", hr);
    return settings2;
  }

  // Only microphone and camera requests reach the client's handler; every other kind returns S_OK
  // with its state untouched, leaving the control's default decision. The same holds when there is
  // no handler or the handler does not answer Allow.
  static HRESULT on_permission(ICoreWebView2* sender,
                               ICoreWebView2PermissionRequestedEventArgs* args) {
    COREWEBVIEW2_PERMISSION_KIND kind = COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION;
    HRESULT hr = args->get_PermissionKind(&kind);
    if (FAILED(hr)) return hr;
    if (kind != COREWEBVIEW2_PERMISSION_KIND_MICROPHONE &&
        kind != COREWEBVIEW2_PERMISSION_KIND_CAMERA) {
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
    request.kind = kind == COREWEBVIEW2_PERMISSION_KIND_CAMERA
                       ? platform::PermissionKind::Camera
                       : platform::PermissionKind::Microphone;
    auto& handler = state().permission;
    if (!handler || handler(request) != platform::PermissionDecision::Allow) return S_OK;
    Com<ICoreWebView2PermissionRequestedEventArgs3> args3;
    if (SUCCEEDED(args->QueryInterface(IID_ICoreWebView2PermissionRequestedEventArgs3,
                                       args3.put_void()))) {
      // Where the newer interface exists, the grant is not saved in the profile, so it covers this
      // request only.
      hr = args3->put_SavesInProfile(FALSE);
      if (FAILED(hr)) return hr;
    }
    return args->put_State(COREWEBVIEW2_PERMISSION_STATE_ALLOW);
  }
};

}  // namespace

std::unique_ptr<platform::WebviewControl> make_webview_control(platform::Shell&) {
  return std::make_unique<Win32WebviewControl>();
}

}  // namespace velmora::win32
