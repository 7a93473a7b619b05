// The notification-area icon (Shell_NotifyIconW, NOTIFYICON_VERSION_4) with
// its popup menu. A hidden window of its own receives the icon's callback
// messages and the menu's commands; it is a real top-level window (never
// shown) rather than a message-only one, because the "TaskbarCreated"
// broadcast that asks for the icon again after Explorer restarts reaches
// top-level windows only.
//
// As on the other backends, create() succeeds without a notification area:
// the icon is added as soon as a taskbar announces itself.

// <windows.h> comes before every other Windows header.
// clang-format off
#include <windows.h>
// clang-format on
#include <shellapi.h>
#include <windowsx.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/log.hpp"
#include "platform/win32/backend.hpp"
#include "platform/win32/shell_common.hpp"
#include "platform/win32/shell_integration.hpp"

namespace velmora::win32 {
namespace {

using shell::hresult_error;
using shell::last_error_hresult;

// A menu text with its ampersands shown as they are, not as mnemonics.
std::wstring menu_text(const std::string& text) {
  std::wstring result;
  for (wchar_t c : widen(text)) {
    result += c;
    if (c == L'&') result += L'&';
  }
  return result;
}

// Copies a tooltip into the fixed field, cut at a character boundary.
void copy_tip(const std::wstring& text, wchar_t (&field)[128]) {
  std::size_t length = std::min<std::size_t>(text.size(), 127);
  if (length > 0 && length < text.size() && IS_HIGH_SURROGATE(text[length - 1])) --length;
  text.copy(field, length);
  field[length] = L'\0';
}

class Win32Tray final : public platform::Tray {
 public:
  Win32Tray() = default;
  Win32Tray(const Win32Tray&) = delete;
  Win32Tray& operator=(const Win32Tray&) = delete;

  ~Win32Tray() override {
    if (hosted_) {
      NOTIFYICONDATAW data = base_data();
      Shell_NotifyIconW(NIM_DELETE, &data);
    }
    if (window_ != nullptr) {
      SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
      DestroyWindow(window_);
    }
    if (menu_ != nullptr) DestroyMenu(menu_);
    if (icon_ != nullptr && owns_icon_) DestroyIcon(icon_);
  }

  Status create(const platform::TraySpec& spec) override {
    if (window_ != nullptr) return fail("the tray icon already exists");
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    if (taskbar_created_ == 0) {
      return hresult_error("RegisterWindowMessageW(TaskbarCreated)", last_error_hresult());
    }
    if (Status registered = register_class(); !registered) return registered;

    if (Status built = build_menu(spec.menu); !built) return built;

    window_ = CreateWindowExW(WS_EX_TOOLWINDOW, kTrayWindowClass, L"Velmora tray", WS_POPUP, 0, 0,
                              0, 0, nullptr, nullptr, GetModuleHandleW(nullptr), this);
    if (window_ == nullptr) {
      // No desktop to own a top-level window (a service session, Wine
      // without a display driver): a message-only window still carries the
      // menu and the icon's messages, only Explorer restarts go unnoticed.
      const HRESULT top_level = last_error_hresult();
      window_ = CreateWindowExW(0, kTrayWindowClass, L"Velmora tray", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                nullptr, GetModuleHandleW(nullptr), this);
      if (window_ == nullptr) return hresult_error("CreateWindowExW(tray)", last_error_hresult());
      log::warn(log::kTarget, "значок в области уведомлений без окна верхнего уровня: " +
                                  hresult_error("CreateWindowExW(tray)", top_level).message);
    }
    // An elevated process still hears from Explorer.
    ChangeWindowMessageFilterEx(window_, taskbar_created_, MSGFLT_ALLOW, nullptr);

    load_icon();
    tooltip_ = widen(spec.tooltip);
    menu_on_left_click_ = spec.menu_on_left_click;
    on_menu_ = spec.on_menu;
    on_icon_ = spec.on_icon;
    add_icon();
    return Status::success();
  }

  bool exists() override { return window_ != nullptr; }
  bool has_host() override { return hosted_; }

  Status set_tooltip(const std::string& text) override {
    if (window_ == nullptr) return fail("the tray icon does not exist");
    tooltip_ = widen(text);
    // Without a notification area the text waits for the next add.
    if (!hosted_) return Status::success();
    NOTIFYICONDATAW data = base_data();
    data.uFlags = NIF_TIP | NIF_SHOWTIP;
    copy_tip(tooltip_, data.szTip);
    SetLastError(ERROR_SUCCESS);
    if (!Shell_NotifyIconW(NIM_MODIFY, &data)) {
      return hresult_error("Shell_NotifyIconW(NIM_MODIFY)", last_error_hresult());
    }
    return Status::success();
  }

