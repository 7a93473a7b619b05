// System facilities of the Win32 backend under Wine: the single-instance
// hand-over between two processes, the clipboard writer, known folders, the
// transparency setting, start with Windows, the installer command lines and
// the hand-over to the installer (also from a zip package), the
// WinHTTP client's refusals and IDNA over the URL Standard's data.
#include <windows.h>
// Needs windows.h before it:
#include <gtest/gtest.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/zip_builder.hpp"
#include "platform/url/url.hpp"
#include "platform/win32/autostart.hpp"
#include "platform/win32/backend.hpp"
#include "platform/win32/clipboard.hpp"
#include "platform/win32/package_installer.hpp"
#include "platform/win32/single_instance.hpp"
#include "platform/win32/system_text.hpp"

namespace velmora::win32 {
namespace {

using Clock = std::chrono::steady_clock;

std::filesystem::path probe_path() {
  return running_executable().parent_path() / L"velmora_win32_probe.exe";
}

// A started helper process; killed if the test leaves before it ended.
class Process {
 public:
  explicit Process(const std::wstring& arguments) : Process(probe_path(), arguments) {}
  Process(const std::filesystem::path& program, const std::wstring& arguments) {
    std::wstring line = L"\"" + program.wstring() + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    started_ = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              &startup, &info_) != 0;
    if (started_) CloseHandle(info_.hThread);
  }
  ~Process() {
    if (!started_) return;
    if (WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT)
      TerminateProcess(info_.hProcess, 99);
    CloseHandle(info_.hProcess);
  }
  bool started() const { return started_; }
  // The exit code, or -1 when it is still running after `seconds`.
  long wait(DWORD seconds) {
    if (WaitForSingleObject(info_.hProcess, seconds * 1000) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(info_.hProcess, &code);
    return static_cast<long>(code);
  }

 private:
  PROCESS_INFORMATION info_{};
  bool started_ = false;
};

template <class Predicate>
bool wait_until(Predicate ready, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!ready()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::wstring unique_name(const wchar_t* stem) {
  return std::wstring(stem) + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(GetTickCount64());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// ------------------------------------------------------ single instance ---

// The hand-over window is a real top-level window, which Wine creates only
// with a display driver. Without one these cases are skipped here; the ctest
// entry win32.system.display runs them under xvfb-run, where a missing
// display is a failure (VELMORA_REQUIRE_DISPLAY).
bool can_create_windows() {
  HWND probe = CreateWindowExW(WS_EX_TOOLWINDOW, L"STATIC", L"velmora-display-probe", WS_POPUP, 0,
                               0, 0, 0, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!probe) return false;
  DestroyWindow(probe);
  return true;
}

#define REQUIRE_WINDOWS()                                                        \
  do {                                                                           \
    if (!can_create_windows()) {                                                 \
      if (GetEnvironmentVariableW(L"VELMORA_REQUIRE_DISPLAY", nullptr, 0)) {     \
        FAIL() << "no display driver under Wine";                                \
      }                                                                          \
      GTEST_SKIP() << "no display driver under Wine (see win32.system.display)"; \
    }                                                                            \
  } while (false)

TEST(SingleInstance, SecondLaunchHandsItsArgumentListToTheRunningClient) {
  REQUIRE_WINDOWS();
  const std::wstring identifier = unique_name(L"velmora-test-");
  const auto output = std::filesystem::temp_directory_path() / (identifier + L".txt");
  Process first(L"first " + identifier + L" \"" + output.wstring() + L"\"");
  ASSERT_TRUE(first.started());

  HWND window = nullptr;
  ASSERT_TRUE(wait_until(
      [&] {
        window = FindWindowW((identifier + L"-sic").c_str(), (identifier + L"-siw").c_str());
        // Found as soon as it exists; visible once its creation has ended.
        return window != nullptr && IsWindowVisible(window);
      },
      std::chrono::seconds(30)))
      << "the hand-over window did not appear";

  // Never seen, never activated.
  const auto ex_style = static_cast<DWORD>(GetWindowLongW(window, GWL_EXSTYLE));
  const DWORD wanted_ex = WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TRANSPARENT;
  EXPECT_EQ(ex_style & wanted_ex, wanted_ex);
  const auto style = static_cast<DWORD>(GetWindowLongW(window, GWL_STYLE));
  EXPECT_EQ(style & (WS_POPUP | WS_VISIBLE), static_cast<DWORD>(WS_POPUP | WS_VISIBLE));
  RECT rect{};
  GetWindowRect(window, &rect);
  EXPECT_EQ(rect.right - rect.left, 0);
  EXPECT_EQ(rect.bottom - rect.top, 0);

  // Messages that are not hand-overs are answered and change nothing: another
  // tag, and a payload over the size bound.
  std::string foreign = "|--copy-link";
  foreign.push_back('\0');
  std::string huge(kMaxHandOverBytes + 1, 'x');
  struct Case {
    ULONG_PTR tag;
    std::string* payload;
  } ignored[] = {{7, &foreign}, {1542, &huge}};
  for (const Case& c : ignored) {
    COPYDATASTRUCT data{c.tag, static_cast<DWORD>(c.payload->size()), c.payload->data()};
    EXPECT_EQ(SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)), TRUE);
  }
  EXPECT_EQ(first.wait(0), -1) << "the running client acted on an ignored message";

  Process second(L"second " + identifier +
                 L" --open=/tasks/new \"a|b\" \"Кириллица и пробел\" --copy-link");
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.wait(30), 0);
  EXPECT_EQ(first.wait(30), 0);

