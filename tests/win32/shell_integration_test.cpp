// The notification-area icon and the jump list of the Win32 backend, for real
// under Wine. Without a notification area (Wine without a desktop) the icon
// exists without a host and its failed add is logged with the HRESULT; with
// VELMORA_EXPECT_TRAY_HOST=1 (the ctest entry run under xvfb-run) the icon
// must be taken by the taskbar.

#include "platform/win32/shell_integration.hpp"

// <windows.h> comes before every other Windows header.
// clang-format off
#include <windows.h>
// clang-format on
#include <gtest/gtest.h>
#include <objbase.h>
#include <propkey.h>
#include <propvarutil.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "common/log_capture.hpp"
#include "platform/log.hpp"
#include "platform/seams.hpp"
#include "platform/win32/backend.hpp"
#include "platform/win32/shell_common.hpp"
#include "tray/desktop_strings.hpp"
#include "tray/jumplist.hpp"
#include "tray/strings.hpp"
#include "tray/tray.hpp"

namespace velmora {
namespace {

using platform::TrayEntry;
using platform::TrayIconEvent;

// regex_match must match the whole string, hence the leading and trailing ".*". The regex accepts
// any text that contains "HRESULT 0x" followed by exactly eight upper-case hex digits.
const std::regex kHresultMessage(".*HRESULT 0x[0-9A-F]{8}.*");

// An autostart whose enable always fails with a fixed message and counts its calls. Because
// is_enabled reports false, the menu built from it starts unchecked, and the test can check that a
// click tried to register exactly once.
class FailingAutostart final : public platform::Autostart {
 public:
  Status enable() override {
    ++enable_calls;
    return fail("доступ запрещён");
  }
  Status disable() override { return Status::success(); }
  Result<bool> is_enabled() override { return false; }
  int enable_calls = 0;
};

// Only the exact value "1" demands a host. Unset or any other value lets the icon exist without
// one.
bool expect_host() {
  const char* value = std::getenv("VELMORA_EXPECT_TRAY_HOST");
  return value != nullptr && std::string(value) == "1";
}

// Initializes a single-threaded apartment for one test. It uninitializes only if its own call
// succeeded, so a failed initialize (for example a thread already in another mode) is not undone
// by mistake.
class ComScope {
 public:
  ComScope() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }

