// WebKitGTK events mapped onto the webview-control seam.
#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "app/launch.hpp"
#include "platform/gtk/backend.hpp"
#include "platform/gtk/internal.hpp"
#include "platform/gtk/webext_protocol.hpp"
#include "platform/log.hpp"
#include "webview/downloads.hpp"
#include "webview/offline.hpp"
#include "webview/recovery.hpp"

namespace velmora::gtk {
namespace {

using velmora::Status;
namespace wes = webview;

// How WebKitGTK's load failures map onto the web error statuses the offline
// screen understands. Only failures to reach the server become one of the six
// connection failures:
//   name not resolved (GResolverError NOT_FOUND / TEMPORARY_FAILURE) -> 13 HostNameNotResolved
//   connection refused (G_IO_ERROR_CONNECTION_REFUSED)                -> 12 CannotConnect
//   timed out (G_IO_ERROR_TIMED_OUT)                                  ->  7 Timeout
//   reset / closed / broken pipe (G_IO_ERROR_CONNECTION_CLOSED,
//     G_IO_ERROR_BROKEN_PIPE)                                         -> 10 ConnectionReset
//   network unreachable / disconnected (G_IO_ERROR_NETWORK_UNREACHABLE,
//     G_IO_ERROR_NOT_CONNECTED)                                       -> 11 Disconnected
//   host unreachable (G_IO_ERROR_HOST_UNREACHABLE)                    ->  6 ServerUnreachable
// Everything else is not a connection failure: a cancelled load
// (WEBKIT_NETWORK_ERROR_CANCELLED, or a load interrupted by a policy
// decision) -> 14 OperationCanceled, TLS failures -> 5 CertificateIsInvalid,
// any other error -> 16 UnexpectedError.
int web_error_status(const GError* error) {
  if (!error) return wes::kUnknown;
  if (error->domain == G_RESOLVER_ERROR) {
    return error->code == G_RESOLVER_ERROR_INTERNAL ? wes::kUnexpectedError
                                                    : wes::kHostNameNotResolved;
  }
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_CONNECTION_REFUSED:
        return wes::kCannotConnect;
      case G_IO_ERROR_TIMED_OUT:
        return wes::kTimeout;
      case G_IO_ERROR_CONNECTION_CLOSED:  // also G_IO_ERROR_BROKEN_PIPE
        return wes::kConnectionReset;
      case G_IO_ERROR_NETWORK_UNREACHABLE:
      case G_IO_ERROR_NOT_CONNECTED:
        return wes::kDisconnected;
      case G_IO_ERROR_HOST_UNREACHABLE:
        return wes::kServerUnreachable;
      case G_IO_ERROR_CANCELLED:
        return wes::kOperationCanceled;
      default:
        return wes::kUnexpectedError;
    }
  }
  if (error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED) {
    return wes::kOperationCanceled;
  }
  if (error->domain == WEBKIT_POLICY_ERROR &&
      error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) {
    return wes::kOperationCanceled;
  }
  if (error->domain == G_TLS_ERROR) return wes::kCertificateIsInvalid;
  return wes::kUnexpectedError;
}

// Set while a navigation-completed handler runs; tells load-failed whether
// the handler replaced WebKit's error page with a page of its own.
bool g_replaced_page = false;

