// New temporary directories that only the current user can open.
#pragma once

#include <filesystem>
#include <string>

#include "platform/result.hpp"

namespace velmora::win32 {

// Creates a new directory "<prefix><random>" in the user's temporary folder
// whose access list (protected: nothing inherited) gives the current user
// full control and SYSTEM and the Administrators read and execute (Windows
// Installer's service reads an MSI package as SYSTEM); nobody else.
Result<std::filesystem::path> make_private_temp_dir(const std::wstring& prefix);

// That access list, as security-descriptor text, for the user with the SID
// `user_sid` ("S-1-5-21-...").
std::wstring private_dir_access(const std::wstring& user_sid);

}  // namespace velmora::win32
