// The opener: hands an address to the user's default handler through the
// shell's "open" verb. Only absolute addresses with a scheme of two or more
// letters other than "file" are handed over: a drive path ("C:\...") or a file
// address would make the shell run or open a local file instead.
#include <windows.h>
// Needs windows.h before it:
#include <fmt/format.h>
#include <shellapi.h>

#include <memory>

#include "platform/seams.hpp"
#include "platform/url/url.hpp"
#include "platform/win32/backend.hpp"
#include "platform/win32/system_text.hpp"

namespace velmora::win32 {
namespace {

class ShellOpener final : public platform::Opener {
 public:
  Status open(const std::string& address) override {
    auto parsed = url::Url::parse(address);
    if (!parsed || parsed->scheme().size() < 2 || parsed->scheme() == "file") {
      return fail(fmt::format("not an external address: {}", address));
    }
    const std::wstring target = widen(parsed->href());
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32) {
      return fail(error_text("ShellExecuteW", result == SE_ERR_NOASSOC
                                                  ? static_cast<DWORD>(ERROR_NO_ASSOCIATION)
                                                  : GetLastError()));
    }
    return Status::success();
  }
};

}  // namespace

std::unique_ptr<platform::Opener> make_opener() { return std::make_unique<ShellOpener>(); }

}  // namespace velmora::win32