void report(platform::NavigationCompleted event) {
  auto& s = state();
  if (!s.navigation_completed) return;
  g_replaced_page = false;
  s.navigation_completed(event);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                        gpointer) {
  auto& s = state();
  s.load_failed = true;
  s.provisional = false;
  std::string address = failing_uri ? failing_uri : "";
  if (address.starts_with(webext::kStoppedAddress) ||
      (!s.refused_navigation.empty() && address == s.refused_navigation)) {
    // Refused on purpose; the page stays.
    s.refused_navigation.clear();
    return TRUE;
  }
  platform::NavigationCompleted event;
  event.is_success = false;
  event.web_error_status = web_error_status(error);
  event.http_status = 0;
  event.source = failing_uri ? failing_uri : "";
  report(event);
  // A page of our own replaces WebKit's error page.
  return g_replaced_page;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  auto& s = state();
  if (event == WEBKIT_LOAD_STARTED) {
    s.load_failed = false;
    s.provisional = true;
    return;
  }
  if (event == WEBKIT_LOAD_COMMITTED) {
    // The new document replaces the old one only now: a load that the
    // navigation policy stops before it commits leaves the page, its address
    // and its busy state as they were.
    const char* uri = webkit_web_view_get_uri(view);
    s.committed_address = uri ? uri : "";
    s.provisional = false;
    s.page_process_down = false;
    s.media_requesters.clear();
    s.top_page_opens.clear();
    // Capture grants belong to the document that asked: WebKit would hand a
    // grant on to later documents of the same origin without asking again.
    webkit_web_view_set_microphone_capture_state(view, WEBKIT_MEDIA_CAPTURE_STATE_NONE);
    webkit_web_view_set_camera_capture_state(view, WEBKIT_MEDIA_CAPTURE_STATE_NONE);
    if (s.spec.on_load_started) s.spec.on_load_started();
    return;
  }
  if (event != WEBKIT_LOAD_FINISHED || s.load_failed) return;
  platform::NavigationCompleted completed;
  completed.is_success = true;
  WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
  WebKitURIResponse* response = resource ? webkit_web_resource_get_response(resource) : nullptr;
  completed.http_status =
      response ? static_cast<int>(webkit_uri_response_get_status_code(response)) : 0;
  const char* uri = webkit_web_view_get_uri(view);
  completed.source = uri ? uri : "";
  report(completed);
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  auto& s = state();
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
  auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
  if (webkit_user_media_permission_is_for_display_device(media)) return FALSE;
  bool video = webkit_user_media_permission_is_for_video_device(media);
  platform::PermissionRequest req;
  req.kind = video ? platform::PermissionKind::Camera : platform::PermissionKind::Microphone;
  req.source = s.committed_address;
  auto decide = [&](const platform::PermissionRequest& r) {
    return s.permission ? s.permission(r) : platform::PermissionDecision::Default;
  };
  // WebKit does not say which document asks. It asks for the calls one at a
  // time, in the order they were made, and the extension announced each call
  // with its document before WebKit saw it; calls that ended without asking
  // are gone from the list. So this request is the oldest call still running.
  // None announced means nobody known: the user is asked.
  platform::PermissionDecision decision = platform::PermissionDecision::Default;
  if (!s.media_requesters.empty()) {
    req.uri = s.media_requesters.front().address;
    s.media_requesters.erase(s.media_requesters.begin());
    decision = decide(req);
  }
  if (decision == platform::PermissionDecision::Allow) {
    // WebKitGTK never stores media decisions; the grant lasts for this request.
    webkit_permission_request_allow(request);
    return TRUE;
  }
  // WebKitGTK has no prompt of its own: ask the user.
  if (!s.dialogs) {
    webkit_permission_request_deny(request);
    return TRUE;
  }
  g_object_ref(request);
  std::string site = req.uri.empty() ? req.source : req.uri;
  if (auto parsed = app::parse_address(site)) site = parsed->origin();
  Status asked = s.dialogs->ask_media_permission(site, req.kind, [request](bool allow) {
    if (allow)
      webkit_permission_request_allow(request);
    else
      webkit_permission_request_deny(request);
    g_object_unref(request);
  });
  if (!asked) {
    webkit_permission_request_deny(request);
    g_object_unref(request);
  }
  return TRUE;
}

// ---------------------------------------------------------------- downloads

constexpr std::size_t kDownloadNameBytes = 255 - sizeof(".wkdownload") + 1 - sizeof(" (999)") + 1;

// A destination in `dir` for a suggested name, cleaned (never a path, no
// hidden file), without overwriting an existing file ("name (1).ext", ...).
std::filesystem::path unique_destination(const std::filesystem::path& dir,
                                         const std::string& suggested) {
  // WebKit writes to "<name>.wkdownload" until the transfer ends, and a name
  // already taken gets " (n)": both must still fit in 255 bytes.
  const std::string name = webview::safe_download_name(suggested, kDownloadNameBytes);
  std::filesystem::path base(name);
  std::string stem = base.stem().string();
  std::string ext = base.extension().string();
  std::error_code ec;
  std::filesystem::path candidate = dir / name;
  for (int n = 1; std::filesystem::exists(candidate, ec); ++n) {
    candidate = dir / fmt::format("{} ({}){}", stem, n, ext);
  }
  return candidate;
}

