// The WebView2 control of the window `main`: how it is made, and made again
// after its browser process failed; its settings, size and focus; and the
// webview-control seam over it. Its events and scripts by role: navigation
// (webview_navigation.cpp), downloads (webview_downloads.cpp), camera and
// microphone (webview_permissions.cpp), page scripts and messages
// (webview_scripts.cpp).
#include <windows.h>
// The headers below build on windows.h.
#include <fmt/format.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <atomic>
#include <optional>
#include <utility>

#include "WebView2.h"
#include "platform/log.hpp"
#include "platform/win32/backend.hpp"
#include "platform/win32/com.hpp"
#include "platform/win32/internal.hpp"
#include "platform/win32/webview.hpp"
#include "velmora/config.hpp"
#include "webview/recovery.hpp"

namespace velmora::win32 {
namespace {

using velmora::Status;

// CreateCoreWebView2EnvironmentWithOptions from WebView2Loader.dll beside the
// executable (the loader is shipped with the program).
using CreateEnvironment =
    HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

// Looks for the loader beside the running executable and returns its creation entry point. The
// module stays loaded, because the returned pointer points into it.
Result<CreateEnvironment> load_loader() {
  std::filesystem::path exe = running_executable();
  // If the executable's path is empty, the bare name leaves the lookup to the system's DLL search
  // order. LOAD_WITH_ALTERED_SEARCH_PATH makes the loader's own dependencies resolve from its
  // folder when the path is absolute.
  std::filesystem::path dll = exe.empty() ? std::filesystem::path(L"WebView2Loader.dll")
                                          : exe.parent_path() / L"WebView2Loader.dll";
  HMODULE module = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module)
    return last_error(
        fmt::format("WebView2Loader.dll could not be loaded from {}", narrow(dll.wstring())));
  // GetProcAddress gives a generic FARPROC, so the result passes through void* before it becomes
  // the typed CreateEnvironment pointer.
  auto create = reinterpret_cast<CreateEnvironment>(
      reinterpret_cast<void*>(GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")));
  // A loader without this export fails here, so callers never receive a null entry point.
  if (!create)
    return last_error("WebView2Loader.dll has no CreateCoreWebView2EnvironmentWithOptions");
  return create;
}

// The control's profile folder: <local app data>/<identifier>/EBWebView.
std::wstring user_data_folder() {
  // The result is empty if the known folder cannot be found. Both creation paths then pass
  // nullptr, and the runtime picks its default user data folder.
  PWSTR local = nullptr;
  std::wstring folder;
  // KF_FLAG_CREATE creates the local app data folder if it is missing; the identifier and
  // EBWebView subfolders are only joined onto the path here.
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &local))) {
    folder = (std::filesystem::path(local) / widen(config::kIdentifier) / L"EBWebView").wstring();
  }
  // The path buffer is freed whether or not the lookup succeeded, as SHGetKnownFolderPath
  // requires.
  if (local) CoTaskMemFree(local);
  return folder;
}

// What a failed start of the control means for the user.
Error webview_start_error(HRESULT hr) {
  // Only this code (HRESULT_FROM_WIN32(2), 0x80070002) is reported as a missing runtime; every
  // other HRESULT gets the generic start message.
  if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
    return hresult_error("the Microsoft Edge WebView2 Runtime is not installed", hr);
  }
  return hresult_error("the WebView2 control could not be started", hr);
}

// ----------------------------------------------------------------- creation

HRESULT on_process_failed(ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args);

// Handed by shared_ptr to a completion callback and polled by pump_until: the callback sets done,
// then result in the environment step or error in the controller step. create_webview reads them
// once the pump returns.
struct Creation {
  Com<ICoreWebView2Environment> environment;
  bool done = false;
  HRESULT result = S_OK;
  std::optional<Error> error;
};