  Status set_item_text(const std::string& id, const std::string& text) override {
    const Item* item = find(id);
    if (item == nullptr) return fail("no tray menu item '" + id + "'");
    std::wstring label = menu_text(text);
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_STRING;
    info.dwTypeData = label.data();
    SetLastError(ERROR_SUCCESS);
    if (!SetMenuItemInfoW(menu_, item->command, FALSE, &info)) {
      return hresult_error("SetMenuItemInfoW", last_error_hresult());
    }
    return Status::success();
  }

  Result<bool> item_checked(const std::string& id) override {
    const Item* item = find(id);
    if (item == nullptr) return fail("no tray menu item '" + id + "'");
    if (item->kind != platform::TrayEntry::Kind::Check) {
      return fail("tray menu item '" + id + "' has no check mark");
    }
    SetLastError(ERROR_SUCCESS);
    const UINT state = GetMenuState(menu_, item->command, MF_BYCOMMAND);
    if (state == static_cast<UINT>(-1)) {
      return hresult_error("GetMenuState", last_error_hresult());
    }
    return (state & MF_CHECKED) != 0;
  }

  Status set_item_checked(const std::string& id, bool checked) override {
    const Item* item = find(id);
    if (item == nullptr) return fail("no tray menu item '" + id + "'");
    if (item->kind != platform::TrayEntry::Kind::Check) {
      return fail("tray menu item '" + id + "' has no check mark");
    }
    SetLastError(ERROR_SUCCESS);
    if (CheckMenuItem(menu_, item->command, MF_BYCOMMAND | (checked ? MF_CHECKED : MF_UNCHECKED)) ==
        static_cast<DWORD>(-1)) {
      return hresult_error("CheckMenuItem", last_error_hresult());
    }
    return Status::success();
  }

 private:
  struct Item {
    std::string id;
    platform::TrayEntry::Kind kind;
    UINT command;
  };

  static Status register_class() {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = &Win32Tray::window_proc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = kTrayWindowClass;
    SetLastError(ERROR_SUCCESS);
    if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return hresult_error("RegisterClassExW(tray)", last_error_hresult());
    }
    return Status::success();
  }

  Status build_menu(const std::vector<platform::TrayEntry>& entries) {
    menu_ = CreatePopupMenu();
    if (menu_ == nullptr) return hresult_error("CreatePopupMenu", last_error_hresult());
    for (std::size_t index = 0; index < entries.size(); ++index) {
      const platform::TrayEntry& entry = entries[index];
      const UINT command = tray_command_id(index);
      BOOL appended = FALSE;
      SetLastError(ERROR_SUCCESS);
      if (entry.kind == platform::TrayEntry::Kind::Separator) {
        appended = AppendMenuW(menu_, MF_SEPARATOR, 0, nullptr);
      } else {
        UINT flags = MF_STRING | MF_ENABLED;
        if (entry.kind == platform::TrayEntry::Kind::Check) {
          flags |= entry.checked ? MF_CHECKED : MF_UNCHECKED;
        }
        appended = AppendMenuW(menu_, flags, command, menu_text(entry.text).c_str());
        items_.push_back(Item{entry.id, entry.kind, command});
      }
      if (!appended) return hresult_error("AppendMenuW", last_error_hresult());
    }
    return Status::success();
  }

  void load_icon() {
    // The first icon of the executable, the one its windows show.
    Result<std::wstring> program = executable_path();
    HICON small_icon = nullptr;
    if (program && ExtractIconExW(program->c_str(), 0, nullptr, &small_icon, 1) > 0 &&
        small_icon != nullptr) {
      icon_ = small_icon;
      owns_icon_ = true;
      return;
    }
    icon_ = LoadIconW(nullptr, IDI_APPLICATION);
    owns_icon_ = false;
  }

  NOTIFYICONDATAW base_data() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window_;
    data.uID = kTrayIconId;
    return data;
  }

  // Adds the icon to the notification area (again, after Explorer restarted).
  void add_icon() {
    NOTIFYICONDATAW data = base_data();
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    data.uCallbackMessage = kTrayCallbackMessage;
    data.hIcon = icon_;
    copy_tip(tooltip_, data.szTip);
    SetLastError(ERROR_SUCCESS);
    if (!Shell_NotifyIconW(NIM_ADD, &data)) {
      const HRESULT hr = last_error_hresult();
      // After an Explorer restart the old entry may still be known.
      if (!Shell_NotifyIconW(NIM_MODIFY, &data)) {
        hosted_ = false;
        log::warn(log::kTarget, "значок в области уведомлений не добавлен: " +
                                    hresult_error("Shell_NotifyIconW(NIM_ADD)", hr).message);
        return;
      }
    }
    hosted_ = true;
    data.uVersion = NOTIFYICON_VERSION_4;
    SetLastError(ERROR_SUCCESS);
    if (!Shell_NotifyIconW(NIM_SETVERSION, &data)) {
      log::warn(
          log::kTarget,
          "значок в области уведомлений: " +
              hresult_error("Shell_NotifyIconW(NIM_SETVERSION)", last_error_hresult()).message);
    }
  }

