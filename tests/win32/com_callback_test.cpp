// The backend's COM handler objects: an exception thrown by a handler never
// reaches the caller (the control); it becomes an Error line and E_UNEXPECTED.
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/log.hpp"
#include "platform/win32/com.hpp"

namespace velmora::win32 {
namespace {

// An interface of the control's handler shape: one Invoke.
struct ITestHandler : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(int kind, LPCWSTR text) = 0;
};
const IID IID_ITestHandler = {
    0x5b0e2a61, 0x3c1d, 0x4e55, {0x9a, 0x10, 0x2f, 0x6e, 0x71, 0x0c, 0x44, 0x9d}};

struct Lines : log::Sink {
  std::vector<std::string> lines;
  void write(const log::Record& record) override {
    lines.push_back(std::string(log::level_name(record.level)) + " " + record.target + ": " +
                    record.message);
  }
};

TEST(ComCallback, NoExceptionLeavesAHandler) {
  auto lines = std::make_shared<Lines>();
  log::set_sink(lines);
  auto handler = callback<ITestHandler>(IID_ITestHandler, [](int kind, LPCWSTR) -> HRESULT {
    if (kind == 1) throw std::runtime_error("boom");
    // What an unchecked read of a page's message does with {"__vl":"1"}.
    if (kind == 2)
      return nlohmann::json::parse(R"({"__vl":"1"})").value("__vl", 0) == 1 ? S_OK : S_FALSE;
    if (kind == 3) throw 42;
    return S_OK;
  });
  EXPECT_EQ(handler->Invoke(0, L""), S_OK);
  EXPECT_EQ(handler->Invoke(1, L""), E_UNEXPECTED);
  EXPECT_EQ(handler->Invoke(2, L""), E_UNEXPECTED);
  EXPECT_EQ(handler->Invoke(3, L""), E_UNEXPECTED);
  EXPECT_EQ(handler->Invoke(0, L""), S_OK);
  log::set_sink(nullptr);
  ASSERT_EQ(lines->lines.size(), 3u);
  EXPECT_EQ(lines->lines[0], "ERROR velmora_desktop: обработчик события прерван исключением: boom");
  EXPECT_NE(lines->lines[1].find("ERROR velmora_desktop: обработчик события прерван исключением: "
                                 "[json.exception.type_error"),
            std::string::npos)
      << lines->lines[1];
  EXPECT_EQ(lines->lines[2],
            "ERROR velmora_desktop: обработчик события прерван исключением: unknown exception");
}

}  // namespace
}  // namespace velmora::win32
