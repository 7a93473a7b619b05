// Start with Windows: the value named after the product under the current
// user's Run key holds the quoted path of the executable and "--hidden".
// is_enabled answers whether the value exists.
#include "platform/win32/autostart.hpp"

#include "platform/win32/backend.hpp"
#include "platform/win32/system_text.hpp"
#include "velmora/config.hpp"

namespace velmora::win32 {
namespace {

// Implements platform::Autostart over one string value under a key of HKEY_CURRENT_USER; the three
// methods only touch that value, so other values under the same key are left alone.
class RunKeyAutostart final : public platform::Autostart {
 public:
  RunKeyAutostart(std::wstring key, std::wstring value_name, std::filesystem::path executable)
      : key_(std::move(key)), value_(std::move(value_name)), executable_(std::move(executable)) {}

  Status enable() override {
    // With no executable path there is nothing to run at logon, so nothing is written.
    if (executable_.empty()) return fail("the path of the program is unknown");
    // The quotes keep a path with spaces as one argument: C:\My Apps\v.exe becomes "C:\My
    // Apps\v.exe" --hidden.
    const std::wstring command = L"\"" + executable_.wstring() + L"\" --hidden";
    HKEY key = nullptr;
    // Creates the key when it is missing and asks only for the right to set values.
    LSTATUS opened =
        RegCreateKeyExW(HKEY_CURRENT_USER, key_.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_SET_VALUE, nullptr, &key, nullptr);
    if (opened != ERROR_SUCCESS) return fail(error_text("RegCreateKeyExW", opened));
    const LSTATUS set = RegSetValueExW(key, value_.c_str(), 0, REG_SZ,
                                       reinterpret_cast<const BYTE*>(command.c_str()),
                                       static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
    // Closed before the result is checked, so the key handle is released on both paths.
    RegCloseKey(key);
    if (set != ERROR_SUCCESS) return fail(error_text("RegSetValueExW", set));
    return Status::success();
  }

  Status disable() override {
    const LSTATUS removed = RegDeleteKeyValueW(HKEY_CURRENT_USER, key_.c_str(), value_.c_str());
    // A value or key that is already gone counts as disabled, so disabling twice succeeds.
    if (removed != ERROR_SUCCESS && removed != ERROR_FILE_NOT_FOUND) {
      return fail(error_text("RegDeleteKeyValueW", removed));
    }
    return Status::success();
  }

  Result<bool> is_enabled() override {
    // With no buffer this only tests that a REG_SZ value exists; any other failure becomes an
    // error rather than an answer.
    const LSTATUS read = RegGetValueW(HKEY_CURRENT_USER, key_.c_str(), value_.c_str(),
                                      RRF_RT_REG_SZ, nullptr, nullptr, nullptr);
    if (read == ERROR_SUCCESS) return true;
    if (read == ERROR_FILE_NOT_FOUND) return false;
    return fail(error_text("RegGetValueW", read));
  }

 private:
  std::wstring key_, value_;
  std::filesystem::path executable_;
};

}  // namespace

std::unique_ptr<platform::Autostart> make_autostart(std::wstring key, std::wstring value_name,
                                                    std::filesystem::path executable) {
  return std::make_unique<RunKeyAutostart>(std::move(key), std::move(value_name),
                                           std::move(executable));
}

std::unique_ptr<platform::Autostart> make_autostart() {
  // running_executable() may be empty, in which case enable() fails but disable() and is_enabled()
  // still work.
  return make_autostart(kRunKey, widen(config::kProductName), running_executable());
}

}  // namespace velmora::win32
