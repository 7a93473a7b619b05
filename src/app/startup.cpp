// Placeholder definitions; the real implementation replaces this file.
#include "app/startup.hpp"

namespace velmora::app {
bool decide_lite_graphics(const std::optional<std::string>&, std::optional<bool>) { return false; }
ThemeChoice theme_from_pref(const std::optional<std::string>&) { return ThemeChoice::System; }
Status run_setup(const url::Url&, bool, std::optional<bool>) { return {}; }
}  // namespace velmora::app
