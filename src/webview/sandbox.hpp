// Whether the web processes run in the engine's sandbox.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmora::webview {

// What the system offers for the sandbox, as the backend found it.
struct SandboxProbe {
  // The user's environment switched the engine's sandbox off.
  std::optional<std::string> switched_off_by;
  // Helper programs the sandbox needs that are not there.
  std::vector<std::string> missing_tools;
  // Why a trial sandbox could not start (no user namespaces, ...).
  std::optional<std::string> start_failure;
};

struct SandboxPlan {
  bool enabled = false;
  // The one Warn line when the pages run without the sandbox.
  std::optional<std::string> warning;
};

// The sandbox is on unless the system cannot give it; then one Warn line
// says why.
SandboxPlan plan_sandbox(const SandboxProbe& probe);

}  // namespace velmora::webview
