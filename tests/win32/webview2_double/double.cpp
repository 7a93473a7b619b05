// A scripted stand-in for WebView2Loader.dll and the WebView2 control behind
// it, for running the real velmora.exe under Wine. It implements the
// environment, controller, webview, settings, profile, event-argument and
// download interfaces the client uses (every other method answers E_NOTIMPL,
// from stubs generated out of the SDK header), records every call the client
// makes, and raises the control's events when the test asks.
//
// The test listens on 127.0.0.1:<VELMORA_WEBVIEW2_DOUBLE_PORT>; the double
// connects when the client asks for an environment. Both sides send one JSON
// object per line. The double sends {"call": <method>, ...} for every call of
// the client and {"reply": <seq>, ...} for every request; the test sends
// {"seq": <n>, "op": <what>, ...}, which runs on the client's main thread.
//
// VELMORA_WEBVIEW2_DOUBLE_REFUSE names methods (comma-separated) that fail
// with E_FAIL, e.g. "add_NavigationStarting,get_Profile";
// VELMORA_WEBVIEW2_DOUBLE_VIEW_VERSION makes it an older runtime's webview.
#include <windows.h>
#include <winsock2.h>
// The headers below build on windows.h.
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "WebView2.h"
#include "webview2_stubs.hpp"

namespace {

using Json = nlohmann::json;

// ------------------------------------------------------------------ texts

std::string narrow(LPCWSTR text) {
  // Null and empty both give an empty string, so optional texts such as an unset user data folder
  // can be passed straight through.
  if (!text) return {};
  // With length -1 the count includes the terminating NUL: L"ab" gives n = 3, so the string below
  // gets n - 1 = 2 bytes, and the second call writes the NUL into the slot std::string keeps after
  // its end.
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  // n is 0 when the conversion fails and 1 for an empty text; both end here with an empty string.
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  // The explicit length keeps the terminator out of the count, so n is exactly the number of
  // UTF-16 units, and embedded NULs are converted like any other character.
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  // A failed conversion returns 0, which leaves an empty result.
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// A copy the caller frees with CoTaskMemFree, as the control's texts are.
HRESULT give(const std::string& text, LPWSTR* out) {
  // The text is handed out in the control's own convention: the caller owns the block and frees it
  // with CoTaskMemFree.
  if (!out) return E_POINTER;
  std::wstring wide = widen(text);
  // The + 1 leaves room for the terminator that callers of LPWSTR getters expect.
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(wchar_t)));
  if (!copy) return E_OUTOFMEMORY;
  std::copy(wide.begin(), wide.end(), copy);
  copy[wide.size()] = L'\0';
  *out = copy;
  return S_OK;
}

// ---------------------------------------------------------------- channel

SOCKET channel = INVALID_SOCKET;
// Two threads send: the reader thread sends its replies and the client's main thread sends its
// recorded calls. Each whole line is written under this lock so lines never interleave.
std::mutex send_mutex;
// The message-only window that every completion and every test request is routed through. It
// belongs to the thread that first asked for an environment.
HWND control_window = nullptr;
// Methods that fail: how many more times (-1: always).
std::map<std::string, int> refusals;
// VELMORA_WEBVIEW2_DOUBLE_HOLD=1: the first controller is made only when the
// test asks ("release_controller"), so the test can act while the client waits.
bool hold_controller = false;
// VELMORA_WEBVIEW2_DOUBLE_VIEW_VERSION=<n>: the webview answers QueryInterface
// only up to ICoreWebView2_<n>, as an older runtime does (default: 19).
int view_version = 19;
// A controller creation's completion handler, still holding the reference taken in
// CreateCoreWebView2Controller, that waits here for "release_controller" while hold_controller is
// set.
ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* held_controller = nullptr;

void send_line(const Json& message) {
  // The replace error handler turns ill-formed UTF-8 in recorded texts into U+FFFD instead of
  // throwing. Dumping without indentation keeps each message on one line, which the line framing
  // of the channel needs.
  std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  std::lock_guard<std::mutex> lock(send_mutex);
  const char* data = line.data();
  std::size_t left = line.size();
  // send may take only part of the buffer, so the loop advances by what was sent; it gives up
  // silently once a send fails or when no socket was ever opened.
  while (left > 0 && channel != INVALID_SOCKET) {
    // Each call is capped at 1 MiB so the length fits the int that send takes.
    int sent = send(channel, data, static_cast<int>(std::min<std::size_t>(left, 1 << 20)), 0);
    if (sent <= 0) return;
    data += sent;
    left -= static_cast<std::size_t>(sent);
  }
}

void record(const std::string& call, Json fields = Json::object()) {
  fields["call"] = call;
  send_line(fields);
}

// A method the test asked to fail: recorded with "refused" and E_FAIL.
bool refused(const std::string& method, Json fields = Json::object()) {
  // A method that is missing or has a count of 0 goes through. A count of -1 refuses every call. A
  // positive count is spent one per refusal, so times = 2 refuses the next two calls and then lets
  // later ones through.
  auto it = refusals.find(method);
  if (it == refusals.end() || it->second == 0) return false;
  if (it->second > 0) --it->second;
  // Refused calls are still recorded, with the fields they carried, so the test sees that the
  // client tried.
  fields["refused"] = true;
  record(method, std::move(fields));
  return true;
}

// ---------------------------------------------------------------- objects

