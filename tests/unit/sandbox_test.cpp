#include "webview/sandbox.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora {
namespace {

using webview::SandboxProbe;

TEST(PlanSandbox, OnUnlessTheSystemCannotGiveIt) {
  struct Case {
    const char* name;
    SandboxProbe probe;
    bool enabled;
    std::optional<std::string> warning;
  };
  const std::string prefix = "песочница страниц не запущена, страницы работают без неё: ";
  const std::vector<Case> cases = {
      {"everything there", {}, true, std::nullopt},
      {"switched off by the user's environment",
       {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", {}, std::nullopt},
       false,
       prefix + "отключена переменной окружения WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"},
      {"one helper missing",
       {std::nullopt, {"/usr/bin/bwrap"}, std::nullopt},
       false,
       prefix + "не найдено: /usr/bin/bwrap"},
      {"both helpers missing",
       {std::nullopt, {"/usr/bin/bwrap", "/usr/bin/xdg-dbus-proxy"}, std::nullopt},
       false,
       prefix + "не найдено: /usr/bin/bwrap, /usr/bin/xdg-dbus-proxy"},
      {"no user namespaces",
       {std::nullopt, {}, "bwrap: No permissions to create new namespace"},
       false,
       prefix + "система не даёт её запустить: bwrap: No permissions to create new namespace"},
      // The first reason found is the one told: the switch before the tools.
      {"switched off and helpers missing",
       {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", {"/usr/bin/bwrap"}, "x"},
       false,
       prefix + "отключена переменной окружения WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = webview::plan_sandbox(c.probe);
    EXPECT_EQ(plan.enabled, c.enabled);
    EXPECT_EQ(plan.warning, c.warning);
  }
}

}  // namespace
}  // namespace velmora