 private:
  HRESULT hr_;
};

class TrayTest : public ::testing::Test {
 protected:
  // Each test gets a fresh capture sink, so the warnings it reads come from its own calls only.
  void SetUp() override {
    sink_ = std::make_shared<test::LogCapture>();
    log::set_sink(sink_);
  }
  // Clears the global service pointers and the tray items that build_tray registered. Those point
  // at a tray and an autostart that die with the test body, and a later test must not reach them.
  void TearDown() override {
    platform::services() = {};
    tray::forget_tray_items();
    log::set_sink(nullptr);
  }
  // The tray's window: top-level, or message-only where there is no desktop.
  static HWND tray_window() {
    // The window is searched for first as a top-level window, then among message-only windows.
    if (HWND window = FindWindowW(win32::kTrayWindowClass, nullptr)) return window;
    return FindWindowExW(HWND_MESSAGE, nullptr, win32::kTrayWindowClass, nullptr);
  }
  // Sends the callback as the shell would: the event in the low word of lParam and the icon id in
  // the high word. SendMessageW runs the window procedure before returning, so handlers have
  // already run when it returns.
  static LRESULT icon_message(UINT event) {
    return SendMessageW(tray_window(), win32::kTrayCallbackMessage, 0,
                        MAKELPARAM(event, win32::kTrayIconId));
  }
  std::shared_ptr<test::LogCapture> sink_;
};

TEST_F(TrayTest, IconIsAddedOrItsFailureLoggedWithHresult) {
  auto tray = win32::make_tray();
  // Before create there is no icon, and changing the tooltip of a missing icon fails.
  EXPECT_FALSE(tray->exists());
  EXPECT_FALSE(tray->set_tooltip("x").ok());

  platform::TraySpec spec;
  spec.tooltip = "Velmora";
  spec.menu = tray::tray_menu_entries();
  // tray_menu_entries gives nine entries. The click test below finds six of them carrying a
  // command.
  ASSERT_EQ(spec.menu.size(), 9u);
  // On Windows the start-at-login switch names Windows (elsewhere the desktop's session).
  const auto autostart = std::find_if(spec.menu.begin(), spec.menu.end(),
                                      [](const auto& entry) { return entry.id == "autostart"; });
  ASSERT_NE(autostart, spec.menu.end());
  EXPECT_EQ(autostart->kind, platform::TrayEntry::Kind::Check);
  EXPECT_EQ(autostart->text,
            tray::autostart_text(tray::current_locale(), tray::DesktopSession::Windows));
  EXPECT_NE(autostart->text.find("Windows"), std::string::npos) << autostart->text;
  const Status created = tray->create(spec);
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_TRUE(tray->exists());
  ASSERT_NE(tray_window(), nullptr);

  // Warnings are collected right after create, so they are the warnings of creating the icon.
  std::vector<std::string> warnings;
  for (const auto& record : sink_->snapshot()) {
    if (record.level == log::Level::Warn) warnings.push_back(record.message);
  }
  if (expect_host()) {
    ASSERT_TRUE(tray->has_host()) << ::testing::PrintToString(warnings);
  }
  // Every failure on the way is logged with its HRESULT; a failed add is one.
  bool add_failure_logged = false;
  for (const std::string& warning : warnings) {
    EXPECT_TRUE(std::regex_match(warning, kHresultMessage)) << warning;
    if (warning.find("Shell_NotifyIconW(NIM_ADD)") != std::string::npos) add_failure_logged = true;
  }
  // The NIM_ADD failure must be logged exactly when there is no host. A logged add failure with a
  // host, or a silent failure without one, both fail this check.
  EXPECT_EQ(add_failure_logged, !tray->has_host()) << ::testing::PrintToString(warnings);
  for (const std::string& warning : warnings) std::printf("logged: %s\n", warning.c_str());

  // Modify: the tooltip of the unread count, cut to the field's length.
  const Status tip = tray->set_tooltip("Velmora — 3 непрочитанных");
  EXPECT_TRUE(tip.ok()) << tip.error();
  EXPECT_TRUE(tray->set_tooltip(std::string(400, 'x')).ok());

  // Explorer restarted: the new notification area knows no icon of ours
  // until the broadcast has the tray add it again.
  const UINT taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  if (tray->has_host()) {
    // Deleting the icon behind the tray's back imitates a restarted Explorer. The failed modify
    // proves the icon is gone, and the later modify succeeds only if the broadcast made the tray
    // add it again under the same window and id.
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = tray_window();
    data.uID = win32::kTrayIconId;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
    data.uFlags = NIF_TIP | NIF_SHOWTIP;
    wcscpy_s(data.szTip, L"Velmora");
    ASSERT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &data)) << "the icon outlived its deletion";
    SendMessageW(tray_window(), taskbar_created, 0, 0);
    EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &data)) << "the icon was not added again";
    EXPECT_TRUE(tray->has_host());
  } else {
    // Without a notification area, adding the icon again after the broadcast fails as before, and
    // the tray keeps reporting no host.
    SendMessageW(tray_window(), taskbar_created, 0, 0);
    EXPECT_FALSE(tray->has_host());
  }

  // A second create on a tray that already exists fails. Destroying the tray removes its window,
  // so tray_window then finds nothing.
  EXPECT_FALSE(tray->create(spec).ok());
  tray.reset();
  EXPECT_EQ(tray_window(), nullptr);
}