  std::istringstream lines(read_file(output));
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  std::filesystem::remove(output);
  // got[0] is the probe's "tag" line: the window passes on only messages
  // with the hand-over tag (the ignored cases above), so that the launch
  // arrived at all is what shows the sender's tag.
  ASSERT_EQ(got.size(), 7u);
  // The program path first, then each argument, "|" splitting one in two.
  EXPECT_NE(got[1].find("velmora_win32_probe"), std::string::npos) << got[1];
  const std::vector<std::string> rest(got.begin() + 2, got.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"--open=/tasks/new", "a", "b", "Кириллица и пробел",
                                            "--copy-link"}));
}

#ifdef VELMORA_WIN32_CLIENT_EXE
// velmora.exe itself, launched while a client runs (the probe, under the
// client's own names): it hands its launch over and ends with code 0 first
// thing, before the webview's loader (Wine has no WebView2 runtime: a start
// that got that far would end with the fatal line and code 1).
TEST(SingleInstance, TheClientProgramHandsOverBeforeItStarts) {
  REQUIRE_WINDOWS();
  const std::wstring identifier = L"az.velmora.intranet";
  const auto output = std::filesystem::temp_directory_path() / L"velmora-client-hand-over.txt";
  Process first(L"first " + identifier + L" \"" + output.wstring() + L"\"");
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(wait_until(
      [&] {
        HWND window = FindWindowW((identifier + L"-sic").c_str(), (identifier + L"-siw").c_str());
        return window != nullptr && IsWindowVisible(window);
      },
      std::chrono::seconds(30)))
      << "the hand-over window did not appear";

  Process second(std::filesystem::path(std::string(VELMORA_WIN32_CLIENT_EXE)), L"--open=/chat");
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.wait(60), 0);
  EXPECT_EQ(first.wait(30), 0);
  std::istringstream lines(read_file(output));
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  std::filesystem::remove(output);
  ASSERT_EQ(got.size(), 3u);  // the "tag" line, the program, the argument
  EXPECT_NE(got[1].find("velmora.exe"), std::string::npos) << got[1];
  EXPECT_EQ(got[2], "--open=/chat");
}
#endif

TEST(SingleInstance, LaunchWithoutARunningClientCarriesOn) {
  REQUIRE_WINDOWS();
  const std::wstring identifier = unique_name(L"velmora-test-alone-");
  Process second(L"second " + identifier + L" --hidden");
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.wait(30), 2);  // it took the instance and went on starting
}

// ------------------------------------------------------------- clipboard ---

