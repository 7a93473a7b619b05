// The taskbar button's jump list: the user tasks of the application
// identifier through ICustomDestinationList, each a shell link to the running
// executable with one launch argument and its title as PKEY_Title.

// <windows.h> comes before every other Windows header.
// clang-format off
#include <windows.h>
// clang-format on
#include <objbase.h>
#include <objectarray.h>
#include <propkey.h>
#include <propvarutil.h>
#include <shobjidl.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/backend.hpp"
#include "platform/win32/shell_common.hpp"
#include "platform/win32/shell_integration.hpp"

namespace velmora::win32 {

using shell::ComPtr;
using shell::hresult_error;

// Tries at most eight buffer sizes, doubling from MAX_PATH: 260, 520 and so on up to 33280
// characters. A return equal to the buffer size, or one flagged ERROR_INSUFFICIENT_BUFFER, counts
// as truncated and leads to the next size.
Result<std::wstring> executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    // The error is cleared before each call so that an error left by an earlier call cannot make a
    // complete path look truncated.
    SetLastError(ERROR_SUCCESS);
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    // A return of 0 is a real failure: no larger buffer is tried, and the thread's error from this
    // call supplies the reason below.
    if (length == 0) break;
    if (length < buffer.size() && GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      buffer.resize(length);
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
  // The path is unknown: E_FAIL with the system's own message.
  const std::string reason = system_message(static_cast<DWORD>(shell::last_error_hresult()));
  // The code reported is always E_FAIL, whatever the thread's error was; that error appears only
  // in the appended text.
  Error error = hresult_error("GetModuleFileNameW", E_FAIL);
  if (!reason.empty()) error.message += ": " + reason;
  return error;
}

// *out is nulled first, so the caller sees null on every failure. Until the end, the link is held
// only by the local ComPtr, so an early return releases it.
Status create_task_link(const std::wstring& program, const platform::JumpTask& task,
                        IShellLinkW** out, const ShellLinkFactory& make_link) {
  *out = nullptr;
  ComPtr<IShellLinkW> link;
  // Tests inject make_link; without it, a real shell link is created in process.
  HRESULT hr = make_link ? make_link(link.put())
                         : CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER,
                                            IID_IShellLinkW, link.put_void());
  if (FAILED(hr)) return hresult_error("CoCreateInstance(CLSID_ShellLink)", hr);
  hr = link->SetPath(program.c_str());
  if (FAILED(hr)) return hresult_error("IShellLinkW::SetPath", hr);
  hr = link->SetArguments(widen(task.argument).c_str());
  if (FAILED(hr)) return hresult_error("IShellLinkW::SetArguments", hr);
  // Icon index 0 is the first icon in the executable.
  hr = link->SetIconLocation(program.c_str(), 0);
  if (FAILED(hr)) return hresult_error("IShellLinkW::SetIconLocation", hr);

  ComPtr<IPropertyStore> store;
  hr = link->QueryInterface(IID_IPropertyStore, store.put_void());
  if (FAILED(hr)) return hresult_error("IShellLinkW::QueryInterface(IPropertyStore)", hr);
  PROPVARIANT title;
  // The PROPVARIANT allocates a copy of the title, which must be freed with PropVariantClear.
  hr = InitPropVariantFromString(widen(task.title).c_str(), &title);
  if (FAILED(hr)) return hresult_error("InitPropVariantFromString", hr);
  hr = store->SetValue(PKEY_Title, title);
  // Clearing before the failure check frees the string on both paths.
  PropVariantClear(&title);
  if (FAILED(hr)) return hresult_error("IPropertyStore::SetValue(PKEY_Title)", hr);
  // Without Commit, the title set above is not kept in the link.
  hr = store->Commit();
  if (FAILED(hr)) return hresult_error("IPropertyStore::Commit", hr);

  // The extra reference balances the one the local ComPtr drops when this returns, so the caller
  // owns exactly one.
  link->AddRef();
  *out = link.get();
  return Status::success();
}

namespace {

// COM for the calling thread as a single-threaded apartment, for the life of
// one build. A thread already initialised keeps its own apartment.
class ComApartment {
 public:
  // hr_ keeps the result. A thread already in another apartment fails here, so no uninitialise
  // follows.
  ComApartment() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  ~ComApartment() {
    // S_FALSE, for an apartment that already existed, also counts as success and is balanced here,
    // as COM requires.
    if (SUCCEEDED(hr_)) CoUninitialize();
  }