// Everything the window needs from the control before the first page: the
// bridge, the document-start script and the navigation policy. A part that
// cannot be installed fails the whole: a page must never run without them.
Status configure(ICoreWebView2* view, const platform::MainWindowSpec& spec) {
  // The completion of each added script is ignored, because the script's id is never needed later.
  auto ignore = [](HRESULT, LPCWSTR) { return S_OK; };
  // The bridge script is added first, and a synchronous failure returns before any event handler
  // is on the view.
  HRESULT hr = view->AddScriptToExecuteOnDocumentCreated(
      widen(kBridgeScript).c_str(),
      callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
          IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, ignore)
          .get());
  if (FAILED(hr)) return hresult_error("the bridge script could not be added", hr);
  // An empty client script adds nothing. A non-empty one goes through main_frame_only before it is
  // added.
  if (!spec.document_start_script.empty()) {
    hr = view->AddScriptToExecuteOnDocumentCreated(
        widen(main_frame_only(spec.document_start_script)).c_str(),
        callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
            IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, ignore)
            .get());
    if (FAILED(hr)) return hresult_error("the document-start script could not be added", hr);
  }
  // The bridge and the navigation policy, in this order; the first that
  // cannot be added ends the configuration.
  Status added = add_handler(view, &ICoreWebView2::add_WebMessageReceived, "WebMessageReceived",
                             IID_ICoreWebView2WebMessageReceivedEventHandler, on_web_message);
  // Each handler is added only if the previous one succeeded, so the Status returned is that of
  // the first failure. Handlers added before it stay on the view, since their tokens are
  // discarded.
  if (added)
    added = add_handler(view, &ICoreWebView2::add_NavigationStarting, "NavigationStarting",
                        IID_ICoreWebView2NavigationStartingEventHandler, on_navigation_starting);
  if (added)
    added = add_handler(view, &ICoreWebView2::add_NewWindowRequested, "NewWindowRequested",
                        IID_ICoreWebView2NewWindowRequestedEventHandler, on_new_window);
  if (added)
    added = add_handler(view, &ICoreWebView2::add_ContentLoading, "ContentLoading",
                        IID_ICoreWebView2ContentLoadingEventHandler, on_content_loading);
  if (added)
    added = add_handler(view, &ICoreWebView2::add_SourceChanged, "SourceChanged",
                        IID_ICoreWebView2SourceChangedEventHandler, on_source_changed);
  if (!added) return added;
  // Recovery after a failed process is a help, not a condition of the start.
  if (Status recovery = add_handler(view, &ICoreWebView2::add_ProcessFailed, "ProcessFailed",
                                    IID_ICoreWebView2ProcessFailedEventHandler, on_process_failed);
      !recovery) {
    // A missing ProcessFailed handler is only logged, and configure still reports success.
    log::warn(log::kTarget,
              fmt::format("восстановление страницы не подключено: {}", recovery.error()));
  }
  return {};
}

}  // namespace