template <class Stubs>
class Object : public Stubs {
 public:
  // The IIDs this object answers to besides IUnknown; any other IID gets E_NOINTERFACE.
  explicit Object(std::vector<const IID*> iids) : iids_(std::move(iids)) {}
  virtual ~Object() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    bool known = IsEqualIID(riid, IID_IUnknown);
    for (const IID* iid : iids_) known = known || IsEqualIID(riid, *iid);
    if (!known) return E_NOINTERFACE;
    *out = static_cast<Stubs*>(this);
    // The reference handed out belongs to the caller, who releases it, as COM requires.
    this->AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is atomic because references may be dropped on any thread. The object deletes
    // itself when the last reference goes.
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::vector<const IID*> iids_;
  // Starts at 1, which is the reference of whoever called new; a Ref adopts that reference without
  // another AddRef.
  std::atomic<ULONG> refs_{1};
};

// An owning pointer for the double's own objects.
template <class T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  // Adopts the reference a fresh Object starts with, so Ref(new X) leaves a count of 1, and the
  // object is deleted when that Ref goes.
  explicit Ref(T* fresh) : p(fresh) {}
  // Copies share the object, and each copy holds its own reference.
  Ref(const Ref& o) : p(o.p) {
    if (p) p->AddRef();
  }
  // The argument is taken by value and swapped, so the old pointer is released when the parameter
  // is destroyed. Self-assignment works because the copy already holds an extra reference.
  Ref& operator=(Ref o) {
    std::swap(p, o.p);
    return *this;
  }
  ~Ref() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
  T* get() const { return p; }
};

// The handlers of one event, in the order they were added.
template <class Handler>
class Event {
 public:
  // Refusal is checked first, so a refused add is recorded as refused even when its arguments are
  // null.
  HRESULT add(const char* method, Handler* handler, EventRegistrationToken* token) {
    if (refused(method)) return E_FAIL;
    if (!handler || !token) return E_POINTER;
    // The event keeps its own reference to each handler it holds.
    handler->AddRef();
    handlers_.push_back(handler);
    // Tokens count from 1 in the order handlers were added: the third handler gets the value 3.
    token->value = static_cast<std::int64_t>(handlers_.size());
    record(method);
    return S_OK;
  }
  // Every handler's HRESULT, in order.
  template <class... A>
  Json fire(A... args) {
    Json results = Json::array();
    // Iterates over a copy, so a handler added during an Invoke doesn't disturb the loop; it is
    // only called on the next fire.
    auto handlers = handlers_;
    for (Handler* handler : handlers) {
      // The extra reference keeps the handler alive through its own Invoke.
      handler->AddRef();
      // Each HRESULT goes into the array as a number: one handler returning S_OK gives [0], and no
      // handlers gives [].
      results.push_back(static_cast<long>(handler->Invoke(args...)));
      handler->Release();
    }
    return results;
  }
  std::size_t size() const { return handlers_.size(); }

 private:
  std::vector<Handler*> handlers_;
};

// ---------------------------------------------------------------- settings

