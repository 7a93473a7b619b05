// Small COM helpers of the backend: an owning interface pointer and event
// handler objects made from lambdas. Interfaces are asked for by their IID
// constants (the SDK headers give no __uuidof under mingw-w64).
#pragma once

#include <unknwn.h>

#include <atomic>
#include <exception>
#include <functional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace velmora::win32 {

// Logs, at level Error, an exception that a handler let out; it must not
// reach the control that called the handler.
void report_handler_exception(std::string_view what) noexcept;

template <class T>
class Com {
 public:
  Com() = default;
  explicit Com(T* p, bool add_ref = true) : p_(p) {
    if (p_ && add_ref) p_->AddRef();
  }
  Com(const Com& other) : Com(other.p_) {}
  Com(Com&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Com& operator=(Com other) {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Com() {
    if (p_) p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

// The member-function type of an interface's Invoke, taken apart.
template <class M>
struct InvokeOf;
template <class C, class... A>
struct InvokeOf<HRESULT (C::*)(A...)> {
  using Function = std::function<HRESULT(A...)>;
  template <class I>
  class Handler final : public I {
   public:
    Handler(const IID& iid, Function f) : iid_(iid), f_(std::move(f)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
      if (!out) return E_POINTER;
      if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
        *out = static_cast<I*>(this);
        AddRef();
        return S_OK;
      }
      *out = nullptr;
      return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
      ULONG left = --refs_;
      if (left == 0) delete this;
      return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(A... args) override {
      // No exception crosses back into the caller's frames.
      try {
        return f_ ? f_(args...) : S_OK;
      } catch (const std::exception& e) {
        report_handler_exception(e.what());
      } catch (...) {
        report_handler_exception("unknown exception");
      }
      return E_UNEXPECTED;
    }

   private:
    const IID& iid_;
    Function f_;
    std::atomic<ULONG> refs_{1};
  };
};

// A handler object of interface I (one Invoke method) that calls `f`.
template <class I, class F>
Com<I> callback(const IID& iid, F&& f) {
  using Traits = InvokeOf<decltype(&I::Invoke)>;
  I* handler =
      new typename Traits::template Handler<I>(iid, typename Traits::Function(std::forward<F>(f)));
  return Com<I>(handler, false);
}

}  // namespace velmora::win32