namespace {

// Pumps this thread's messages until `done` holds (the control's creation
// calls back through them). Posted jobs wait meanwhile. False when the loop
// was asked to end first; the request stays queued.
bool pump_until(const bool& done) {
  // creating_webview stays true for the whole pump, and every exit path clears it again before
  // jobs resume.
  auto& s = state();
  s.creating_webview = true;
  bool quit = false;
  int quit_code = 0;
  MSG msg{};
  while (!done) {
    // GetMessageW returns -1 on an error and 0 on WM_QUIT; any other value is an ordinary message.
    BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    // On an error the loop stops with done still false, so the caller sees a failure and no quit
    // is reposted.
    if (got == -1) break;
    if (got == 0) {
      quit = true;
      // WM_QUIT carries the exit code in wParam. It is kept so the quit can be posted again after
      // the held jobs.
      quit_code = static_cast<int>(msg.wParam);
      break;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  s.creating_webview = false;
  // Jobs held meanwhile run from the loop, before any job posted later.
  if (!s.held_jobs.empty()) PostMessageW(s.jobs, kRunJob, 0, 0);
  // GetMessage delivers WM_QUIT only once the queue holds no other message, so the kRunJob posted
  // above still runs before the loop ends.
  if (quit) PostQuitMessage(quit_code);
  // After a quit, done is still false, because the loop checks done before each GetMessageW. A
  // quit therefore always yields false.
  return done;
}

}  // namespace

namespace {

// The features' settings, on the current view (again after the control was
// made anew).
Status apply_user_agent(ICoreWebView2* view, const std::string& ua);
Status apply_password_autosave(ICoreWebView2* view);
Status apply_memory_use(ICoreWebView2* view, platform::MemoryUse use);

// Takes over a newly made controller: its view, the client's configuration
// and the features' handlers.
Status adopt(ICoreWebView2Controller* controller, const platform::MainWindowSpec& spec) {
  // get_CoreWebView2 hands over a referenced view. On success that reference moves into
  // state().view; if configuration fails, it is released here.
  ICoreWebView2* view = nullptr;
  HRESULT got = controller->get_CoreWebView2(&view);
  // A success code with a null view is reported as E_FAIL.
  if (FAILED(got) || !view) {
    return hresult_error("ICoreWebView2Controller::get_CoreWebView2 failed",
                         FAILED(got) ? got : E_FAIL);
  }
  // The view is configured before it is stored, so state() never holds a view that lacks the
  // bridge or the navigation policy.
  if (Status configured = configure(view, spec); !configured) {
    view->Release();
    return configured;
  }
  auto& s = state();
  // The completion callback's controller is only borrowed for the call. AddRef gives state() its
  // own reference, which release_webview drops.
  controller->AddRef();
  s.controller = controller;
  s.view = view;
  // The committed address and the pending string navigation describe the previous view's pages, so
  // they start empty on a new view.
  s.committed_address.clear();
  s.string_navigation_pending = false;
  // Runs after s.controller is set, because resize_webview returns early without a controller.
  resize_webview();
  (void)controller->put_IsVisible(TRUE);
  return {};
}

// The features' settings and handlers once more, on a control made anew.
void restore_features() {
  // Only settings the seam recorded after a successful apply are reapplied. Each failure is logged
  // and does not stop the next one.
  auto& s = state();
  auto* view = s.view;
  auto warn = [](const Status& done) {
    if (!done)
      log::warn(log::kTarget, fmt::format("страница восстановлена не полностью: {}", done.error()));
  };
  if (s.user_agent) warn(apply_user_agent(view, *s.user_agent));
  if (s.password_autosave) warn(apply_password_autosave(view));
  if (s.navigation_completed) warn(register_navigation_completed(view));
  if (s.permission) warn(register_permission(view));
  if (s.download_starting) warn(register_download_starting(view));
  // The theme is skipped for System, and the memory level is applied only when Low. These are the
  // values the new control's own defaults already match.
  if (s.theme != platform::Theme::System) warn(apply_page_theme(s.theme));
  if (s.memory_low) warn(apply_memory_use(view, platform::MemoryUse::Low));
}

// Closes and releases the controller, then the view, and clears both pointers. A second call
// therefore does nothing.
void release_webview() {
  auto& s = state();
  if (s.controller) {
    (void)s.controller->Close();
    s.controller->Release();
    s.controller = nullptr;
  }
  if (s.view) {
    s.view->Release();
    s.view = nullptr;
  }
}

// A making that failed (the runtime busy, the previous browser processes
// still holding the profile) is tried again, less and less often: the window
// shows nothing until it works.
void recreate_webview(const std::string& address, int failures = 0);

// The count is raised before the delay is derived, so the first failure asks recreate_retry_delay
// for attempt 1. A warning is written for attempts 1, 2, 3, 10, 20 and 30, then every tenth after
// that.
void not_recreated(const std::string& address, int failures, const std::string& error) {
  ++failures;
  const auto delay = webview::recreate_retry_delay(failures);
  // Said for the first few attempts and then every tenth, not once a minute for ever.
  if (failures <= 3 || failures % 10 == 0) {
    log::warn(log::kTarget,
              fmt::format("элемент страницы не создан заново: {}; попытка снова через {} с", error,
                          std::chrono::duration_cast<std::chrono::seconds>(delay).count()));
  }
  (void)post_job_after(delay, [address, failures] { recreate_webview(address, failures); });
}

// After the browser process failed: the control is made anew in the same
// window (a new environment, a new controller), then `address` is loaded.
void recreate_webview(const std::string& address, int failures) {
  // The failed control is dropped first, so the window shows nothing until a new control is
  // adopted. A retry also releases whatever a half-finished attempt left in state().
  release_webview();
  auto create = load_loader();
  if (!create) return not_recreated(address, failures, create.error());
  std::wstring folder = user_data_folder();
  // The profile folder is the one used at the first start, so saved data carries over. The
  // callbacks capture address and failures by value because they run after this function has
  // returned.
  HRESULT hr = (*create)(
      nullptr, folder.empty() ? nullptr : folder.c_str(), nullptr,
      callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
          IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
          [address, failures](HRESULT result, ICoreWebView2Environment* environment) {
            if (FAILED(result) || !environment) {
              not_recreated(address, failures,
                            webview_start_error(FAILED(result) ? result : E_FAIL).message);
              return S_OK;
            }
            // The new controller is made in state().window, the same window the previous control
            // occupied.
            HRESULT made = environment->CreateCoreWebView2Controller(
                state().window,
                callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                    IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                    [address, failures](HRESULT result, ICoreWebView2Controller* controller) {
                      if (FAILED(result) || !controller) {
                        not_recreated(address, failures,
                                      hresult_error("the WebView2 control could not be created",
                                                    FAILED(result) ? result : E_FAIL)
                                          .message);
                        return S_OK;
                      }
                      // adopt installs the bridge and the navigation policy. restore_features then
                      // reapplies the features before the page is loaded.
                      if (Status adopted = adopt(controller, state().spec); !adopted) {
                        not_recreated(address, failures, adopted.error());
                        return S_OK;
                      }
                      restore_features();
                      (void)state().view->Navigate(widen(address).c_str());
                      return S_OK;
                    })
                    .get());
            // A synchronous failure of CreateCoreWebView2Controller is retried like a failed
            // completion.
            if (FAILED(made)) {
              not_recreated(
                  address, failures,
                  hresult_error("ICoreWebView2Environment::CreateCoreWebView2Controller failed",
                                made)
                      .message);
            }
            return S_OK;
          })
          .get());
  // A synchronous failure of the environment call is retried as well; the callbacks above cover
  // failures that arrive asynchronously.
  if (FAILED(hr)) not_recreated(address, failures, webview_start_error(hr).message);
}

HRESULT on_process_failed(ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args) {
  // Starts from a value already mapped below, in case the read fails; a failed read is handed back
  // to the control.
  COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
  HRESULT hr = args->get_ProcessFailedKind(&kind);
  if (FAILED(hr)) return hr;
  webview::ProcessEnd end = webview::ProcessEnd::Crashed;
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
      end = webview::ProcessEnd::BrowserEnded;
      break;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
      end = webview::ProcessEnd::Crashed;
      break;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
      end = webview::ProcessEnd::Unresponsive;
      break;
    default:
      // Frame, GPU and utility processes: the control starts them again itself.
      return S_OK;
  }
  auto& s = state();
  // recover_page decides from the recovery state, the last committed address, the configured start
  // address and the current time. Only the step and the address or delay it returns are used here.
  const auto recovery = webview::recover_page(s.recovery, end, s.committed_address,
                                              s.spec.start_address, webview::RecoveryClock::now());
  switch (recovery.step) {
    case webview::RecoveryStep::Reload:
      // Reload and Navigate act on the view that raised the event, and their HRESULT goes back to
      // the control.
      return sender->Reload();
    case webview::RecoveryStep::Load:
      return sender->Navigate(widen(recovery.address).c_str());
    case webview::RecoveryStep::Recreate: {
      // Not from inside the failed control's own event; after the quiet time
      // where the browser ended again within it.
      std::string address = recovery.address;
      // Both branches run recreate_webview later from the loop, because it releases the control
      // whose event is still running.
      if (recovery.delay.count() > 0) {
        (void)post_job_after(recovery.delay, [address] { recreate_webview(address); });
      } else {
        (void)post_job([address] { recreate_webview(address); });
      }
      return S_OK;
    }
    // None leaves the view as it is.
    case webview::RecoveryStep::None:
      break;
  }
  return S_OK;
}

}  // namespace

