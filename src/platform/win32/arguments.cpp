// The process's arguments as UTF-8, from the wide command line: the C
// runtime's argv is in the ANSI code page and loses what it cannot spell
// (a Cyrillic address, for instance).
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <string>
#include <vector>

#include "platform/win32/backend.hpp"
#include "platform/win32/internal.hpp"

namespace velmora::win32 {

std::vector<std::string> command_line_arguments() {
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return args;
  for (int i = 0; i < count; ++i) args.push_back(narrow(wide[i]));
  LocalFree(wide);
  return args;
}

}  // namespace velmora::win32
