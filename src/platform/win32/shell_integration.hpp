// Internals of the shell-integration files (tray icon, jump list) that the
// backend's tests reach directly. Only the Win32 backend and its tests
// include this header.
#pragma once

// <windows.h> comes before every other Windows header.
// clang-format off
#include <windows.h>
// clang-format on
#include <shobjidl.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/result.hpp"
#include "platform/seams.hpp"

namespace velmora::win32 {

// ---- tray icon ----
// Class of the hidden window that owns the notification-area icon and
// receives its messages and the menu's commands.
inline constexpr const wchar_t* kTrayWindowClass = L"Velmora.TrayWindow";
// The icon's callback message (NOTIFYICON_VERSION_4: the event in
// LOWORD(lParam), the icon id in HIWORD(lParam)).
inline constexpr UINT kTrayCallbackMessage = WM_APP + 0x51;
// The icon's id within its window.
inline constexpr UINT kTrayIconId = 1;
// WM_COMMAND id of the menu entry at `index` (0-based, in TraySpec::menu).
constexpr UINT tray_command_id(std::size_t index) { return static_cast<UINT>(index) + 1; }

// ---- jump list ----
// The full path of the running executable, or the error.
Result<std::wstring> executable_path();
// Makes an empty shell link (CLSID_ShellLink).
using ShellLinkFactory = std::function<HRESULT(IShellLinkW** link)>;
// One task as a shell link made by `make_link` (CLSID_ShellLink when not
// given): target `program` with the task's argument, the first icon of
// `program`, the title as PKEY_Title. The caller owns *link.
Status create_task_link(const std::wstring& program, const platform::JumpTask& task,
                        IShellLinkW** link, const ShellLinkFactory& make_link = {});
// The jump list's ways to the shell, replaced by recording objects in the
// tests: the taskbar's destination list (CLSID_DestinationList), the tasks'
// links (CLSID_ShellLink) and the collection that carries them
// (CLSID_EnumerableObjectCollection).
struct JumpListShell {
  std::function<HRESULT(ICustomDestinationList** list)> make_list;
  ShellLinkFactory make_link;
  std::function<HRESULT(IObjectCollection** collection)> make_collection;
};
std::unique_ptr<platform::JumpList> make_jump_list(JumpListShell shell);

}  // namespace velmora::win32
