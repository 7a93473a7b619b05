/*
 * Converts text between UTF-8 and UTF-16 with the Windows code-page calls, each in two passes: a
 * first call with no buffer measures the output length, and a second fills a string allocated to
 * exactly that size. The lenient wrappers pass flag 0 and turn a failed conversion into an empty
 * string. The strict ones pass the invalid-character flags and return no value instead, so a
 * caller can tell ill-formed input from empty input.
 */
#include "platform/win32/utf16.hpp"

#include <windows.h>

namespace velmora::win32 {
namespace {

// `flags` 0 replaces ill-formed input with U+FFFD; MB_ERR_INVALID_CHARS and
// WC_ERR_INVALID_CHARS make it fail instead.
std::optional<std::wstring> to_utf16(std::string_view text, DWORD flags) {
  // Empty input is answered here because a zero source length makes the measuring call fail, and
  // that failure would otherwise be read as ill-formed input.
  if (text.empty()) return std::wstring();
  const int n =
      MultiByteToWideChar(CP_UTF8, flags, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, flags, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::optional<std::string> to_utf8(std::wstring_view text, DWORD flags) {
  if (text.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, flags, text.data(), static_cast<int>(text.size()),
                                    nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, flags, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

}  // namespace

std::wstring widen(std::string_view utf8) { return to_utf16(utf8, 0).value_or(std::wstring()); }

std::string narrow(std::wstring_view wide) { return to_utf8(wide, 0).value_or(std::string()); }

std::string narrow(const wchar_t* wide) { return wide ? narrow(std::wstring_view(wide)) : ""; }

std::optional<std::wstring> widen_strict(std::string_view utf8) {
  return to_utf16(utf8, MB_ERR_INVALID_CHARS);
}

std::optional<std::string> narrow_strict(std::wstring_view wide) {
  return to_utf8(wide, WC_ERR_INVALID_CHARS);
}

}  // namespace velmora::win32
