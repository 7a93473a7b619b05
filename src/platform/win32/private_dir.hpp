// New temporary directories that only the current user can open.
#pragma once

#include <filesystem>

#include "platform/result.hpp"

namespace velmora::win32 {

// Creates a new directory "<prefix><random>" in the user's temporary folder
// whose access list grants the current user alone (nothing inherited).
Result<std::filesystem::path> make_private_temp_dir(const std::wstring& prefix);

}  // namespace velmora::win32
