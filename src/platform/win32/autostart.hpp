// Start with Windows through a value of the current user's Run key.
#pragma once

#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/seams.hpp"

namespace velmora::win32 {

inline constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The registrar writing the value `value_name` under `key` of HKEY_CURRENT_USER:
// the quoted executable followed by "--hidden".
std::unique_ptr<platform::Autostart> make_autostart(std::wstring key, std::wstring value_name,
                                                    std::filesystem::path executable);

}  // namespace velmora::win32
