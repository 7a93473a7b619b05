// Helper process of the system-facility tests.
//
//   first <identifier> <output file>   a running client: takes the single
//       instance and writes the argument list of the first hand-over it
//       receives to the file, one per line, then ends with 0 (3 when nothing
//       arrives within 30 s)
//   second <identifier> <args...>      a second launch: hands its argument
//       list over and ends with 0; ends with 2 when it could not hand over
//   hold-clipboard <ready event> <release event>   holds the clipboard open
//       until the release event is set (at most 30 s)

#include <windows.h>
// Needs windows.h before it:
#include <shellapi.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/single_instance.hpp"
#include "platform/win32/single_instance.hpp"
#include "platform/win32/system_text.hpp"

namespace {

using velmora::win32::narrow;
using velmora::win32::widen;

std::vector<std::string> arguments() {
  int count = 0;
  LPWSTR* list = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(narrow(list[i]));
  LocalFree(list);
  return out;
}

int run_first(const std::string& identifier, const std::string& output) {
  bool received = false;
  auto status = velmora::win32::setup_single_instance(
      identifier, {"first"}, [&](std::uint32_t tag, std::string_view data) {
        auto launch = velmora::app::read_launch_payload(data);
        std::ofstream out(std::filesystem::path(widen(output)), std::ios::binary);
        out << "tag " << tag << "\n";
        for (const auto& arg : launch.args) out << arg << "\n";
        received = true;
        PostQuitMessage(0);
      });
  if (!status) {
    std::fprintf(stderr, "setup failed: %s\n", status.error().c_str());
    return 4;
  }
  SetTimer(nullptr, 0, 30000, nullptr);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (message.message == WM_TIMER) break;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return received ? 0 : 3;
}

int run_second(const std::vector<std::string>& args) {
  // The argument list as a launch has it: program path first.
  std::vector<std::string> launch{args[0]};
  launch.insert(launch.end(), args.begin() + 3, args.end());
  auto status = velmora::win32::setup_single_instance(args[2], launch, nullptr);
  if (!status) std::fprintf(stderr, "setup failed: %s\n", status.error().c_str());
  return 2;  // reached only when nothing was handed over
}

int hold_clipboard(const std::string& ready, const std::string& release) {
  HANDLE ready_event = OpenEventW(EVENT_MODIFY_STATE, FALSE, widen(ready).c_str());
  HANDLE release_event = OpenEventW(SYNCHRONIZE, FALSE, widen(release).c_str());
  // Opened for a window of its own: an open without a window would not keep
  // out another opener that has none either (Wine lets both in).
  HWND owner = CreateWindowExW(0, L"STATIC", L"velmora-clipboard-holder", 0, 0, 0, 0, 0,
                               HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!ready_event || !release_event || !owner || !OpenClipboard(owner)) return 5;
  SetEvent(ready_event);
  WaitForSingleObject(release_event, 30000);
  CloseClipboard();
  return 0;
}

}  // namespace

int main() {
  const auto args = arguments();
  if (args.size() >= 4 && args[1] == "first") return run_first(args[2], args[3]);
  if (args.size() >= 3 && args[1] == "second") return run_second(args);
  if (args.size() >= 4 && args[1] == "hold-clipboard") return hold_clipboard(args[2], args[3]);
  std::fprintf(stderr, "unknown mode\n");
  return 64;
}
