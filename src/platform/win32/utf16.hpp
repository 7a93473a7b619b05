// UTF-8 <-> UTF-16 conversions of the Windows code: the one place that calls
// MultiByteToWideChar and WideCharToMultiByte for text. Kept free of Windows
// headers so that any file (and the small helper programs) can use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::win32 {

// UTF-8 to UTF-16 and back. Ill-formed input becomes U+FFFD; empty input,
// and input the system cannot convert at all, give an empty string.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);
// A null pointer gives an empty string.
std::string narrow(const wchar_t* wide);

// Strict forms: nothing for ill-formed input (empty input gives an empty
// string).
std::optional<std::wstring> widen_strict(std::string_view utf8);
std::optional<std::string> narrow_strict(std::wstring_view wide);

}  // namespace velmora::win32