// Works in two pumped phases, environment and then controller, each with its own Creation. The
// parent window is made only after the runtime has started.
Status create_webview(const platform::MainWindowSpec& spec,
                      const std::function<Result<HWND>()>& make_parent) {
  auto create = load_loader();
  if (!create) return fail(create.error());
  std::wstring folder = user_data_folder();

  // The environment first: without a runtime no window is made at all.
  auto creation = std::make_shared<Creation>();
  HRESULT hr = (*create)(nullptr, folder.empty() ? nullptr : folder.c_str(), nullptr,
                         callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
                             IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                             [creation](HRESULT result, ICoreWebView2Environment* env) {
                               creation->done = true;
                               // A successful call that delivers no environment is treated as
                               // E_FAIL.
                               creation->result = FAILED(result) ? result : (env ? S_OK : E_FAIL);
                               if (env) creation->environment = Com<ICoreWebView2Environment>(env);
                               return S_OK;
                             })
                             .get());
  if (FAILED(hr)) return webview_start_error(hr);
  if (!pump_until(creation->done)) {
    return fail("the loop ended before the WebView2 environment was created");
  }
  if (FAILED(creation->result)) return webview_start_error(creation->result);

  // The parent is made only now, so a missing runtime leaves no window behind.
  auto parent = make_parent();
  if (!parent) return fail(parent.error());

  Com<ICoreWebView2Environment> environment = creation->environment;
  // A fresh Creation gives the second pump a done flag that starts false; the environment is kept
  // separately in the local above.
  creation = std::make_shared<Creation>();
  hr = environment->CreateCoreWebView2Controller(
      *parent, callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                   IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                   [creation, spec](HRESULT result, ICoreWebView2Controller* controller) {
                     creation->done = true;
                     if (FAILED(result) || !controller) {
                       creation->error = hresult_error("the WebView2 control could not be created",
                                                       FAILED(result) ? result : E_FAIL);
                       return S_OK;
                     }
                     if (Status adopted = adopt(controller, spec); !adopted) {
                       creation->error = fail(adopted.error());
                     }
                     return S_OK;
                   })
                   .get());
  if (FAILED(hr)) {
    return hresult_error("ICoreWebView2Environment::CreateCoreWebView2Controller failed", hr);
  }
  if (!pump_until(creation->done)) {
    return fail("the loop ended before the WebView2 control was created");
  }
  // An error from the controller callback, including a failed adopt, ends creation.
  if (creation->error) return *creation->error;
  // A page theme that cannot be applied is logged and does not fail creation.
  if (spec.theme != platform::Theme::System) {
    if (Status page = apply_page_theme(spec.theme); !page) {
      log::warn(log::kTarget, fmt::format("тема страницы не применена: {}", page.error()));
    }
  }

  // The first load starts from the loop, after the caller has configured the
  // webview (user agent, handlers).
  std::string start = spec.start_address;
  (void)post_job([start] { start_page(start); });
  return {};
}