std::optional<std::wstring> clipboard_text() {
  if (!OpenClipboard(nullptr)) return std::nullopt;
  std::optional<std::wstring> text;
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
    if (auto* locked = static_cast<const wchar_t*>(GlobalLock(data))) {
      text = std::wstring(locked);
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  return text;
}

TEST(Clipboard, RoundTripsCyrillicText) {
  const std::string link = "https://портал.example/задачи?q=один#ответ";
  ASSERT_TRUE(write_clipboard_text(link, nullptr).ok());
  EXPECT_EQ(clipboard_text(), widen(link));
  // The seam writes the same way.
  ASSERT_TRUE(make_clipboard()->write_text("Ссылка скопирована").ok());
  EXPECT_EQ(clipboard_text(), std::wstring(L"Ссылка скопирована"));
}

TEST(Clipboard, FailsWhileAnotherProcessHoldsItAndWorksAfterwards) {
  ASSERT_TRUE(write_clipboard_text("before", nullptr).ok());
  const std::wstring ready_name = unique_name(L"velmora-clip-ready-");
  const std::wstring release_name = unique_name(L"velmora-clip-release-");
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str());
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, release_name.c_str());
  ASSERT_TRUE(ready && release);
  {
    Process holder(L"hold-clipboard " + ready_name + L" " + release_name);
    ASSERT_TRUE(holder.started());
    ASSERT_EQ(WaitForSingleObject(ready, 30000), WAIT_OBJECT_0);

    Status held = write_clipboard_text("during", nullptr);
    ASSERT_FALSE(held.ok());
    EXPECT_NE(held.error(), "GlobalLock");
    EXPECT_NE(held.error().find("(0x"), std::string::npos) << held.error();

    SetEvent(release);
    EXPECT_EQ(holder.wait(30), 0);
  }
  CloseHandle(ready);
  CloseHandle(release);
  EXPECT_EQ(clipboard_text(), std::wstring(L"before"));
  ASSERT_TRUE(write_clipboard_text("after", nullptr).ok());
  EXPECT_EQ(clipboard_text(), std::wstring(L"after"));
}

// ------------------------------------------------------ folders, registry ---

std::filesystem::path environment_folder(const wchar_t* name) {
  wchar_t value[MAX_PATH] = {};
  const DWORD n = GetEnvironmentVariableW(name, value, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::filesystem::path(value) : std::filesystem::path();
}

TEST(KnownFolders, ConfigurationInRoamingAndLogsInLocalAppData) {
  auto paths = make_paths();
  auto config = paths->config_dir();
  auto logs = paths->log_dir();
  ASSERT_TRUE(config.ok()) << config.error();
  ASSERT_TRUE(logs.ok()) << logs.error();
  const auto roaming = environment_folder(L"APPDATA");
  const auto local = environment_folder(L"LOCALAPPDATA");
  ASSERT_FALSE(roaming.empty());
  ASSERT_FALSE(local.empty());
  EXPECT_EQ(*config, roaming / L"az.velmora.intranet");
  EXPECT_EQ(*logs, local / L"az.velmora.intranet" / L"logs");
  EXPECT_NE(roaming, local);
  EXPECT_TRUE(paths->download_dir().ok());
}

TEST(Registry, TransparencyOffFollowsEnableTransparency) {
  const wchar_t* key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
  DWORD saved = 0, size = sizeof saved;
  const bool had = RegGetValueW(HKEY_CURRENT_USER, key, L"EnableTransparency", RRF_RT_REG_DWORD,
                                nullptr, &saved, &size) == ERROR_SUCCESS;
  const auto set = [&](DWORD value) {
    return RegSetKeyValueW(HKEY_CURRENT_USER, key, L"EnableTransparency", REG_DWORD, &value,
                           sizeof value) == ERROR_SUCCESS;
  };
  RegDeleteKeyValueW(HKEY_CURRENT_USER, key, L"EnableTransparency");
  EXPECT_EQ(transparency_off(), std::nullopt);  // absent: unknown, the caller's default
  ASSERT_TRUE(set(0));
  EXPECT_EQ(transparency_off(), std::optional<bool>(true));
  ASSERT_TRUE(set(1));
  EXPECT_EQ(transparency_off(), std::optional<bool>(false));
  const wchar_t text[] = L"0";
  ASSERT_EQ(
      RegSetKeyValueW(HKEY_CURRENT_USER, key, L"EnableTransparency", REG_SZ, text, sizeof text),
      ERROR_SUCCESS);
  EXPECT_EQ(transparency_off(), std::nullopt);  // not a DWORD
  if (had) {
    set(saved);
  } else {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, key, L"EnableTransparency");
  }
}

