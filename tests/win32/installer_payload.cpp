// Stands in for velmora.exe in the installer test: records its command line
// (UTF-8) into the file named by VELMORA_PAYLOAD_RECORD, so the test sees
// how the installer started the client again.

#include <windows.h>

#include <string>

#include "platform/win32/utf16.hpp"

int wmain() {
  wchar_t record[MAX_PATH] = {};
  if (GetEnvironmentVariableW(L"VELMORA_PAYLOAD_RECORD", record, MAX_PATH) == 0) return 0;
  const std::string line = velmora::win32::narrow(GetCommandLineW()) + "\n";
  HANDLE file = CreateFileW(record, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(file);
  return 0;
}
