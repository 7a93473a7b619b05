#include "webview/sandbox.hpp"

#include <fmt/format.h>

namespace velmora::webview {

namespace {

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

SandboxPlan unsandboxed(const std::string& reason) {
  return {false,
          fmt::format("песочница страниц не запущена, страницы работают без неё: {}", reason)};
}

}  // namespace

SandboxPlan plan_sandbox(const SandboxProbe& probe) {
  if (probe.switched_off_by) {
    return unsandboxed(fmt::format("отключена переменной окружения {}", *probe.switched_off_by));
  }
  if (!probe.missing_tools.empty()) {
    return unsandboxed(fmt::format("не найдено: {}", joined(probe.missing_tools)));
  }
  if (probe.start_failure) {
    return unsandboxed(fmt::format("система не даёт её запустить: {}", *probe.start_failure));
  }
  return {true, std::nullopt};
}

}  // namespace velmora::webview