std::optional<std::wstring> run_value(const wchar_t* name) {
  wchar_t value[1024] = {};
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, name, RRF_RT_REG_SZ, nullptr, value, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(value);
}

TEST(Autostart, RunValueWrittenAndRemoved) {
  const std::optional<std::wstring> saved = run_value(L"Velmora");
  auto autostart = make_autostart();
  ASSERT_TRUE(autostart->disable().ok());
  ASSERT_TRUE(autostart->disable().ok());  // nothing to remove is no error
  EXPECT_EQ(autostart->is_enabled().value_or(true), false);

  ASSERT_TRUE(autostart->enable().ok());
  EXPECT_EQ(autostart->is_enabled().value_or(false), true);
  EXPECT_EQ(run_value(L"Velmora"), L"\"" + running_executable().wstring() + L"\" --hidden");

  ASSERT_TRUE(autostart->disable().ok());
  EXPECT_EQ(autostart->is_enabled().value_or(true), false);
  EXPECT_EQ(run_value(L"Velmora"), std::nullopt);
  if (saved) {
    RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, L"Velmora", REG_SZ, saved->c_str(),
                    static_cast<DWORD>((saved->size() + 1) * sizeof(wchar_t)));
  }
}

TEST(Autostart, PathWithSpacesStaysOneArgument) {
  const std::wstring key = L"Software\\VelmoraTests\\" + unique_name(L"run-");
  auto autostart = make_autostart(key, L"Velmora", L"C:\\Program Files\\Velmora\\velmora.exe");
  ASSERT_TRUE(autostart->enable().ok());
  wchar_t value[512] = {};
  DWORD size = sizeof value;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, key.c_str(), L"Velmora", RRF_RT_REG_SZ, nullptr, value,
                         &size),
            ERROR_SUCCESS);
  int count = 0;
  LPWSTR* split = CommandLineToArgvW(value, &count);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(std::wstring(split[0]), L"C:\\Program Files\\Velmora\\velmora.exe");
  EXPECT_EQ(std::wstring(split[1]), L"--hidden");
  LocalFree(split);
  EXPECT_TRUE(autostart->disable().ok());
  RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\VelmoraTests");
}

// ------------------------------------------------------------- updater ---

TEST(Installer, PassiveCommandLines) {
  const std::filesystem::path exe = L"C:\\Temp\\velmora-install-1\\Velmora_0.2.5_x64-setup.exe";
  auto nsis = installer_command(PackageKind::Nsis, exe, {"--hidden"});
  ASSERT_TRUE(nsis.ok());
  EXPECT_EQ(nsis->file, exe.wstring());
  EXPECT_EQ(nsis->parameters, L"/P /UPDATE /ARGS \"--hidden\"");

  const std::filesystem::path msi = L"C:\\Temp\\velmora-install-1\\Velmora 0.2.5.msi";
  auto package = installer_command(PackageKind::Msi, msi, {"--hidden"});
  ASSERT_TRUE(package.ok());
  EXPECT_EQ(std::filesystem::path(package->file).filename(), L"msiexec.exe");
  EXPECT_EQ(package->parameters,
            L"/i \"C:\\Temp\\velmora-install-1\\Velmora 0.2.5.msi\" /passive /promptrestart "
            L"AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"--hidden\"");
  auto visible = installer_command(PackageKind::Nsis, exe, {});
  ASSERT_TRUE(visible.ok());
  EXPECT_EQ(visible->parameters, L"/P /UPDATE /ARGS ");

  EXPECT_FALSE(installer_command(PackageKind::Nsis, exe, {"a\" /D=C:\\evil"}).ok());
}