class Settings final : public Object<ICoreWebView2Settings4Stubs> {
 public:
  Settings()
      : Object({&IID_ICoreWebView2Settings, &IID_ICoreWebView2Settings2,
                &IID_ICoreWebView2Settings3, &IID_ICoreWebView2Settings4}) {}
  HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR* ua) override {
    // Returns the stored agent, which starts as the default below and follows each accepted
    // put_UserAgent.
    if (refused("get_UserAgent")) return E_FAIL;
    return give(user_agent, ua);
  }
  HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR ua) override {
    // The refused record carries the attempted value, so the test can tell which agent was
    // rejected.
    if (refused("put_UserAgent", {{"value", narrow(ua)}})) return E_FAIL;
    user_agent = narrow(ua);
    record("put_UserAgent", {{"value", user_agent}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsPasswordAutosaveEnabled(BOOL value) override {
    if (refused("put_IsPasswordAutosaveEnabled")) return E_FAIL;
    record("put_IsPasswordAutosaveEnabled", {{"value", value != FALSE}});
    return S_OK;
  }

  // The agent a client reads before it changes anything.
  std::string user_agent =
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/120.0.0.0 Safari/537.36 Edg/120.0.0.0";
};

class Profile final : public Object<ICoreWebView2Profile4Stubs> {
 public:
  Profile()
      : Object({&IID_ICoreWebView2Profile, &IID_ICoreWebView2Profile2, &IID_ICoreWebView2Profile3,
                &IID_ICoreWebView2Profile4}) {}
  HRESULT STDMETHODCALLTYPE
  put_PreferredColorScheme(COREWEBVIEW2_PREFERRED_COLOR_SCHEME value) override {
    if (refused("put_PreferredColorScheme")) return E_FAIL;
    record("put_PreferredColorScheme", {{"value", static_cast<int>(value)}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetPermissionState(
      COREWEBVIEW2_PERMISSION_KIND kind, LPCWSTR origin, COREWEBVIEW2_PERMISSION_STATE state,
      ICoreWebView2SetPermissionStateCompletedHandler* completed) override {
    // The fields are built before the refusal check so that a refused call carries them too.
    Json fields = {{"kind", static_cast<int>(kind)},
                   {"origin", narrow(origin)},
                   {"state", static_cast<int>(state)}};
    if (refused("SetPermissionState", fields)) return E_FAIL;
    record("SetPermissionState", fields);
    // The completion runs synchronously with S_OK before this method returns, so the client's
    // continuation runs inside its own call.
    if (completed) completed->Invoke(S_OK);
    return S_OK;
  }
};

// ---------------------------------------------------------------- arguments

class WebMessageArgs final : public Object<ICoreWebView2WebMessageReceivedEventArgsStubs> {
 public:
  WebMessageArgs(std::string source, std::string json)
      : Object({&IID_ICoreWebView2WebMessageReceivedEventArgs}),
        source_(std::move(source)),
        json_(std::move(json)) {}
  // The source and JSON come back exactly as the test set them, as a fresh CoTaskMem copy on every
  // call.
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override { return give(source_, source); }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) override {
    return give(json_, json);
  }

 private:
  std::string source_, json_;
};

class NavigationStartingArgs final : public Object<ICoreWebView2NavigationStartingEventArgsStubs> {
 public:
  // user is what the client reads from get_IsUserInitiated; get_IsRedirected always reports FALSE.
  NavigationStartingArgs(std::string uri, bool user)
      : Object({&IID_ICoreWebView2NavigationStartingEventArgs}),
        uri_(std::move(uri)),
        user_(user) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return give(uri_, uri); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override {
    if (!user) return E_POINTER;
    *user = user_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* redirected) override {
    if (!redirected) return E_POINTER;
    *redirected = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override {
    if (!cancel) return E_POINTER;
    *cancel = cancel_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    // The last value put is what run reports as "cancel" after every handler has run.
    cancel_ = cancel;
    record("put_Cancel", {{"value", cancel != FALSE}});
    return S_OK;
  }
  // Read by run once the event has fired, so the last handler to call put_Cancel decides the
  // reply.
  bool cancelled() const { return cancel_; }

 private:
  std::string uri_;
  bool user_;
  BOOL cancel_ = FALSE;
};

class NewWindowArgs final : public Object<ICoreWebView2NewWindowRequestedEventArgsStubs> {
 public:
  NewWindowArgs(std::string uri, bool user)
      : Object({&IID_ICoreWebView2NewWindowRequestedEventArgs}),
        uri_(std::move(uri)),
        user_(user) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return give(uri_, uri); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override {
    if (!user) return E_POINTER;
    *user = user_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    // As with put_Cancel above, the last value put becomes "handled" in the reply.
    handled_ = handled;
    record("put_Handled", {{"value", handled != FALSE}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override {
    if (!handled) return E_POINTER;
    *handled = handled_;
    return S_OK;
  }
  bool handled() const { return handled_; }

 private:
  std::string uri_;
  bool user_;
  BOOL handled_ = FALSE;
};

class NavigationCompletedArgs final
    : public Object<ICoreWebView2NavigationCompletedEventArgs2Stubs> {
 public:
  // status goes out unchanged as a raw COREWEBVIEW2_WEB_ERROR_STATUS value and http as the HTTP
  // status code. The test's defaults are success, 0 and 200.
  NavigationCompletedArgs(bool success, int status, int http)
      : Object({&IID_ICoreWebView2NavigationCompletedEventArgs,
                &IID_ICoreWebView2NavigationCompletedEventArgs2}),
        success_(success),
        status_(status),
        http_(http) {}
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* success) override {
    if (!success) return E_POINTER;
    *success = success_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* status) override {
    if (!status) return E_POINTER;
    *status = static_cast<COREWEBVIEW2_WEB_ERROR_STATUS>(status_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_HttpStatusCode(int* http) override {
    if (!http) return E_POINTER;
    *http = http_;
    return S_OK;
  }

 private:
  bool success_;
  int status_, http_;
};

class PermissionArgs final : public Object<ICoreWebView2PermissionRequestedEventArgs3Stubs> {
 public:
  // When with_args3 is false, only the first args interface is answered, so a query for the Args2
  // or Args3 interface gets E_NOINTERFACE, as with an older runtime.
  PermissionArgs(int kind, std::string uri, bool with_args3)
      : Object(with_args3
                   ? std::vector<const IID*>{&IID_ICoreWebView2PermissionRequestedEventArgs,
                                             &IID_ICoreWebView2PermissionRequestedEventArgs2,
                                             &IID_ICoreWebView2PermissionRequestedEventArgs3}
                   : std::vector<const IID*>{&IID_ICoreWebView2PermissionRequestedEventArgs}),
        kind_(kind),
        uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return give(uri_, uri); }
  HRESULT STDMETHODCALLTYPE get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* kind) override {
    if (!kind) return E_POINTER;
    *kind = static_cast<COREWEBVIEW2_PERMISSION_KIND>(kind_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override {
    if (!user) return E_POINTER;
    *user = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_PERMISSION_STATE* state) override {
    if (!state) return E_POINTER;
    *state = state_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE state) override {
    state_ = state;
    record("put_State", {{"value", static_cast<int>(state)}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_SavesInProfile(BOOL saves) override {
    saves_ = saves != FALSE;
    record("put_SavesInProfile", {{"value", saves != FALSE}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_SavesInProfile(BOOL* saves) override {
    if (!saves) return E_POINTER;
    *saves = saves_;
    return S_OK;
  }
  // Merged into the reply of fire_PermissionRequested, so the test sees the state and the
  // persistence flag the handlers left behind.
  Json outcome() const {
    return {{"state", static_cast<int>(state_)}, {"saves_in_profile", saves_}};
  }

 private:
  int kind_;
  std::string uri_;
  COREWEBVIEW2_PERMISSION_STATE state_ = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
  // Starts true, so a reply stays true when no handler calls put_SavesInProfile.
  bool saves_ = true;
};

class DownloadOperation final : public Object<ICoreWebView2DownloadOperationStubs> {
 public:
  // state is a raw COREWEBVIEW2_DOWNLOAD_STATE value from the test; id is only kept.
  DownloadOperation(std::string id, int state)
      : Object({&IID_ICoreWebView2DownloadOperation}), id_(std::move(id)), state_(state) {}
  HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_DOWNLOAD_STATE* state) override {
    if (!state) return E_POINTER;
    *state = static_cast<COREWEBVIEW2_DOWNLOAD_STATE>(state_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CanResume(BOOL* can) override {
    if (!can) return E_POINTER;
    *can = can_resume_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_StateChanged(ICoreWebView2StateChangedEventHandler* handler,
                                             EventRegistrationToken* token) override {
    return state_changed_.add("add_StateChanged", handler, token);
  }
  // The new state and resume flag are stored before the handlers run, so a handler that calls
  // get_State or get_CanResume during StateChanged sees the new values. The sender is this
  // operation and the event arguments are null.
  Json change(int state, bool can_resume) {
    state_ = state;
    can_resume_ = can_resume;
    return state_changed_.fire(static_cast<ICoreWebView2DownloadOperation*>(this),
                               static_cast<IUnknown*>(nullptr));
  }
  // Reported to the test as "state_handlers", so it can check that the client subscribed during
  // DownloadStarting.
  std::size_t handlers() const { return state_changed_.size(); }

 private:
  std::string id_;
  int state_;
  BOOL can_resume_ = FALSE;
  Event<ICoreWebView2StateChangedEventHandler> state_changed_;
};

class DownloadStartingArgs final : public Object<ICoreWebView2DownloadStartingEventArgsStubs> {
 public:
  // Keeps the operation without a reference of its own; in run, a Ref and the webview's downloads
  // map hold it while the event fires.
  explicit DownloadStartingArgs(DownloadOperation* operation)
      : Object({&IID_ICoreWebView2DownloadStartingEventArgs}), operation_(operation) {}
  HRESULT STDMETHODCALLTYPE
  get_DownloadOperation(ICoreWebView2DownloadOperation** operation) override {
    if (!operation) return E_POINTER;
    // The caller gets its own reference to the operation.
    operation_->AddRef();
    *operation = operation_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    // Only recorded, with a "download" prefix that tells these calls apart from the navigation
    // arguments' calls of the same name.
    record("download put_Cancel", {{"value", cancel != FALSE}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    record("download put_Handled", {{"value", handled != FALSE}});
    return S_OK;
  }

 private:
  DownloadOperation* operation_;
};

class ProcessFailedArgs final : public Object<ICoreWebView2ProcessFailedEventArgsStubs> {
 public:
  explicit ProcessFailedArgs(int kind)
      : Object({&IID_ICoreWebView2ProcessFailedEventArgs}), kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override {
    if (!kind) return E_POINTER;
    *kind = static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(kind_);
    return S_OK;
  }

 private:
  int kind_;
};

class ContentLoadingArgs final : public Object<ICoreWebView2ContentLoadingEventArgsStubs> {
 public:
  ContentLoadingArgs() : Object({&IID_ICoreWebView2ContentLoadingEventArgs}) {}
  HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* error) override {
    // Content never loads as an error page here.
    if (!error) return E_POINTER;
    *error = FALSE;
    return S_OK;
  }
};

class SourceChangedArgs final : public Object<ICoreWebView2SourceChangedEventArgsStubs> {
 public:
  explicit SourceChangedArgs(bool new_document)
      : Object({&IID_ICoreWebView2SourceChangedEventArgs}), new_document_(new_document) {}
  HRESULT STDMETHODCALLTYPE get_IsNewDocument(BOOL* value) override {
    if (!value) return E_POINTER;
    *value = new_document_;
    return S_OK;
  }

 private:
  bool new_document_;
};

// ------------------------------------------------------------------ webview

// The webview's interfaces, ICoreWebView2 to ICoreWebView2_<view_version>.
std::vector<const IID*> view_interfaces() {
  const std::vector<const IID*> all = {
      &IID_ICoreWebView2,    &IID_ICoreWebView2_2,  &IID_ICoreWebView2_3,  &IID_ICoreWebView2_4,
      &IID_ICoreWebView2_5,  &IID_ICoreWebView2_6,  &IID_ICoreWebView2_7,  &IID_ICoreWebView2_8,
      &IID_ICoreWebView2_9,  &IID_ICoreWebView2_10, &IID_ICoreWebView2_11, &IID_ICoreWebView2_12,
      &IID_ICoreWebView2_13, &IID_ICoreWebView2_14, &IID_ICoreWebView2_15, &IID_ICoreWebView2_16,
      &IID_ICoreWebView2_17, &IID_ICoreWebView2_18, &IID_ICoreWebView2_19};
  // Clamped to 1..19: version 12 keeps ICoreWebView2 to ICoreWebView2_12, so a query for
  // ICoreWebView2_13 fails; 0 acts as 1 and 40 acts as 19.
  const auto count = static_cast<std::size_t>(std::clamp(view_version, 1, 19));
  return {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count)};
}

class WebView final : public Object<ICoreWebView2_19Stubs> {
 public:
  // Each webview makes its settings and profile once. Every get_Settings or get_Profile hands out
  // that same object with a new reference, so a value put through one pointer is seen through any
  // other.
  WebView() : Object(view_interfaces()), settings_(new Settings), profile_(new Profile) {}

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
    if (refused("get_Settings")) return E_FAIL;
    if (!settings) return E_POINTER;
    settings_->AddRef();
    *settings = settings_.get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
    // Returns the source last set by set_source, fire_ContentLoading or fire_NavigationCompleted;
    // Navigate leaves it unchanged.
    if (refused("get_Source")) return E_FAIL;
    return give(source, uri);
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    // Navigate only records the call; any navigation events that should follow are raised by the
    // test.
    if (refused("Navigate", {{"uri", narrow(uri)}})) return E_FAIL;
    record("Navigate", {{"uri", narrow(uri)}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override {
    if (refused("NavigateToString")) return E_FAIL;
    record("NavigateToString", {{"html", narrow(html)}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reload() override {
    if (refused("Reload")) return E_FAIL;
    record("Reload");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script,
      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) override {
    if (refused("AddScriptToExecuteOnDocumentCreated")) return E_FAIL;
    record("AddScriptToExecuteOnDocumentCreated", {{"script", narrow(script)}});
    // The completion runs synchronously with a fixed id before the method returns.
    if (done) done->Invoke(S_OK, L"script");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* done) override {
    if (refused("ExecuteScript")) return E_FAIL;
    record("ExecuteScript", {{"script", narrow(script)}});
    // The script's result is always the JSON text null.
    if (done) done->Invoke(S_OK, L"null");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    if (refused("PostWebMessageAsJson")) return E_FAIL;
    record("PostWebMessageAsJson", {{"json", narrow(json)}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Profile(ICoreWebView2Profile** profile) override {
    if (refused("get_Profile")) return E_FAIL;
    if (!profile) return E_POINTER;
    profile_->AddRef();
    *profile = profile_.get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  put_MemoryUsageTargetLevel(COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL level) override {
    // A refused call records the level it would have set, and the stored level stays unchanged.
    if (refused("put_MemoryUsageTargetLevel", {{"value", static_cast<int>(level)}})) return E_FAIL;
    memory_level_ = level;
    record("put_MemoryUsageTargetLevel", {{"value", static_cast<int>(level)}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  get_MemoryUsageTargetLevel(COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL* level) override {
    if (!level) return E_POINTER;
    *level = memory_level_;
    return S_OK;
  }

// Each use declares add_ and remove_ for one event, plus an Event member with the event's own
// name, which run fires directly. The name that is recorded and checked against refusals is "add_"
// or "remove_" followed by the event name.
#define VELMORA_DOUBLE_EVENT(Name, Handler)                                                        \
  HRESULT STDMETHODCALLTYPE add_##Name(Handler* handler, EventRegistrationToken* token) override { \
    return Name.add("add_" #Name, handler, token);                                                 \
  }                                                                                                \
  HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken) override {                       \
    record("remove_" #Name);                                                                       \
    return S_OK;                                                                                   \
  }                                                                                                \
  Event<Handler> Name;

  VELMORA_DOUBLE_EVENT(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler)
  VELMORA_DOUBLE_EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler)
  VELMORA_DOUBLE_EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler)
  VELMORA_DOUBLE_EVENT(ContentLoading, ICoreWebView2ContentLoadingEventHandler)
  VELMORA_DOUBLE_EVENT(SourceChanged, ICoreWebView2SourceChangedEventHandler)
  VELMORA_DOUBLE_EVENT(ProcessFailed, ICoreWebView2ProcessFailedEventHandler)
  VELMORA_DOUBLE_EVENT(NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler)
  VELMORA_DOUBLE_EVENT(PermissionRequested, ICoreWebView2PermissionRequestedEventHandler)
  VELMORA_DOUBLE_EVENT(DownloadStarting, ICoreWebView2DownloadStartingEventHandler)
#undef VELMORA_DOUBLE_EVENT

  std::string source = "about:blank";
  // Operations stored under the id the test gave them, so download_state can reach one long after
  // its DownloadStarting. A repeated id replaces the earlier operation, and the Ref assignment
  // releases the old one.
  std::map<std::string, Ref<DownloadOperation>> downloads;

 private:
  Ref<Settings> settings_;
  Ref<Profile> profile_;
  COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL memory_level_ =
      COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_NORMAL;
};

class Controller final : public Object<ICoreWebView2ControllerStubs> {
 public:
  // view_ takes no reference here; in control_proc, current_view holds the reference the webview
  // started with.
  explicit Controller(WebView* view) : Object({&IID_ICoreWebView2Controller}), view_(view) {}
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) override {
    if (refused("get_CoreWebView2")) return E_FAIL;
    if (!view) return E_POINTER;
    view_->AddRef();
    *view = view_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    // Only the size is recorded; the position isn't checked.
    record("put_Bounds",
           {{"width", bounds.right - bounds.left}, {"height", bounds.bottom - bounds.top}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    record("put_IsVisible", {{"value", visible != FALSE}});
    return S_OK;
  }
  // Accepted without a record.
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Close() override {
    record("Close");
    return S_OK;
  }

 private:
  WebView* view_;
};

// The webview the test talks to: the last one made.
Ref<WebView> current_view;
// Each new controller replaces the previous one, which is released.
Ref<Controller> current_controller;

// Private messages to control_window, in the WM_APP range that an application may use for its own
// messages; each carries a pointer in lParam.
constexpr UINT kRun = WM_APP + 1;          // lParam: Request*
constexpr UINT kController = WM_APP + 2;   // lParam: the creation's completion handler
constexpr UINT kEnvironment = WM_APP + 3;  // lParam: the environment's completion handler

class Environment final : public Object<ICoreWebView2EnvironmentStubs> {
 public:
  Environment() : Object({&IID_ICoreWebView2Environment}) {}
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    if (refused("CreateCoreWebView2Controller")) return E_FAIL;
    if (!handler) return E_POINTER;
    record("CreateCoreWebView2Controller", {{"parent", parent != nullptr}});
    // This reference is given up in control_proc once the completion has run.
    handler->AddRef();
    // The control completes later, from the caller's message loop; when the
    // test holds it, once the test lets it.
    if (hold_controller) {
      held_controller = handler;
      return S_OK;
    }
    // Posting makes the completion come from the message loop after this call returns, never
    // inside it.
    PostMessageW(control_window, kController, 0, reinterpret_cast<LPARAM>(handler));
    return S_OK;
  }
};

// ------------------------------------------------------------ the test's requests

// Top-level windows of this process of a class, with their titles.
struct Found {
  // The class name to match, and the windows found so far, which travel together through
  // EnumWindows' LPARAM.
  std::wstring class_name;
  std::vector<HWND> windows;
};

std::vector<HWND> windows_of_class(const wchar_t* class_name, bool message_only = false) {
  Found found{class_name, {}};
  if (message_only) {
    HWND w = nullptr;
    // EnumWindows doesn't list message-only windows, so they are walked with FindWindowExW under
    // HWND_MESSAGE, each call starting after the window found before it.
    while ((w = FindWindowExW(HWND_MESSAGE, w, class_name, nullptr)) != nullptr) {
      found.windows.push_back(w);
    }
    return found.windows;
  }
  // EnumWindows sees every top-level window on the desktop, so the process id filter keeps only
  // the client's. The lambda captures nothing, which lets it convert to the callback type.
  EnumWindows(
      [](HWND w, LPARAM data) -> BOOL {
        auto* f = reinterpret_cast<Found*>(data);
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        wchar_t name[256] = {};
        // A class name longer than 255 characters is cut short here and won't match.
        GetClassNameW(w, name, 256);
        if (pid == GetCurrentProcessId() && f->class_name == name) f->windows.push_back(w);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found.windows;
}

std::string window_text(HWND w) {
  wchar_t text[1024] = {};
  GetWindowTextW(w, text, 1024);
  return narrow(text);
}

// The texts of a dialog's static controls.
std::vector<std::string> dialog_texts(HWND dialog) {
  std::vector<std::string> texts;
  // Walks the dialog's direct children in z-order. Only controls of class Static are collected, so
  // buttons and edit boxes are left out.
  for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    wchar_t name[64] = {};
    GetClassNameW(child, name, 64);
    if (std::wstring(name) == L"Static") texts.push_back(window_text(child));
  }
  return texts;
}

// Lives on the reader thread's stack; the main thread fills out while the reader waits inside
// SendMessageW.
struct Request {
  Json in;
  Json out = Json::object();
};

// Runs on the thread that owns control_window, which is the client's thread, so handlers fired
// here run where the real control would call them.
void run(Request& r) {
  const std::string op = r.in.value("op", "");
  WebView* view = current_view.get();
  // Does nothing, so its reply only proves that the main thread has reached this point and has
  // handled every request sent before it.
  if (op == "sync") return;
  if (op == "release_controller") {
    // Clearing the hold makes later controller creations complete without waiting; "held" tells
    // whether a creation was waiting.
    hold_controller = false;
    r.out["held"] = held_controller != nullptr;
    if (held_controller) {
      PostMessageW(control_window, kController, 0, reinterpret_cast<LPARAM>(held_controller));
      held_controller = nullptr;
    }
    return;
  }
  // Events can fire only once a webview exists, which happens when the first controller is
  // created.
  if (!view && op.rfind("fire_", 0) == 0) {
    r.out["error"] = "no webview";
    return;
  }
  if (op == "set_source") {
    view->source = r.in.value("uri", "");
  } else if (op == "fire_WebMessageReceived") {
    Ref<WebMessageArgs> args(
        new WebMessageArgs(r.in.value("source", view->source), r.in.value("json", "")));
    r.out["results"] = view->WebMessageReceived.fire(
        static_cast<ICoreWebView2*>(view),
        static_cast<ICoreWebView2WebMessageReceivedEventArgs*>(args.get()));
  } else if (op == "fire_NavigationStarting") {
    Ref<NavigationStartingArgs> args(
        new NavigationStartingArgs(r.in.value("uri", ""), r.in.value("user", true)));
    r.out["results"] = view->NavigationStarting.fire(
        static_cast<ICoreWebView2*>(view),
        static_cast<ICoreWebView2NavigationStartingEventArgs*>(args.get()));
    r.out["cancel"] = args->cancelled();
  } else if (op == "fire_NewWindowRequested") {
    Ref<NewWindowArgs> args(new NewWindowArgs(r.in.value("uri", ""), r.in.value("user", true)));
    r.out["results"] = view->NewWindowRequested.fire(
        static_cast<ICoreWebView2*>(view),
        static_cast<ICoreWebView2NewWindowRequestedEventArgs*>(args.get()));
    r.out["handled"] = args->handled();
  } else if (op == "fire_ContentLoading") {
    // A given uri becomes the source first, so handlers that call get_Source during the event see
    // the page being loaded.
    if (r.in.contains("uri")) view->source = r.in.value("uri", "");
    Ref<ContentLoadingArgs> args(new ContentLoadingArgs);
    r.out["results"] =
        view->ContentLoading.fire(static_cast<ICoreWebView2*>(view),
                                  static_cast<ICoreWebView2ContentLoadingEventArgs*>(args.get()));
  } else if (op == "fire_NavigationCompleted") {
    if (r.in.contains("uri")) view->source = r.in.value("uri", "");
    Ref<NavigationCompletedArgs> args(new NavigationCompletedArgs(
        r.in.value("success", true), r.in.value("status", 0), r.in.value("http", 200)));
    r.out["results"] = view->NavigationCompleted.fire(
        static_cast<ICoreWebView2*>(view),
        static_cast<ICoreWebView2NavigationCompletedEventArgs*>(args.get()));
  } else if (op == "fire_PermissionRequested") {
    // Defaults are kind 1 and a runtime that answers the Args3 interface.
    Ref<PermissionArgs> args(new PermissionArgs(r.in.value("kind", 1), r.in.value("uri", ""),
                                                r.in.value("args3", true)));
    r.out["results"] = view->PermissionRequested.fire(
        static_cast<ICoreWebView2*>(view),
        static_cast<ICoreWebView2PermissionRequestedEventArgs*>(args.get()));
    r.out.update(args->outcome());
  } else if (op == "fire_DownloadStarting") {
    const std::string id = r.in.value("id", "");
    Ref<DownloadOperation> operation(new DownloadOperation(id, r.in.value("state", 0)));
    // The map keeps the operation alive after this request ends, so later download_state requests
    // can raise StateChanged on it.
    view->downloads[id] = operation;
    Ref<DownloadStartingArgs> args(new DownloadStartingArgs(operation.get()));
    r.out["results"] = view->DownloadStarting.fire(
        static_cast<ICoreWebView2*>(view),
        static_cast<ICoreWebView2DownloadStartingEventArgs*>(args.get()));
    r.out["state_handlers"] = operation->handlers();
  } else if (op == "download_state") {
    auto it =
        view ? view->downloads.find(r.in.value("id", "")) : decltype(view->downloads)::iterator();
    if (!view || it == view->downloads.end()) {
      r.out["error"] = "no such download";
      return;
    }
    // Defaults are state 2 and can_resume false.
    r.out["results"] = it->second->change(r.in.value("state", 2), r.in.value("can_resume", false));
  } else if (op == "refuse") {
    // The method fails the next `times` calls (-1: always) from now on.
    refusals[r.in.value("method", "")] = r.in.value("times", -1);
  } else if (op == "fire_ProcessFailed") {
    Ref<ProcessFailedArgs> args(new ProcessFailedArgs(r.in.value("kind", 1)));
    r.out["results"] =
        view->ProcessFailed.fire(static_cast<ICoreWebView2*>(view),
                                 static_cast<ICoreWebView2ProcessFailedEventArgs*>(args.get()));
  } else if (op == "handlers") {
    // Every count is 0 until a webview exists.
    r.out = {{"WebMessageReceived", view ? view->WebMessageReceived.size() : 0},
             {"NavigationStarting", view ? view->NavigationStarting.size() : 0},
             {"NavigationCompleted", view ? view->NavigationCompleted.size() : 0},
             {"PermissionRequested", view ? view->PermissionRequested.size() : 0},
             {"DownloadStarting", view ? view->DownloadStarting.size() : 0},
             {"ProcessFailed", view ? view->ProcessFailed.size() : 0}};
  } else if (op == "send_message") {
    // A message to a window of the client: the main window, or the tray's.
    const std::string target = r.in.value("window", "main");
    std::vector<HWND> found =
        target == "main"
            ? windows_of_class(L"VelmoraMainWindow")
            : windows_of_class(widen(target).c_str(), r.in.value("message_only", false));
    if (found.empty()) {
      r.out["error"] = "no such window";
      return;
    }
    // The message and both parameters default to 0.
    const UINT message = r.in.value("message", 0u);
    const WPARAM wparam = r.in.value("wparam", 0ull);
    const LPARAM lparam = r.in.value("lparam", 0ll);
    // Posted when what it does may end the client before it could answer.
    if (r.in.value("post", false)) {
      r.out["posted"] = PostMessageW(found.front(), message, wparam, lparam) != FALSE;
      return;
    }
    // SendMessageW waits for the window's answer, so the reply carries the window procedure's
    // LRESULT.
    r.out["result"] = static_cast<long long>(SendMessageW(found.front(), message, wparam, lparam));
  } else if (op == "dialogs") {
    Json dialogs = Json::array();
    // "#32770" is the system's dialog box class; hidden dialogs are skipped.
    for (HWND dialog : windows_of_class(L"#32770")) {
      if (!IsWindowVisible(dialog)) continue;
      dialogs.push_back({{"title", window_text(dialog)}, {"texts", dialog_texts(dialog)}});
    }
    r.out["dialogs"] = dialogs;
  } else if (op == "answer_dialogs") {
    int answered = 0;
    for (HWND dialog : windows_of_class(L"#32770")) {
      // Posted rather than sent, so the dialog handles the click after this request returns. Every
      // dialog of the class is answered, visible or not, and the default button is IDNO.
      PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(r.in.value("button", IDNO), BN_CLICKED), 0);
      ++answered;
    }
    r.out["answered"] = answered;
  } else if (op == "window") {
    auto found = windows_of_class(L"VelmoraMainWindow");
    if (found.empty()) {
      r.out["error"] = "no main window";
      return;
    }
    RECT rect{};
    // The rectangle is in screen coordinates.
    GetWindowRect(found.front(), &rect);
    r.out = {{"visible", IsWindowVisible(found.front()) != FALSE},
             {"x", rect.left},
             {"y", rect.top},
             {"width", rect.right - rect.left},
             {"height", rect.bottom - rect.top}};
  } else if (op == "move_window") {
    auto found = windows_of_class(L"VelmoraMainWindow");
    if (found.empty()) {
      r.out["error"] = "no main window";
      return;
    }
    // Defaults are 0, 0, 800 and 600. SWP_NOZORDER and SWP_NOACTIVATE keep the z-order and the
    // focus unchanged.
    r.out["moved"] = SetWindowPos(found.front(), nullptr, r.in.value("x", 0), r.in.value("y", 0),
                                  r.in.value("width", 800), r.in.value("height", 600),
                                  SWP_NOZORDER | SWP_NOACTIVATE) != FALSE;
  } else {
    r.out["error"] = "unknown op " + op;
  }
}

LRESULT CALLBACK control_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case kRun: {
      auto* request = reinterpret_cast<Request*>(lparam);
      try {
        // nlohmann::json throws when a field has the wrong type, e.g. "uri": 5. The error goes
        // into the reply instead of escaping the window procedure.
        run(*request);
      } catch (const std::exception& e) {
        request->out["error"] = std::string("double: ") + e.what();
      }
      return 0;
    }
    case kController: {
      auto* handler =
          reinterpret_cast<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler*>(lparam);
      // Every completed creation makes a fresh webview and controller. Assigning them releases the
      // previous ones, and the test's requests go to the new webview from then on.
      current_view = Ref<WebView>(new WebView);
      current_controller = Ref<Controller>(new Controller(current_view.get()));
      // The client's completion runs synchronously here, so it has added its handlers before
      // "controller created" is recorded with the HRESULT it returned.
      HRESULT hr = handler->Invoke(S_OK, current_controller.get());
      record("controller created", {{"handler_result", static_cast<long>(hr)}});
      // Balances the AddRef taken when the creation was requested.
      handler->Release();
      return 0;
    }
    case kEnvironment: {
      auto* handler =
          reinterpret_cast<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*>(lparam);
      // The double's reference ends with this case, so the environment lives on only through
      // references the client's handler takes.
      Ref<Environment> environment(new Environment);
      handler->Invoke(S_OK, environment.get());
      handler->Release();
      return 0;
    }
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// Runs on its own thread for as long as the connection lasts, and ends when recv fails or the test
// closes the socket.
void read_requests() {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    int got = recv(channel, chunk, sizeof chunk, 0);
    if (got <= 0) return;
    // TCP can split or join lines, so bytes are buffered and only complete lines are handled:
    // "{...}\n{.." handles the first object and keeps the rest for the next recv.
    buffer.append(chunk, static_cast<std::size_t>(got));
    std::size_t end;
    while ((end = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      Request request;
      // Parsing without exceptions yields a discarded value for bad JSON, which is answered with
      // reply -1.
      request.in = Json::parse(line, nullptr, false);
      if (request.in.is_discarded()) {
        send_line({{"reply", -1}, {"error", "not JSON"}});
        continue;
      }
      // SendMessageW from this thread waits until the window's thread has run the request, so
      // request stays valid and out is complete when the reply goes out. The wait lasts until the
      // client's thread pumps messages.
      SendMessageW(control_window, kRun, 0, reinterpret_cast<LPARAM>(&request));
      // The reply carries the request's seq, or -1 when it had none.
      request.out["reply"] = request.in.value("seq", -1);
      send_line(request.out);
    }
  }
}

}  // namespace

// A client that ends takes VELMORA_WEBVIEW2_DOUBLE_EXIT_DELAY_MS longer to
// be gone (its state is written by then): shows who waits for its end.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  // In DLL_PROCESS_DETACH a non-null reserved means the process is ending rather than the DLL
  // being freed, so the delay applies only at process exit.
  if (reason == DLL_PROCESS_DETACH && reserved != nullptr) {
    char delay[16] = {};
    if (GetEnvironmentVariableA("VELMORA_WEBVIEW2_DOUBLE_EXIT_DELAY_MS", delay, sizeof delay)) {
      // A value atoi can't read gives 0, which means no delay.
      Sleep(static_cast<DWORD>(std::atoi(delay)));
    }
  }
  return TRUE;
}

namespace {

bool connect_channel() {
  // Only the first successful call connects; later calls return at once while the channel is open.
  if (channel != INVALID_SOCKET) return true;
  char port[16] = {};
  // Without a port the double acts as if no runtime were there, and the caller reports
  // ERROR_FILE_NOT_FOUND.
  if (!GetEnvironmentVariableA("VELMORA_WEBVIEW2_DOUBLE_PORT", port, sizeof port)) return false;
  char refuse[1024] = {};
  if (GetEnvironmentVariableA("VELMORA_WEBVIEW2_DOUBLE_REFUSE", refuse, sizeof refuse)) {
    std::string list = refuse;
    std::size_t start = 0;
    // Splits on commas and skips empty names. For "a,b" the loop takes a (start 0, comma 1), then
    // b (start 2, comma at the end, 3), and stops at start 4; "a,,b" likewise refuses a and b.
    while (start <= list.size()) {
      std::size_t comma = list.find(',', start);
      if (comma == std::string::npos) comma = list.size();
      // Names from the environment are refused on every call (-1).
      if (comma > start) refusals[list.substr(start, comma - start)] = -1;
      start = comma + 1;
    }
  }
  char version[8] = {};
  // Only positive versions are taken; view_interfaces clamps larger ones to 19.
  if (GetEnvironmentVariableA("VELMORA_WEBVIEW2_DOUBLE_VIEW_VERSION", version, sizeof version) &&
      std::atoi(version) > 0) {
    view_version = std::atoi(version);
  }
  char hold[8] = {};
  hold_controller =
      GetEnvironmentVariableA("VELMORA_WEBVIEW2_DOUBLE_HOLD", hold, sizeof hold) && hold[0] == '1';
  WSADATA wsa{};
  // Winsock must be started in the process before sockets can be made; 2.2 is the version asked
  // for.
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(std::atoi(port)));
  // The test listens on loopback only.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    closesocket(s);
    return false;
  }
  // Set only after connect succeeds; a failed attempt leaves INVALID_SOCKET, so the next
  // environment request tries again.
  channel = s;

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = control_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"VelmoraWebView2Double";
  RegisterClassExW(&wc);
  // A message-only window made on the calling thread: it is never shown, and everything posted or
  // sent to it is handled in that thread's message loop.
  control_window = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   wc.hInstance, nullptr);
  // The reader starts only after control_window exists, because it sends every request there.
  std::thread(read_requests).detach();
  return true;
}

}  // namespace

// Exported under the name the client calls in the loader DLL.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions*,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  if (!connect_channel()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  // Records only whether a browser folder was given, but the user data folder in full.
  Json fields = {{"browser_folder", browser_folder != nullptr},
                 {"user_data_folder", narrow(user_data_folder)}};
  // Refusal is checked once the channel exists, so the refused call can still be recorded.
  if (refused("CreateCoreWebView2EnvironmentWithOptions", fields)) return E_FAIL;
  record("CreateCoreWebView2EnvironmentWithOptions", fields);
  if (!handler) return E_POINTER;
  handler->AddRef();
  // The completion comes later from the client's message loop; control_proc releases the reference
  // taken above.
  PostMessageW(control_window, kEnvironment, 0, reinterpret_cast<LPARAM>(handler));
  return S_OK;
}
