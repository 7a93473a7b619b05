// Placeholder definitions; the real implementation replaces this file.
#include "bridge/page.hpp"

namespace velmora::bridge {
std::string js_string(std::string_view) { return "null"; }
std::string js_string(const std::optional<std::string>&) { return "null"; }
std::string fill_template(std::string_view tmpl, std::initializer_list<std::string_view>) {
  return std::string(tmpl);
}
std::string bridge_notify_call(std::string_view) { return {}; }
std::string open_script(const url::Url&, const std::optional<std::string>&, const url::Url&) {
  return {};
}
std::string mark_read_script(const std::string&, const url::Url&) { return {}; }
std::string send_log_script(std::string_view, std::string_view) { return {}; }
std::string lite_command_script(bool) { return {}; }
std::string link_copied_script(std::string_view) { return {}; }
std::string reply_script(const std::string&, const std::string&, const std::optional<std::string>&,
                         std::string_view, const url::Url&) {
  return {};
}
bool run_page_script(const std::string&) { return false; }
std::optional<url::Url> current_page_address() { return std::nullopt; }
void navigate_main(const url::Url&) {}
void open_in_page(const std::optional<url::Url>&, const std::optional<std::string>&,
                  const url::Url&) {}
}  // namespace velmora::bridge