// Sets the preferred color scheme on the view's profile: Dark and Light map directly, and System
// maps to AUTO.
Status apply_page_theme(platform::Theme theme) {
  auto* view = state().view;
  if (!view) return no_webview();
  auto profile = profile_of(view);
  if (!profile) return fail(profile.error());
  const COREWEBVIEW2_PREFERRED_COLOR_SCHEME scheme =
      theme == platform::Theme::Dark    ? COREWEBVIEW2_PREFERRED_COLOR_SCHEME_DARK
      : theme == platform::Theme::Light ? COREWEBVIEW2_PREFERRED_COLOR_SCHEME_LIGHT
                                        : COREWEBVIEW2_PREFERRED_COLOR_SCHEME_AUTO;
  const HRESULT hr = (*profile)->put_PreferredColorScheme(scheme);
  if (FAILED(hr)) return hresult_error("ICoreWebView2Profile::put_PreferredColorScheme failed", hr);
  return {};
}

// Stretches the controller over the window's whole client rectangle, whose origin is 0,0. Without
// a controller or a window, nothing is done.
void resize_webview() {
  auto& s = state();
  if (!s.controller || !s.window) return;
  RECT bounds{};
  GetClientRect(s.window, &bounds);
  (void)s.controller->put_Bounds(bounds);
}