class GtkDownload final : public platform::Download,
                          public std::enable_shared_from_this<GtkDownload> {
 public:
  explicit GtkDownload(WebKitDownload* download) : download_(download) {
    g_object_ref(download_);
    g_signal_connect(download_, "decide-destination", G_CALLBACK(on_decide_destination), this);
    g_signal_connect(download_, "finished", G_CALLBACK(on_finished), this);
    g_signal_connect(download_, "failed", G_CALLBACK(on_failed), this);
  }
  ~GtkDownload() override {
    g_signal_handlers_disconnect_by_data(download_, this);
    g_object_unref(download_);
  }

  Result<platform::DownloadState> state() override { return state_; }
  Status on_state_changed(std::function<void()> handler) override {
    handler_ = std::move(handler);
    return {};
  }

  // Keeps itself alive until the download ends.
  void hold() { self_ = shared_from_this(); }

 private:
  static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
    auto dir = gtk::make_paths()->download_dir();
    if (!dir) {
      webkit_download_cancel(download);
      return TRUE;
    }
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    auto path = unique_destination(*dir, suggested ? suggested : "");
    webkit_download_set_allow_overwrite(download, FALSE);
    webkit_download_set_destination(download, path.c_str());
    return TRUE;
  }
  static void on_finished(WebKitDownload*, gpointer data) {
    auto* self = static_cast<GtkDownload*>(data);
    if (self->state_ == platform::DownloadState::InProgress) {
      self->change(platform::DownloadState::Completed);
    }
    self->self_.reset();
  }
  static void on_failed(WebKitDownload*, GError*, gpointer data) {
    static_cast<GtkDownload*>(data)->change(platform::DownloadState::Interrupted);
  }
  void change(platform::DownloadState next) {
    state_ = next;
    if (handler_) handler_();
  }

  WebKitDownload* download_;
  platform::DownloadState state_ = platform::DownloadState::InProgress;
  std::function<void()> handler_;
  std::shared_ptr<GtkDownload> self_;
};

// How long a load started by the user, or by the main frame's document, may
// take to turn into a download.
constexpr gint64 kRecentLoadUs = 30 * G_USEC_PER_SEC;

void remember(std::vector<BackendState::RecentLoad>& loads, const std::string& address) {
  gint64 now = g_get_monotonic_time();
  std::erase_if(loads,
                [&](const BackendState::RecentLoad& l) { return now - l.at > kRecentLoadUs; });
  if (loads.size() >= 32) loads.erase(loads.begin());
  loads.push_back({address, now});
}

// Whether `address` is one of the recent loads; a match is used up.
bool take(std::vector<BackendState::RecentLoad>& loads, const std::string& address) {
  gint64 now = g_get_monotonic_time();
  for (auto it = loads.begin(); it != loads.end(); ++it) {
    if (it->address == address && now - it->at <= kRecentLoadUs) {
      loads.erase(it);
      return true;
    }
  }
  return false;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  auto& s = state();
  if (s.download_requested) {
    WebKitURIRequest* request = webkit_download_get_request(download);
    platform::DownloadOrigin origin;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    origin.address = uri ? uri : "";
    SoupMessageHeaders* headers = request ? webkit_uri_request_get_http_headers(request) : nullptr;
    const char* referrer = headers ? soup_message_headers_get_one(headers, "Referer") : nullptr;
    origin.referrer = referrer ? referrer : "";
    origin.top_address = s.committed_address;
    origin.top_document = take(s.top_document_loads, origin.address);
    origin.user_gesture = take(s.user_loads, origin.address);
    if (!s.download_requested(origin)) {
      webkit_download_cancel(download);
      return;
    }
  }
  show_download(download);
  auto tracked = std::make_shared<GtkDownload>(download);
  tracked->hold();
  if (state().download_starting) state().download_starting(tracked);
}

}  // namespace

void note_user_navigation(const std::string& address) { remember(state().user_loads, address); }
void note_top_document_load(const std::string& address) {
  remember(state().top_document_loads, address);
}