TEST_F(TrayTest, MenuItemsKeepTextsAndCheckMarks) {
  auto tray = win32::make_tray();
  platform::TraySpec spec;
  // The text contains "&", and there is a separator and two check items, one starting checked and
  // one not, to cover each kind and both marks.
  spec.menu = {{TrayEntry::Kind::Item, "open", "Открыть & показать", false},
               {TrayEntry::Kind::Separator, "", "", false},
               {TrayEntry::Kind::Check, "autostart", "Автозапуск", true},
               {TrayEntry::Kind::Check, "lite", "Lite", false}};
  ASSERT_TRUE(tray->create(spec).ok());

  // Each value_or default is the opposite of the expected mark, so a failed Result fails the check
  // instead of passing by its default.
  EXPECT_EQ(tray->item_checked("autostart").value_or(false), true);
  EXPECT_EQ(tray->item_checked("lite").value_or(true), false);
  ASSERT_TRUE(tray->set_item_checked("autostart", false).ok());
  ASSERT_TRUE(tray->set_item_checked("lite", true).ok());
  EXPECT_EQ(tray->item_checked("autostart").value_or(true), false);
  EXPECT_EQ(tray->item_checked("lite").value_or(false), true);
  EXPECT_TRUE(tray->set_item_text("open", "Velmora-u aç").ok());

  struct Bad {
    const char* id;
    const char* error;
  };
  // Each bad id must fail both reading and setting, with a matching message. A plain item has no
  // check mark, and an unknown or empty id has no item at all.
  for (const Bad& bad : {Bad{"open", "has no check mark"}, Bad{"nope", "no tray menu item"},
                         Bad{"", "no tray menu item"}}) {
    const Result<bool> checked = tray->item_checked(bad.id);
    ASSERT_FALSE(checked.ok()) << bad.id;
    EXPECT_NE(checked.error().find(bad.error), std::string::npos) << checked.error();
    const Status set = tray->set_item_checked(bad.id, true);
    ASSERT_FALSE(set.ok()) << bad.id;
    EXPECT_NE(set.error().find(bad.error), std::string::npos) << set.error();
  }
  EXPECT_FALSE(tray->set_item_text("nope", "x").ok());
}

TEST_F(TrayTest, ClicksAndCommandsReachTheHandlers) {
  auto tray = win32::make_tray();
  std::vector<std::string> commands;
  std::vector<bool> lite_marks;
  std::vector<TrayIconEvent> events;
  platform::TraySpec spec;
  spec.menu = tray::tray_menu_entries();
  // The handler reads lite's mark while the command runs, which shows whether the toggle happened
  // before the handler was called.
  spec.on_menu = [&](const std::string& id) {
    commands.push_back(id);
    if (id == "lite") lite_marks.push_back(tray->item_checked("lite").value_or(false));
  };
  spec.on_icon = [&](const TrayIconEvent& event) { events.push_back(event); };
  ASSERT_TRUE(tray->create(spec).ok());
  const bool lite_before = tray->item_checked("lite").value_or(false);

  // Every entry's command, separators included (they carry no command).
  for (std::size_t index = 0; index < spec.menu.size(); ++index) {
    // Commands are addressed by menu index through tray_command_id. The test below relies on index
    // 3 being the autostart entry.
    SendMessageW(tray_window(), WM_COMMAND, MAKEWPARAM(win32::tray_command_id(index), 0), 0);
  }
  // An extra command id is sent as well. The expected list shows it adds no command.
  SendMessageW(tray_window(), WM_COMMAND, MAKEWPARAM(99, 0), 0);
  EXPECT_EQ(commands, (std::vector<std::string>{"open", "copy_link", "autostart", "lite",
                                                "send_log", "quit"}));
  // A check item has toggled its own mark when its handler runs.
  ASSERT_EQ(lite_marks.size(), 1u);
  EXPECT_EQ(lite_marks[0], !lite_before);

  using Kind = TrayIconEvent::Kind;
  using Button = TrayIconEvent::Button;
  struct Case {
    UINT message;
    Kind kind;
    Button button;
    bool released;
  };
  // Presses report released=false; releases, double-clicks and moves report true. NIN_SELECT and
  // NIN_KEYSELECT both map to a released left click.
  const Case cases[] = {
      {WM_LBUTTONDOWN, Kind::Click, Button::Left, false},
      {WM_LBUTTONUP, Kind::Click, Button::Left, true},
      {WM_RBUTTONUP, Kind::Click, Button::Right, true},
      {WM_MBUTTONDOWN, Kind::Click, Button::Middle, false},
      {WM_LBUTTONDBLCLK, Kind::DoubleClick, Button::Left, true},
      {WM_MOUSEMOVE, Kind::Move, Button::Left, true},
      // Selected with the mouse or from the keyboard (Enter, Space): the click that opens.
      {NIN_SELECT, Kind::Click, Button::Left, true},
      {NIN_KEYSELECT, Kind::Click, Button::Left, true},
  };
  for (const Case& c : cases) {
    events.clear();
    icon_message(c.message);
    // Each message must produce exactly one icon event.
    ASSERT_EQ(events.size(), 1u) << c.message;
    EXPECT_EQ(events[0].kind, c.kind) << c.message;
    EXPECT_EQ(events[0].button, c.button) << c.message;
    EXPECT_EQ(events[0].released, c.released) << c.message;
  }
  // Another icon's id is not ours.
  events.clear();
  // The same click under the next icon id must reach no handler, because the tray reacts only to
  // its own icon id.
  SendMessageW(tray_window(), win32::kTrayCallbackMessage, 0,
               MAKELPARAM(WM_LBUTTONUP, win32::kTrayIconId + 1));
  EXPECT_TRUE(events.empty());
}