TEST(Installer, KindAsTheInstallerRecordedIt) {
  const wchar_t* key = L"Software\\az.velmora.intranet\\Installer";
  const auto set = [&](const wchar_t* kind) {
    return RegSetKeyValueW(HKEY_CURRENT_USER, key, L"Kind", REG_SZ, kind,
                           static_cast<DWORD>((wcslen(kind) + 1) * sizeof(wchar_t))) ==
           ERROR_SUCCESS;
  };
  ASSERT_TRUE(set(L"msi"));
  EXPECT_EQ(installer_kind(), std::optional<std::string>("msi"));
  ASSERT_TRUE(set(L"nsis"));
  EXPECT_EQ(installer_kind(), std::optional<std::string>("nsis"));
  ASSERT_TRUE(set(L"zip"));
  EXPECT_EQ(installer_kind(), std::nullopt);
  RegDeleteKeyValueW(HKEY_CURRENT_USER, key, L"Kind");
  EXPECT_EQ(installer_kind(), std::nullopt);
}

void write_bytes(const std::filesystem::path& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::vector<unsigned char> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

test::ZipEntry zip_file(std::string name, std::vector<unsigned char> data, bool deflate = true) {
  test::ZipEntry entry;
  entry.name = std::move(name);
  entry.data = std::move(data);
  entry.deflate = deflate;
  return entry;
}

TEST(Installer, RefusesWhatIsNoInstaller) {
  const auto file = std::filesystem::temp_directory_path() / unique_name(L"velmora-pkg-");
  for (const char* head : {"PK\x03\x04zipzip", "#!/bin/sh\n", "short"}) {
    { std::ofstream(file, std::ios::binary) << head; }
    auto installed = make_package_installer()->install(file, {"--hidden"});
    EXPECT_FALSE(installed.ok()) << head;
  }
  // A zip package that the reader refuses (its cases are the unit tests'):
  // the error says why.
  write_bytes(file, test::build_zip({zip_file("setup.exe", test::fake_nsis()),
                                     zip_file("update/velmora.msi", test::fake_msi())}));
  auto two = make_package_installer()->install(file, {"--hidden"});
  ASSERT_FALSE(two.ok());
  EXPECT_NE(two.error().find("more than one installer"), std::string::npos) << two.error();
  std::filesystem::remove(file);
}

// The private copies of packages in the temporary folder.
std::vector<std::filesystem::path> install_copies() {
  std::vector<std::filesystem::path> found;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
    if (entry.path().filename().wstring().starts_with(L"velmora-install-")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// The first line the recording payload wrote into `record` (waits for it).
std::string recorded_line(const std::filesystem::path& record) {
  std::string line;
  for (int i = 0; i < 300 && line.empty(); ++i) {
    std::ifstream in(record);
    std::getline(in, line);
    if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return line;
}

// The one private copy made since `before`, and the files in it.
std::filesystem::path new_install_copy(const std::vector<std::filesystem::path>& before) {
  for (const auto& dir : install_copies()) {
    if (std::find(before.begin(), before.end(), dir) == before.end()) return dir;
  }
  return {};
}

std::vector<std::wstring> files_in(const std::filesystem::path& dir) {
  std::vector<std::wstring> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().wstring());
  }
  return names;
}

// The installer program that records how it was started stands in for a
// downloaded NSIS installer (saved under the address's name, without an
// extension): it runs from a private copy named by its kind, with the
// update switches and the launch arguments. A package that cannot be started
// leaves no copy behind.
TEST(Installer, StartsTheCopyWithTheUpdateSwitchesAndCleansUpAfterAFailure) {
  const auto temp = std::filesystem::temp_directory_path();
  const auto record = temp / unique_name(L"velmora-payload-record-");
  ASSERT_TRUE(SetEnvironmentVariableW(L"VELMORA_PAYLOAD_RECORD", record.c_str()));
  const auto package = temp / unique_name(L"latest-");
  ASSERT_TRUE(std::filesystem::copy_file(VELMORA_INSTALLER_PAYLOAD, package));
  const auto before = install_copies();

  auto installed = make_package_installer()->install(package, {"--hidden"});
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(installed->kind, platform::InstallReport::Kind::HandedOver);
  const std::string line = recorded_line(record);
  ASSERT_FALSE(line.empty()) << "the installer was not started";
  EXPECT_NE(line.find("\\velmora-install-"), std::string::npos) << line;
  EXPECT_NE(line.find("\\velmora-setup.exe"), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(" /P /UPDATE /ARGS \"--hidden\"")) << line;
  // The copy stays while the installer runs from it.
  EXPECT_EQ(install_copies().size(), before.size() + 1);
  std::filesystem::remove_all(new_install_copy(before));

  // An installer program that is none: starting it fails, and its copy goes.
  { std::ofstream(package, std::ios::binary | std::ios::trunc) << "MZ but no program"; }
  auto broken = make_package_installer()->install(package, {"--hidden"});
  EXPECT_FALSE(broken.ok());
  EXPECT_EQ(install_copies(), before);
  SetEnvironmentVariableW(L"VELMORA_PAYLOAD_RECORD", nullptr);
  std::filesystem::remove(package);
  std::filesystem::remove(record);
}

// Zip packages: the installer inside is written into the private directory
// under its kind's name, alone (a readme beside it is not unpacked), and
// started as a bare package of its kind would be. The NSIS installer is the
// recording payload, deflated; for the MSI package the recording payload
// stands in for msiexec.exe and shows its command line. An installer inside
// a zip that cannot be started leaves no copy behind either.
TEST(Installer, StartsTheInstallerInsideAZipPackage) {
  const auto temp = std::filesystem::temp_directory_path();
  const auto record = temp / unique_name(L"velmora-payload-record-");
  ASSERT_TRUE(SetEnvironmentVariableW(L"VELMORA_PAYLOAD_RECORD", record.c_str()));
  const auto package = temp / unique_name(L"latest-");
  const auto payload = read_bytes(VELMORA_INSTALLER_PAYLOAD);
  ASSERT_GT(payload.size(), 1000u);
  const auto before = install_copies();

  write_bytes(package, test::build_zip({zip_file("README.txt", {'h', 'i'}),
                                        zip_file("Velmora/Velmora-1.2.0-setup.exe", payload)}));
  auto nsis = make_package_installer()->install(package, {"--hidden"});
  ASSERT_TRUE(nsis.ok()) << nsis.error();
  EXPECT_EQ(nsis->kind, platform::InstallReport::Kind::HandedOver);
  std::string line = recorded_line(record);
  ASSERT_FALSE(line.empty()) << "the installer in the zip package was not started";
  EXPECT_NE(line.find("\\velmora-install-"), std::string::npos) << line;
  EXPECT_NE(line.find("\\velmora-setup.exe"), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(" /P /UPDATE /ARGS \"--hidden\"")) << line;
  auto copy = new_install_copy(before);
  ASSERT_FALSE(copy.empty());
  EXPECT_EQ(files_in(copy), std::vector<std::wstring>{L"velmora-setup.exe"});
  EXPECT_EQ(read_bytes(copy / L"velmora-setup.exe"), payload);
  std::filesystem::remove_all(copy);
  std::filesystem::remove(record);

  const auto msi = test::fake_msi(20000);
  write_bytes(package, test::build_zip({zip_file("Velmora 1.2.0.msi", msi, false)}));
  const std::filesystem::path stand_in = VELMORA_INSTALLER_PAYLOAD;
  auto passive = make_package_installer(stand_in)->install(package, {"--hidden"});
  ASSERT_TRUE(passive.ok()) << passive.error();
  line = recorded_line(record);
  ASSERT_FALSE(line.empty()) << "msiexec was not started";
  copy = new_install_copy(before);
  ASSERT_FALSE(copy.empty());
  EXPECT_EQ(files_in(copy), std::vector<std::wstring>{L"velmora.msi"});
  EXPECT_EQ(read_bytes(copy / L"velmora.msi"), msi);
  EXPECT_NE(line.find("installer_payload"), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(" /i \"" + narrow((copy / L"velmora.msi").wstring()) +
                             "\" /passive /promptrestart AUTOLAUNCHAPP=True "
                             "LAUNCHAPPARGS=\"--hidden\""))
      << line;
  std::filesystem::remove_all(copy);
  std::filesystem::remove(record);

  write_bytes(package, test::build_zip({zip_file("setup.exe", test::fake_nsis())}));
  auto broken = make_package_installer()->install(package, {"--hidden"});
  EXPECT_FALSE(broken.ok());
  EXPECT_EQ(install_copies(), before);
  SetEnvironmentVariableW(L"VELMORA_PAYLOAD_RECORD", nullptr);
  std::filesystem::remove(package);
}

TEST(HttpClient, RefusesAnythingButHttpsAndReportsTransportErrors) {
  auto http = make_http_client();
  for (const char* address : {"http://127.0.0.1:1/app/windows/latest.json", "ftp://example.com/x",
                              "file:///C:/windows/win.ini", "not an address"}) {
    platform::HttpRequest request{address, "application/json", std::chrono::seconds(5), 1024};
    auto got = http->get(request);
    ASSERT_FALSE(got.ok()) << address;
    EXPECT_NE(got.error().find("only https"), std::string::npos) << got.error();
    EXPECT_FALSE(http->download(request, "package").ok()) << address;
  }
  // Nothing listens on this loopback port: the transport error, with its code.
  platform::HttpRequest closed{"https://127.0.0.1:1/app/windows/latest.json", "application/json",
                               std::chrono::seconds(5), 1024};
  auto got = http->get(closed);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().find("(0x"), std::string::npos) << got.error();
  auto download = http->download(closed, "package.exe");
  ASSERT_FALSE(download.ok());
  EXPECT_NE(download.error().find("(0x"), std::string::npos) << download.error();
}

// ---------------------------------------------------------------- IDNA ---

// The URL Standard's host data through IdnToAscii. Windows' tables are not
// the same as ICU's, so differences are listed rather than asserted; what the
// client relies on (Cyrillic names, plain ASCII, the portal hosts) is asserted.
TEST(Idna, WindowsToAsciiOverTheUrlStandardData) {
  struct Needed {
    const char* input;
    const char* host;
  } needed[] = {
      {"пример.рф", "xn--e1afmkfd.xn--p1ai"},
      {"ПРИМЕР.РФ", "xn--e1afmkfd.xn--p1ai"},
      {"портал.az", "xn--80awhdgm.az"},
      {"Example.COM", "example.com"},
      {"intranet.velmora.az", "intranet.velmora.az"},
      {"www.Velmora.AZ", "www.velmora.az"},
      {"xn--e1afmkfd.xn--p1ai", "xn--e1afmkfd.xn--p1ai"},
  };
  for (const Needed& n : needed) {
    auto parsed = url::Url::parse(std::string("https://") + n.input + "/x");
    ASSERT_TRUE(parsed.has_value()) << n.input;
    EXPECT_EQ(parsed->host(), n.host) << n.input;
  }

  std::ifstream in(std::string(VELMORA_WIN32_TEST_DATA_DIR) + "/url/toascii.json");
  ASSERT_TRUE(in) << "toascii.json not found";
  const auto data = nlohmann::json::parse(in);
  int cases = 0, differ = 0;
  for (const auto& c : data) {
    if (!c.is_object()) continue;
    ++cases;
    const std::string input = c["input"];
    auto parsed = url::Url::parse("https://" + input + "/x");
    const std::string got = parsed ? std::string(parsed->host()) : "(failure)";
    const std::string want = c["output"].is_null() ? "(failure)" : std::string(c["output"]);
    if (got != want) {
      ++differ;
      std::cout << "IDNA differs: " << nlohmann::json(input).dump() << " Windows " << got
                << ", expected " << want << "\n";
    }
  }
  std::cout << "[ toascii.json ] " << cases - differ << " / " << cases
            << " cases as the URL Standard expects\n";
  EXPECT_GT(cases, 0);
}

}  // namespace
}  // namespace velmora::win32