  const Item* find(const std::string& id) const {
    if (id.empty()) return nullptr;
    for (const Item& item : items_) {
      if (item.id == id) return &item;
    }
    return nullptr;
  }

  const Item* find(UINT command) const {
    for (const Item& item : items_) {
      if (item.command == command) return &item;
    }
    return nullptr;
  }

  void show_menu(int x, int y) {
    // The menu closes when the user clicks elsewhere only if our window is
    // in front; the posted message lets a second click work at once.
    SetForegroundWindow(window_);
    const UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0 ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
    TrackPopupMenuEx(menu_, align | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, x, y, window_, nullptr);
    PostMessageW(window_, WM_NULL, 0, 0);
  }

  void on_command(UINT command) {
    const Item* item = find(command);
    if (item == nullptr) return;
    if (item->kind == platform::TrayEntry::Kind::Check) {
      // A check item toggles its own mark before the handler runs.
      const UINT state = GetMenuState(menu_, command, MF_BYCOMMAND);
      const bool checked = state != static_cast<UINT>(-1) && (state & MF_CHECKED) != 0;
      CheckMenuItem(menu_, command, MF_BYCOMMAND | (checked ? MF_UNCHECKED : MF_CHECKED));
    }
    if (!on_menu_) return;
    const std::string id = item->id;
    auto handler = on_menu_;
    handler(id);
  }

  void emit(platform::TrayIconEvent::Kind kind, platform::TrayIconEvent::Button button,
            bool released) {
    if (!on_icon_) return;
    platform::TrayIconEvent event;
    event.kind = kind;
    event.button = button;
    event.released = released;
    auto handler = on_icon_;
    handler(event);
  }

  void on_icon_message(UINT event, WPARAM anchor) {
    using Kind = platform::TrayIconEvent::Kind;
    using Button = platform::TrayIconEvent::Button;
    const int x = GET_X_LPARAM(anchor);
    const int y = GET_Y_LPARAM(anchor);
    switch (event) {
      case WM_LBUTTONDOWN:
        emit(Kind::Click, Button::Left, false);
        break;
      case WM_LBUTTONUP:
        emit(Kind::Click, Button::Left, true);
        if (menu_on_left_click_) show_menu(x, y);
        break;
      case WM_RBUTTONDOWN:
        emit(Kind::Click, Button::Right, false);
        break;
      case WM_RBUTTONUP:
        emit(Kind::Click, Button::Right, true);
        break;
      case WM_MBUTTONDOWN:
        emit(Kind::Click, Button::Middle, false);
        break;
      case WM_MBUTTONUP:
        emit(Kind::Click, Button::Middle, true);
        break;
      case WM_LBUTTONDBLCLK:
        emit(Kind::DoubleClick, Button::Left, true);
        break;
      case WM_RBUTTONDBLCLK:
        emit(Kind::DoubleClick, Button::Right, true);
        break;
      case WM_MBUTTONDBLCLK:
        emit(Kind::DoubleClick, Button::Middle, true);
        break;
      case WM_MOUSEMOVE:
        emit(Kind::Move, Button::Left, true);
        break;
      // Selecting the icon (a click, or Enter or Space on it from the keyboard)
      // counts as the left click that opens the window.
      case NIN_SELECT:
      case NIN_KEYSELECT:
        emit(Kind::Click, Button::Left, true);
        break;
      case NIN_POPUPOPEN:
        emit(Kind::Enter, Button::Left, true);
        break;
      case NIN_POPUPCLOSE:
        emit(Kind::Leave, Button::Left, true);
        break;
      // The right click (or Shift+F10 on the icon) asks for the menu.
      case WM_CONTEXTMENU:
        show_menu(x, y);
        break;
      default:
        break;
    }
  }

  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
      return DefWindowProcW(window, message, wparam, lparam);
    }
    auto* self = reinterpret_cast<Win32Tray*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcW(window, message, wparam, lparam);
    if (message == self->taskbar_created_ && message != 0) {
      self->add_icon();
      return 0;
    }
    switch (message) {
      case kTrayCallbackMessage:
        if (HIWORD(lparam) == kTrayIconId) self->on_icon_message(LOWORD(lparam), wparam);
        return 0;
      case WM_COMMAND:
        if (HIWORD(wparam) == 0) self->on_command(LOWORD(wparam));
        return 0;
      default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
  }

  HWND window_ = nullptr;
  HMENU menu_ = nullptr;
  HICON icon_ = nullptr;
  bool owns_icon_ = false;
  bool hosted_ = false;
  bool menu_on_left_click_ = false;
  UINT taskbar_created_ = 0;
  std::wstring tooltip_;
  std::vector<Item> items_;
  std::function<void(const std::string&)> on_menu_;
  std::function<void(const platform::TrayIconEvent&)> on_icon_;
};

}  // namespace

std::unique_ptr<platform::Tray> make_tray() { return std::make_unique<Win32Tray>(); }

}  // namespace velmora::win32