// The portable autostart toggle on the real menu: the mark the click set is
// put back when the registration cannot be written.
TEST_F(TrayTest, FailedAutostartToggleRestoresTheMark) {
  auto tray = win32::make_tray();
  FailingAutostart autostart;
  // build_tray takes the tray and the autostart from platform::services(), so both are set before
  // the call. TearDown resets them.
  platform::services().tray = tray.get();
  platform::services().autostart = &autostart;
  ASSERT_TRUE(tray::build_tray().ok());
  ASSERT_EQ(tray->item_checked("autostart").value_or(true), false);

  // Clicking autostart sets its check mark. enable then fails, so the mark must be back at false
  // and the failure logged with the autostart's message.
  SendMessageW(tray_window(), WM_COMMAND, MAKEWPARAM(win32::tray_command_id(3), 0), 0);
  EXPECT_EQ(autostart.enable_calls, 1);
  EXPECT_EQ(tray->item_checked("autostart").value_or(true), false);
  bool logged = false;
  for (const auto& record : sink_->snapshot()) {
    if (record.message.find("автозапуск не переключился: доступ запрещён") != std::string::npos) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
}

// executable_path must name the running test binary: an existing file whose path contains the test
// executable's name.
TEST(JumpListTest, ExecutablePathIsThisProgram) {
  const Result<std::wstring> path = win32::executable_path();
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_NE(GetFileAttributesW(path->c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(path->find(L"velmora_win32_tests"), std::wstring::npos);
}

// The link's PKEY_Title, or the HRESULT of the read.
Result<std::string> read_title(IShellLinkW* link) {
  win32::shell::ComPtr<IPropertyStore> store;
  HRESULT hr = link->QueryInterface(IID_IPropertyStore, store.put_void());
  if (FAILED(hr)) return win32::shell::hresult_error("QueryInterface(IPropertyStore)", hr);
  PROPVARIANT value;
  PropVariantInit(&value);
  hr = store->GetValue(PKEY_Title, &value);
  if (FAILED(hr)) return win32::shell::hresult_error("IPropertyStore::GetValue", hr);
  const std::string title = value.vt == VT_LPWSTR ? win32::narrow(value.pwszVal) : "<not a string>";
  PropVariantClear(&value);
  return title;
}

TEST(JumpListTest, TaskLinksCarryTargetArgumentIconAndTitle) {
  ComScope com;
  // The program path only has to be stored in the link; nothing here opens it.
  const std::wstring program = L"C:\\Program Files\\Velmora\\velmora.exe";
  for (const platform::JumpTask& task : tray::jump_tasks(tray::Locale::Ru)) {
    win32::shell::ComPtr<IShellLinkW> link;
    const Status made = win32::create_task_link(program, task, link.put());
    ASSERT_TRUE(made.ok()) << made.error();
    wchar_t buffer[MAX_PATH] = {};
    ASSERT_TRUE(SUCCEEDED(link->GetArguments(buffer, MAX_PATH)));
    EXPECT_EQ(win32::narrow(buffer), task.argument);
    ASSERT_TRUE(SUCCEEDED(link->GetPath(buffer, MAX_PATH, nullptr, 0)));
    EXPECT_EQ(std::wstring(buffer), program);
    int icon = -1;
    // The icon must be index 0 of the program itself.
    ASSERT_TRUE(SUCCEEDED(link->GetIconLocation(buffer, MAX_PATH, &icon)));
    EXPECT_EQ(std::wstring(buffer), program);
    EXPECT_EQ(icon, 0);
    const Result<std::string> title = read_title(link.get());
    // Only 0x80004001 (E_NOTIMPL) skips the title check. Any other failure of the read still fails
    // the test.
    if (!title.ok() && title.error().find("0x80004001") != std::string::npos) {
      // Wine's shell link keeps no property store values; Windows does.
      std::printf("title not readable on this system: %s\n", title.error().c_str());
      continue;
    }
    ASSERT_TRUE(title.ok()) << title.error();
    EXPECT_EQ(*title, task.title);
  }
}

// This runs against the system's real shell. Each locale must either rebuild the list or report an
// error that carries an HRESULT.
TEST(JumpListTest, RebuildSucceedsOrReportsTheHresult) {
  auto jump_list = win32::make_jump_list();
  for (tray::Locale locale : {tray::Locale::Ru, tray::Locale::En}) {
    const Status status = jump_list->rebuild("az.velmora.intranet", tray::jump_tasks(locale));
    if (!status.ok()) {
      EXPECT_TRUE(std::regex_match(status.error(), kHresultMessage)) << status.error();
      std::printf("jump list under this system: %s\n", status.error().c_str());
    }
  }
}

// ---- the jump list against recording shell objects ----

// A shell link that keeps what it is given (Wine's own keeps no title).
class RecordingLink final : public IShellLinkW, public IPropertyStore {
 public:
  std::wstring path, arguments, icon_path, title;
  int icon_index = -1;
  bool committed = false;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // IUnknown is answered through the IShellLinkW base, so both queries return the same pointer,
    // as COM identity requires.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IShellLinkW)) {
      *out = static_cast<IShellLinkW*>(this);
    } else if (IsEqualIID(riid, IID_IPropertyStore)) {
      *out = static_cast<IPropertyStore*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  // IShellLinkW
  HRESULT STDMETHODCALLTYPE GetPath(LPWSTR, int, WIN32_FIND_DATAW*, DWORD) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIDList(PIDLIST_ABSOLUTE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetIDList(PCIDLIST_ABSOLUTE) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDescription(LPWSTR, int) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetDescription(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetWorkingDirectory(LPWSTR, int) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetWorkingDirectory(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetArguments(LPWSTR, int) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetArguments(LPCWSTR value) override {
    arguments = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetHotkey(WORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetHotkey(WORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetShowCmd(int*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetShowCmd(int) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIconLocation(LPWSTR, int, int*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetIconLocation(LPCWSTR value, int index) override {
    icon_path = value;
    icon_index = index;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetRelativePath(LPCWSTR, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Resolve(HWND, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetPath(LPCWSTR value) override {
    path = value;
    return S_OK;
  }
  // IPropertyStore
  HRESULT STDMETHODCALLTYPE GetCount(DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetAt(DWORD, PROPERTYKEY*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY, PROPVARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY key, REFPROPVARIANT value) override {
    // Only PKEY_Title given as a string is kept. Any other key or type gets E_INVALIDARG, so
    // setting anything else on the link fails the rebuild.
    if (!IsEqualPropertyKey(key, PKEY_Title) || value.vt != VT_LPWSTR) return E_INVALIDARG;
    title = value.pwszVal;
    return S_OK;
  }
  // A link that is never committed shows up as " (not committed)" in the recorded task, so the
  // expected strings also require Commit.
  HRESULT STDMETHODCALLTYPE Commit() override {
    committed = true;
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

// The taskbar's destination list, recording the calls and the tasks' links.
class RecordingDestinationList final : public ICustomDestinationList {
 public:
  std::vector<std::string> calls;
  std::vector<std::wstring> tasks;  // "path|arguments|icon,index|title" of each link
  HRESULT add_tasks_result = S_OK;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_ICustomDestinationList)) {
      return E_NOINTERFACE;
    }
    *out = static_cast<ICustomDestinationList*>(this);
    AddRef();
    return S_OK;
  }
  // Owned by the test.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE SetAppID(LPCWSTR id) override {
    calls.push_back("SetAppID " + win32::narrow(id));
    return S_OK;
  }
  // Reports ten slots and no removed destinations.
  HRESULT STDMETHODCALLTYPE BeginList(UINT* slots, REFIID, void** removed) override {
    calls.push_back("BeginList");
    *slots = 10;
    *removed = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AppendCategory(LPCWSTR, IObjectArray*) override {
    calls.push_back("AppendCategory");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AppendKnownCategory(KNOWNDESTCATEGORY) override {
    calls.push_back("AppendKnownCategory");
    return S_OK;
  }
  // Reads each element back through IObjectArray and IShellLinkW and records a RecordingLink's
  // fields. Any other link gives E_UNEXPECTED. Every reference taken is released, and the result
  // is add_tasks_result, so a test can fail the call after the tasks were handed over.
  HRESULT STDMETHODCALLTYPE AddUserTasks(IObjectArray* array) override {
    calls.push_back("AddUserTasks");
    UINT count = 0;
    if (FAILED(array->GetCount(&count))) return E_FAIL;
    for (UINT i = 0; i < count; ++i) {
      IUnknown* object = nullptr;
      if (FAILED(array->GetAt(i, IID_IUnknown, reinterpret_cast<void**>(&object)))) return E_FAIL;
      IShellLinkW* link = nullptr;
      const HRESULT hr = object->QueryInterface(IID_IShellLinkW, reinterpret_cast<void**>(&link));
      object->Release();
      if (FAILED(hr)) return hr;
      // The cast works because the pointer from QueryInterface is the IShellLinkW base of a
      // RecordingLink.
      auto* recorded = dynamic_cast<RecordingLink*>(link);
      if (recorded) {
        tasks.push_back(recorded->path + L"|" + recorded->arguments + L"|" + recorded->icon_path +
                        L"," + std::to_wstring(recorded->icon_index) + L"|" + recorded->title +
                        (recorded->committed ? L"" : L" (not committed)"));
      }
      link->Release();
      if (!recorded) return E_UNEXPECTED;
    }
    return add_tasks_result;
  }
  HRESULT STDMETHODCALLTYPE CommitList() override {
    calls.push_back("CommitList");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetRemovedDestinations(REFIID, void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DeleteList(LPCWSTR) override {
    calls.push_back("DeleteList");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AbortList() override {
    calls.push_back("AbortList");
    return S_OK;
  }
};

// A collection of objects in the order added.
class Collection final : public IObjectCollection {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IObjectArray) &&
        !IsEqualIID(riid, IID_IObjectCollection)) {
      return E_NOINTERFACE;
    }
    *out = static_cast<IObjectCollection*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE GetCount(UINT* count) override {
    *count = static_cast<UINT>(objects_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetAt(UINT index, REFIID riid, void** out) override {
    // An index past the end gets E_INVALIDARG.
    if (index >= objects_.size()) return E_INVALIDARG;
    return objects_[index]->QueryInterface(riid, out);
  }
  HRESULT STDMETHODCALLTYPE AddObject(IUnknown* object) override {
    object->AddRef();
    objects_.push_back(object);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddFromArray(IObjectArray*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveObjectAt(UINT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Clear() override {
    for (IUnknown* object : objects_) object->Release();
    objects_.clear();
    return S_OK;
  }
  ~Collection() { Clear(); }

 private:
  std::vector<IUnknown*> objects_;
  std::atomic<ULONG> refs_{1};
};

// The list factory hands out the caller's list without counting references, so that list must
// outlive the returned jump list. Links and collections are new objects with one reference, which
// the jump list takes over.
std::unique_ptr<platform::JumpList> recording_jump_list(RecordingDestinationList& list) {
  win32::JumpListShell shell;
  shell.make_list = [&list](ICustomDestinationList** out) {
    *out = &list;
    return S_OK;
  };
  shell.make_link = [](IShellLinkW** out) {
    *out = new RecordingLink();
    return S_OK;
  };
  shell.make_collection = [](IObjectCollection** out) {
    *out = new Collection();
    return S_OK;
  };
  return win32::make_jump_list(std::move(shell));
}

TEST(JumpListTest, TasksGoToTheIdentifiersListAndAreCommitted) {
  ComScope com;
  const Result<std::wstring> program = win32::executable_path();
  ASSERT_TRUE(program.ok()) << program.error();
  for (tray::Locale locale : {tray::Locale::Ru, tray::Locale::Az, tray::Locale::En}) {
    // A fresh list for each locale, so calls and tasks hold a single rebuild.
    RecordingDestinationList list;
    const std::vector<platform::JumpTask> tasks = tray::jump_tasks(locale);
    ASSERT_FALSE(tasks.empty());
    const Status status = recording_jump_list(list)->rebuild("az.velmora.intranet", tasks);
    ASSERT_TRUE(status.ok()) << status.error();
    // The exact call order, with no AbortList, DeleteList or category call.
    EXPECT_EQ(list.calls, (std::vector<std::string>{"SetAppID az.velmora.intranet", "BeginList",
                                                    "AddUserTasks", "CommitList"}));
    std::vector<std::wstring> expected;
    for (const platform::JumpTask& task : tasks) {
      // Each expected task is target, argument, icon path with index 0, and title. It has no "
      // (not committed)" suffix, so each link must have been committed.
      expected.push_back(*program + L"|" + win32::widen(task.argument) + L"|" + *program + L",0|" +
                         win32::widen(task.title));
    }
    EXPECT_EQ(list.tasks, expected);
  }
}

TEST(JumpListTest, AFailedListIsAbortedAndItsHresultReported) {
  ComScope com;
  RecordingDestinationList list;
  // AddUserTasks gets the tasks, then returns E_ACCESSDENIED (0x80070005). The error must name the
  // call and the HRESULT, and the list must be aborted instead of committed.
  list.add_tasks_result = E_ACCESSDENIED;
  const Status status =
      recording_jump_list(list)->rebuild("az.velmora.intranet", tray::jump_tasks(tray::Locale::En));
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().find("ICustomDestinationList::AddUserTasks"), std::string::npos)
      << status.error();
  EXPECT_NE(status.error().find("0x80070005"), std::string::npos) << status.error();
  EXPECT_EQ(list.calls, (std::vector<std::string>{"SetAppID az.velmora.intranet", "BeginList",
                                                  "AddUserTasks", "AbortList"}));
}

}  // namespace
}  // namespace velmora
