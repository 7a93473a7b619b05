// Placeholder definitions; the real implementation replaces this file.
#include "webview/lite.hpp"

namespace velmora::webview {
const std::string& run_token() {
  static const std::string token = "0-0";
  return token;
}
std::string lite_script(bool) { return {}; }
void set_lite_graphics(bool on) { lite_graphics = on; }
}  // namespace velmora::webview
