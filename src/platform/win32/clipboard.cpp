// The clipboard writer: the text as one CF_UNICODETEXT item in a movable
// global memory block, which passes to the clipboard only when it takes it.
#include "platform/win32/clipboard.hpp"

#include <cstring>
#include <memory>

#include "platform/seams.hpp"
#include "platform/win32/backend.hpp"
#include "platform/win32/system_text.hpp"

namespace velmora::win32 {

namespace {
constexpr int kOpenAttempts = 5;
constexpr DWORD kOpenRetryMs = 25;
}  // namespace

Status write_clipboard_text(const std::string& text, HWND owner) {
  std::wstring units = widen(text);
  units.push_back(L'\0');
  const SIZE_T bytes = units.size() * sizeof(wchar_t);

  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (!block) return fail(error_text(GetLastError()));
  void* locked = GlobalLock(block);
  if (!locked) {
    GlobalFree(block);
    return fail("GlobalLock");
  }
  std::memcpy(locked, units.data(), bytes);
  GlobalUnlock(block);

  BOOL opened = FALSE;
  DWORD open_error = 0;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (attempt > 0) Sleep(kOpenRetryMs);
    opened = OpenClipboard(owner);
    if (opened) break;
    open_error = GetLastError();
  }
  if (!opened) {
    GlobalFree(block);
    return fail(error_text(open_error));
  }

  // The block is handed over only after the clipboard was emptied: were
  // SetClipboardData to take it after a failed EmptyClipboard, freeing it
  // below would free memory the clipboard owns.
  DWORD failure = 0;
  if (!EmptyClipboard()) {
    failure = GetLastError();
    if (failure == 0) failure = ERROR_CLIPBOARD_NOT_OPEN;
  } else if (!SetClipboardData(CF_UNICODETEXT, block)) {
    failure = GetLastError();
    if (failure == 0) failure = ERROR_NOT_ENOUGH_MEMORY;
  }
  CloseClipboard();
  if (failure != 0) {
    GlobalFree(block);
    return fail(error_text(failure));
  }
  return Status::success();
}

namespace {

class ClipboardService final : public platform::Clipboard {
 public:
  Status write_text(const std::string& text) override {
    return write_clipboard_text(text, find_main_window());
  }
};

}  // namespace

std::unique_ptr<platform::Clipboard> make_clipboard() {
  return std::make_unique<ClipboardService>();
}

}  // namespace velmora::win32