// Focus moves only when a controller exists; otherwise the call does nothing.
void focus_webview() {
  auto& s = state();
  if (s.controller) (void)s.controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

// ------------------------------------------------------------ the seam

namespace {

// UserAgent lives on ICoreWebView2Settings2, so a runtime without that interface fails here rather
// than at the property.
Result<Com<ICoreWebView2Settings2>> settings2(ICoreWebView2* view) {
  Com<ICoreWebView2Settings> settings;
  HRESULT hr = view->get_Settings(settings.put());
  if (FAILED(hr)) return hresult_error("ICoreWebView2::get_Settings failed", hr);
  Com<ICoreWebView2Settings2> settings2;
  hr = settings->QueryInterface(IID_ICoreWebView2Settings2, settings2.put_void());
  if (FAILED(hr)) return hresult_error("ICoreWebView2Settings2 is not available", hr);
  return settings2;
}

Status apply_user_agent(ICoreWebView2* view, const std::string& ua) {
  auto settings = settings2(view);
  if (!settings) return fail(settings.error());
  HRESULT hr = (*settings)->put_UserAgent(widen(ua).c_str());
  if (FAILED(hr)) return hresult_error("ICoreWebView2Settings2::put_UserAgent failed", hr);
  return {};
}

// Needs ICoreWebView2Settings4. A missing interface is an error, but a refusal of the property is
// not.
Status apply_password_autosave(ICoreWebView2* view) {
  Com<ICoreWebView2Settings> settings;
  HRESULT hr = view->get_Settings(settings.put());
  if (FAILED(hr)) return hresult_error("ICoreWebView2::get_Settings failed", hr);
  Com<ICoreWebView2Settings4> settings4;
  hr = settings->QueryInterface(IID_ICoreWebView2Settings4, settings4.put_void());
  if (FAILED(hr)) return hresult_error("ICoreWebView2Settings4 is not available", hr);
  // A refusal of the setting itself changes nothing the client relies on.
  (void)settings4->put_IsPasswordAutosaveEnabled(TRUE);
  return {};
}

// Low: the control trims its caches and working set and keeps less while the
// page goes on running; Normal: its usual behaviour again. Runtimes from before
// the interface have no levels.
Status apply_memory_use(ICoreWebView2* view, platform::MemoryUse use) {
  Com<ICoreWebView2_19> view19;
  HRESULT hr = view->QueryInterface(IID_ICoreWebView2_19, view19.put_void());
  if (FAILED(hr) || !view19) {
    return hresult_error("ICoreWebView2_19 is not available", FAILED(hr) ? hr : E_NOINTERFACE);
  }
  // Any level other than Low is written as NORMAL.
  hr = view19->put_MemoryUsageTargetLevel(use == platform::MemoryUse::Low
                                              ? COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_LOW
                                              : COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_NORMAL);
  if (FAILED(hr)) return hresult_error("ICoreWebView2_19::put_MemoryUsageTargetLevel failed", hr);
  return {};
}

// Each method runs its body through on_main and returns its result. The [&] captures rely on
// on_main calling the lambda before it returns. A setting or handler is recorded in state() only
// after it took effect, so restore_features reapplies exactly those.
class Win32WebviewControl final : public platform::WebviewControl {
 public:
  Result<std::string> user_agent() override {
    return on_main([]() -> Result<std::string> {
      auto* view = state().view;
      if (!view) return no_webview();
      auto settings = settings2(view);
      if (!settings) return fail(settings.error());
      LPWSTR ua = nullptr;
      HRESULT hr = (*settings)->get_UserAgent(&ua);
      if (FAILED(hr)) return hresult_error("ICoreWebView2Settings2::get_UserAgent failed", hr);
      // take converts the runtime-allocated string and frees it.
      return take(ua);
    });
  }
  Status set_user_agent(const std::string& ua) override {
    return on_main([&]() -> Status {
      auto* view = state().view;
      if (!view) return no_webview();
      Status applied = apply_user_agent(view, ua);
      // The user agent is recorded only if it was applied.
      if (applied) state().user_agent = ua;
      return applied;
    });
  }
  Status enable_password_autosave() override {
    return on_main([]() -> Status {
      auto* view = state().view;
      if (!view) return no_webview();
      Status applied = apply_password_autosave(view);
      if (applied) state().password_autosave = true;
      return applied;
    });
  }
  Status on_navigation_completed(
      std::function<void(const platform::NavigationCompleted&)> handler) override {
    return on_main([&]() -> Status {
      auto* view = state().view;
      if (!view) return no_webview();
      // The handler is registered on the view before it is stored, so a failed registration leaves
      // any previous handler in place.
      if (Status added = register_navigation_completed(view); !added) return added;
      state().navigation_completed = std::move(handler);
      return {};
    });
  }
  Status navigate_to_string(const std::string& html) override {
    return on_main([&]() -> Status {
      auto* view = state().view;
      if (!view) return no_webview();
      // The flag is set before the call and cleared if the call fails synchronously. adopt also
      // clears it on a new view.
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
      if (Status added = register_permission(view); !added) return added;
      state().permission = std::move(handler);
      return {};
    });
  }
  // Only checks that the profile's permission interface can be obtained; success means
  // reset_permission can work on this runtime.
  Status permission_store() override {
    return on_main([]() -> Status {
      auto* view = state().view;
      if (!view) return no_webview();
      auto profile = profile4(view);
      if (!profile) return fail(profile.error());
      return {};
    });
  }
  Status reset_permission(platform::PermissionKind kind, const std::string& origin,
                          std::function<void(Status)> completion) override {
    return on_main([&]() -> Status {
      auto* view = state().view;
      if (!view) return no_webview();
      auto profile = profile4(view);
      if (!profile) return fail(profile.error());
      // PermissionKind is cast through int, so its values must match COREWEBVIEW2_PERMISSION_KIND.
      // The DEFAULT state clears the saved decision for that origin.
      HRESULT hr = (*profile)->SetPermissionState(
          static_cast<COREWEBVIEW2_PERMISSION_KIND>(static_cast<int>(kind)), widen(origin).c_str(),
          COREWEBVIEW2_PERMISSION_STATE_DEFAULT,
          callback<ICoreWebView2SetPermissionStateCompletedHandler>(
              IID_ICoreWebView2SetPermissionStateCompletedHandler,
              [completion](HRESULT result) {
                // The completion may be empty. When set, it receives an error Status for a failed
                // HRESULT and an empty Status otherwise.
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
      if (Status added = register_download_starting(view); !added) return added;
      state().download_starting = std::move(handler);
      return {};
    });
  }
  // Always fails without touching the view, since the language cannot be chosen through this
  // control.
  Status set_spell_checking_language(const std::string&) override {
    return fail("WebView2 checks spelling in the languages of the user's Windows settings");
  }
  Status set_memory_use(platform::MemoryUse use) override {
    return on_main([use]() -> Status {
      auto* view = state().view;
      if (!view) return no_webview();
      Status applied = apply_memory_use(view, use);
      // memory_low is true only for Low, so after a later Normal a remade control is left at its
      // default level.
      if (applied) state().memory_low = use == platform::MemoryUse::Low;
      return applied;
    });
  }
};

}  // namespace

// Every instance works on the same state(), so several controls act on the one webview.
std::unique_ptr<platform::WebviewControl> make_webview_control(platform::Shell&) {
  return std::make_unique<Win32WebviewControl>();
}

}  // namespace velmora::win32
