// Small helpers shared by the shell-integration files of the Win32 backend:
// failures of Win32/COM calls as readable error texts and a COM pointer.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/result.hpp"
#include "platform/win32/system_message.hpp"
#include "platform/win32/utf16.hpp"

namespace velmora::win32::shell {

// "<call>: HRESULT 0x80004005 (Unspecified error)".
inline Error hresult_error(const std::string& call, HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  std::string text = call + ": HRESULT " + code;
  const std::string message = system_message(static_cast<DWORD>(hr));
  if (!message.empty()) text += " (" + message + ")";
  return fail(text);
}

// The thread's last Win32 error as an HRESULT; E_FAIL when none was set.
inline HRESULT last_error_hresult() {
  const DWORD code = GetLastError();
  return code == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(code);
}

// Releases a COM interface pointer at the end of its scope.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() {
    if (p_ != nullptr) p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T** put() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }

 private:
  T* p_ = nullptr;
};

}  // namespace velmora::win32::shell