namespace {

class GtkWebviewControl final : public platform::WebviewControl {
 public:
  Result<std::string> user_agent() override {
    return on_main([]() -> Result<std::string> {
      if (!state().view) return fail("the webview does not exist");
      const char* ua = webkit_settings_get_user_agent(webkit_web_view_get_settings(state().view));
      return std::string(ua ? ua : "");
    });
  }
  Status set_user_agent(const std::string& ua) override {
    return on_main([&]() -> Status {
      if (!state().view) return fail("the webview does not exist");
      webkit_settings_set_user_agent(webkit_web_view_get_settings(state().view), ua.c_str());
      return {};
    });
  }
  Status enable_password_autosave() override {
    return on_main([]() -> Status {
      if (!state().view) return fail("the webview does not exist");
      return enable_passwords(state().view);
    });
  }
  Status on_navigation_completed(
      std::function<void(const platform::NavigationCompleted&)> handler) override {
    state().navigation_completed = std::move(handler);
    return {};
  }
  Status navigate_to_string(const std::string& html) override {
    return on_main([&]() -> Status {
      if (!state().view) return fail("the webview does not exist");
      gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(html.data()), html.size());
      std::string address = own_document_prefix() + encoded;
      g_free(encoded);
      g_replaced_page = true;
      // Started from the loop: the failing load is still being torn down.
      load_uri_later(address);
      return {};
    });
  }
  Status on_permission_requested(
      std::function<platform::PermissionDecision(const platform::PermissionRequest&)> handler)
      override {
    state().permission = std::move(handler);
    return {};
  }
  Status reset_permission(platform::PermissionKind, const std::string&,
                          std::function<void(Status)> completion) override {
    // WebKitGTK remembers no media decisions: nothing to clear.
    if (completion) completion(Status{});
    return {};
  }
  Status set_spell_checking_language(const std::string& code) override {
    return on_main([&]() -> Status {
      if (!state().view) return fail("the webview does not exist");
      gtk::set_spell_checking_language(webkit_web_view_get_context(state().view), code);
      return {};
    });
  }
  Status set_memory_use(platform::MemoryUse use) override {
    return on_main([&]() -> Status {
      if (!state().view) return fail("the webview does not exist");
      WebKitWebContext* context = webkit_web_view_get_context(state().view);
      // The document viewer's model keeps no pages for Back and the smallest
      // memory cache; switching to it prunes what the web process holds.
      // Clearing the memory cache drops the decoded resources at once; the
      // disk cache stays, so the next show loads nothing again.
      if (use == platform::MemoryUse::Low) {
        webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        webkit_website_data_manager_clear(webkit_web_view_get_website_data_manager(state().view),
                                          WEBKIT_WEBSITE_DATA_MEMORY_CACHE, 0, nullptr, nullptr,
                                          nullptr);
      } else {
        webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_WEB_BROWSER);
      }
      return {};
    });
  }
  Status on_download_starting(
      std::function<void(std::shared_ptr<platform::Download>)> handler) override {
    state().download_starting = std::move(handler);
    return {};
  }
  Status on_download_requested(
      std::function<bool(const platform::DownloadOrigin&)> handler) override {
    state().download_requested = std::move(handler);
    return {};
  }
};

// Same-document changes of the shown page (history.pushState, fragments).
// The view's address also changes when a load starts, possibly before the
// load-changed signal says so: it is read once the loop is idle again, and
// only when no main-frame load is pending.
void on_uri_changed(WebKitWebView*, GParamSpec*, gpointer) {
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer) -> gboolean {
        auto& s = state();
        if (s.provisional || !s.view) return G_SOURCE_REMOVE;
        const char* uri = webkit_web_view_get_uri(s.view);
        if (uri && *uri) s.committed_address = uri;
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
}

webview::ProcessEnd process_end(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return webview::ProcessEnd::Crashed;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return webview::ProcessEnd::OutOfMemory;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return webview::ProcessEnd::EndedByClient;
  }
  return webview::ProcessEnd::Crashed;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer) {
  auto& s = state();
  s.page_process_down = true;
  s.provisional = false;
  const auto recovery = webview::recover_page(s.recovery, process_end(reason), s.committed_address,
                                              s.spec.start_address, webview::RecoveryClock::now());
  switch (recovery.step) {
    case webview::RecoveryStep::Reload:
      webkit_web_view_reload(view);
      break;
    case webview::RecoveryStep::Load:
    case webview::RecoveryStep::Recreate:
      load_uri_later(recovery.address);
      break;
    case webview::RecoveryStep::None:
      break;
  }
}

}  // namespace

void connect_webview_signals(WebKitWebView* view) {
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "notify::uri", G_CALLBACK(on_uri_changed), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  WebKitWebContext* context = webkit_web_view_get_context(view);
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

std::unique_ptr<platform::WebviewControl> make_webview_control(platform::Shell&) {
  return std::make_unique<GtkWebviewControl>();
}

}  // namespace velmora::gtk
