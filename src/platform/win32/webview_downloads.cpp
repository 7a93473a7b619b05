// Downloads of the WebView2 control: the download operation behind the
// Download seam, and the handler that reports each download that starts.
#include <windows.h>

#include <functional>
#include <memory>
#include <utility>

#include "platform/win32/webview.hpp"

namespace velmora::win32 {
namespace {

// Wraps a WebView2 download operation as a platform::Download. on_download, hooked to
// DownloadStarting by register_download_starting, builds one shared Win32Download for each
// download that starts and hands it to the state's download_starting callback; with no callback
// set the operation is simply released. The wrapper holds its own COM reference to the operation
// for as long as it lives, and each state query reads the operation afresh. Registering a
// state-change handler makes the object hold a shared_ptr to itself. The state-change callback
// drops that hold once ended() sees the download completed, or interrupted with no way to resume.
class Win32Download final : public platform::Download,
                            public std::enable_shared_from_this<Win32Download> {
 public:
  explicit Win32Download(ICoreWebView2DownloadOperation* operation) : operation_(operation) {
    // The caller's reference is not kept, so this AddRef and the Release in the destructor pair up
    // over the wrapper's lifetime.
    operation_->AddRef();
  }
  ~Win32Download() override { operation_->Release(); }

  Result<platform::DownloadState> state() override {
    COREWEBVIEW2_DOWNLOAD_STATE st = COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
    HRESULT hr = operation_->get_State(&st);
    if (FAILED(hr)) return hresult_error("ICoreWebView2DownloadOperation::get_State failed", hr);
    // The conversion goes by numeric value, so platform::DownloadState must number its states as
    // the COM enum does.
    return static_cast<platform::DownloadState>(static_cast<int>(st));
  }
  // Once the handler is registered, the download keeps itself alive until it
  // has ended (completed, or interrupted for good), so that every change
  // reaches the handler.
  Status on_state_changed(std::function<void()> handler) override {
    EventRegistrationToken token{};
    std::weak_ptr<Win32Download> weak = weak_from_this();
    HRESULT hr = operation_->add_StateChanged(
        callback<ICoreWebView2StateChangedEventHandler>(
            IID_ICoreWebView2StateChangedEventHandler,
            [weak, handler = std::move(handler)](ICoreWebView2DownloadOperation*, IUnknown*) {
              // Locked before the client's handler runs, so the object outlives the reset of self_
              // below until this callback returns.
              auto self = weak.lock();
              if (handler) handler();
              if (self && self->ended()) self->self_.reset();
              return S_OK;
            })
            .get(),
        &token);
    if (FAILED(hr)) return hresult_error("add_StateChanged failed", hr);
    // weak_from_this is empty when the object is not owned by a shared_ptr; then there is no owner
    // to share, and no self-hold is taken.
    if (!weak.expired()) self_ = shared_from_this();
    return {};
  }

 private:
  bool ended() {
    COREWEBVIEW2_DOWNLOAD_STATE st = COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
    if (FAILED(operation_->get_State(&st))) return false;
    if (st == COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED) return true;
    if (st != COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED) return false;
    // A failed get_CanResume leaves the download counted as not ended, so the self-hold stays.
    BOOL can_resume = TRUE;
    return SUCCEEDED(operation_->get_CanResume(&can_resume)) && !can_resume;
  }

  ICoreWebView2DownloadOperation* operation_;
  std::shared_ptr<Win32Download> self_;
};

HRESULT on_download(ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
  Com<ICoreWebView2DownloadOperation> operation;
  HRESULT got = args->get_DownloadOperation(operation.put());
  if (FAILED(got)) return got;
  if (!operation) return E_POINTER;
  if (state().download_starting) {
    state().download_starting(std::make_shared<Win32Download>(operation.get()));
  }
  return S_OK;
}

}  // namespace

Status register_download_starting(ICoreWebView2* view) {
  Com<ICoreWebView2_4> view4;
  HRESULT hr = view->QueryInterface(IID_ICoreWebView2_4, view4.put_void());
  if (FAILED(hr)) return hresult_error("ICoreWebView2_4 is not available", hr);
  return add_handler(view4.get(), &ICoreWebView2_4::add_DownloadStarting, "DownloadStarting",
                     IID_ICoreWebView2DownloadStartingEventHandler, on_download);
}

}  // namespace velmora::win32