 private:
  HRESULT hr_;
};

class Win32JumpList final : public platform::JumpList {
 public:
  explicit Win32JumpList(JumpListShell shell) : shell_(std::move(shell)) {}

  Status rebuild(const std::string& identifier,
                 const std::vector<platform::JumpTask>& tasks) override {
    // The path is read before COM is entered. Declaring the apartment after it and before build
    // makes it end only after build's COM objects are released.
    Result<std::wstring> program = executable_path();
    if (!program) return fail(program.error());
    ComApartment apartment;
    return build(widen(identifier), *program, tasks);
  }

 private:
  // Every COM object is released before the apartment ends.
  Status build(const std::wstring& identifier, const std::wstring& program,
               const std::vector<platform::JumpTask>& tasks) {
    ComPtr<ICustomDestinationList> list;
    // The error text names CoCreateInstance even when a test factory made the list.
    HRESULT hr = shell_.make_list(list.put());
    if (FAILED(hr)) return hresult_error("CoCreateInstance(CLSID_DestinationList)", hr);
    // The app ID is set before BeginList, so the list belongs to that identifier's taskbar button.
    hr = list->SetAppID(identifier.c_str());
    if (FAILED(hr)) return hresult_error("ICustomDestinationList::SetAppID", hr);

    UINT max_slots = 0;
    ComPtr<IObjectArray> removed;
    hr = list->BeginList(&max_slots, IID_IObjectArray, removed.put_void());
    if (FAILED(hr)) return hresult_error("ICustomDestinationList::BeginList", hr);
    Status filled = fill(list.get(), program, tasks);
    if (!filled) {
      // The list begun is given up: the taskbar keeps the one it had.
      (void)list->AbortList();
      return filled;
    }
    return Status::success();
  }

  // Stops at the first task whose link or insertion fails, and returns that error. An empty tasks
  // vector commits an empty task list.
  Status fill(ICustomDestinationList* list, const std::wstring& program,
              const std::vector<platform::JumpTask>& tasks) {
    ComPtr<IObjectCollection> collection;
    HRESULT hr = shell_.make_collection(collection.put());
    if (FAILED(hr)) {
      return hresult_error("CoCreateInstance(CLSID_EnumerableObjectCollection)", hr);
    }
    for (const platform::JumpTask& task : tasks) {
      ComPtr<IShellLinkW> link;
      // The loop's reference to each link is dropped at the end of its pass.
      if (Status made = create_task_link(program, task, link.put(), shell_.make_link); !made) {
        return made;
      }
      hr = collection->AddObject(link.get());
      if (FAILED(hr)) return hresult_error("IObjectCollection::AddObject", hr);
    }

    ComPtr<IObjectArray> array;
    hr = collection->QueryInterface(IID_IObjectArray, array.put_void());
    if (FAILED(hr)) return hresult_error("IObjectCollection::QueryInterface(IObjectArray)", hr);
    hr = list->AddUserTasks(array.get());
    if (FAILED(hr)) return hresult_error("ICustomDestinationList::AddUserTasks", hr);
    // CommitList comes last, after the tasks are added.
    hr = list->CommitList();
    if (FAILED(hr)) return hresult_error("ICustomDestinationList::CommitList", hr);
    return Status::success();
  }

  JumpListShell shell_;
};

}  // namespace

std::unique_ptr<platform::JumpList> make_jump_list(JumpListShell shell) {
  return std::make_unique<Win32JumpList>(std::move(shell));
}

// make_link stays empty here, so create_task_link creates CLSID_ShellLink itself.
std::unique_ptr<platform::JumpList> make_jump_list() {
  JumpListShell shell;
  shell.make_list = [](ICustomDestinationList** list) {
    return CoCreateInstance(CLSID_DestinationList, nullptr, CLSCTX_INPROC_SERVER,
                            IID_ICustomDestinationList, reinterpret_cast<void**>(list));
  };
  shell.make_collection = [](IObjectCollection** collection) {
    return CoCreateInstance(CLSID_EnumerableObjectCollection, nullptr, CLSCTX_INPROC_SERVER,
                            IID_IObjectCollection, reinterpret_cast<void**>(collection));
  };
  return make_jump_list(std::move(shell));
}

}  // namespace velmora::win32
