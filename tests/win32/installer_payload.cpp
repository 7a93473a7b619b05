// Stands in for velmora.exe (and for velmora-shortcut.exe) in the installer
// test: records its command line (UTF-8) into the file named by
// VELMORA_PAYLOAD_RECORD, so the test sees how the installer started it, and
// exits with the number in VELMORA_PAYLOAD_EXIT (0 without it).

#include <windows.h>

#include <cwchar>
#include <string>

#include "platform/win32/utf16.hpp"

namespace {

int exit_code() {
  wchar_t text[16] = {};
  const DWORD length = GetEnvironmentVariableW(L"VELMORA_PAYLOAD_EXIT", text, 16);
  if (length == 0 || length >= 16) return 0;
  return static_cast<int>(std::wcstol(text, nullptr, 10));
}

}  // namespace

int wmain() {
  const int code = exit_code();
  wchar_t record[MAX_PATH] = {};
  if (GetEnvironmentVariableW(L"VELMORA_PAYLOAD_RECORD", record, MAX_PATH) == 0) return code;
  const std::string line = velmora::win32::narrow(GetCommandLineW()) + "\n";
  HANDLE file = CreateFileW(record, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(file);
  return code;
}
