// Simplified graphics: the document-start script that applies the state in
// portal pages, and the switch the tray item drives.
#include "webview/lite.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "bridge/page.hpp"
#include "platform/clock.hpp"
#include "store/prefs.hpp"
#include "velmora/config.hpp"
#include "webview/offline.hpp"

namespace velmora::webview {
namespace {

// A domain as a regular-expression source: every dot escaped.
std::string regex_literal_text(std::string_view domain) {
  std::string out;
  for (const char c : domain) {
    if (c == '.')
      out += "\\.";
    else
      out.push_back(c);
  }
  return out;
}

// Matches the two organisation domains and any of their subdomains, nothing else.
std::string host_guard() {
  return fmt::format("if(!/^(?:[^.]+\\.)*(?:{}|{})$/.test(location.hostname))return;",
                     regex_literal_text(config::kPortalDomain),
                     regex_literal_text(config::kSisterDomain));
}

}  // namespace

const std::string& run_token() {
  static const std::string token = fmt::format("{}-{}", ::getpid(), unix_millis());
  return token;
}

std::string lite_script(bool on) {
  const std::string css = bridge::js_string(kLiteCss);
  const std::string run = bridge::js_string(run_token());
  std::string script;
  script += "(function(){\n";
  script += host_guard();
  script += "\n";
  script += fmt::format("var css={},run={};\n", css, run);
  script += "function apply(on){\n";
  script += "  var el=document.getElementById(\"vl-lite\");\n";
  script +=
      "  if(on&&!el){el=document.createElement(\"style\");el.id=\"vl-lite\";el.textContent=css;"
      "document.head.appendChild(el);}\n";
  script += "  if(!on&&el)el.remove();\n";
  script += "}\n";
  script +=
      "window.__vlLite=function(on){try{localStorage.setItem(\"vl-lite\",run+\":\"+(on?1:0))}"
      "catch(e){}apply(on);};\n";
  script += "var saved=null;try{saved=localStorage.getItem(\"vl-lite\")}catch(e){}\n";
  script += fmt::format("var on=saved&&saved.indexOf(run+\":\")===0?saved.slice(-1)===\"1\":{};\n",
                        on ? "true" : "false");
  script +=
      "if(document.head)apply(on);else document.addEventListener(\"DOMContentLoaded\","
      "function(){apply(on)});\n";
  script += "})();";
  return script;
}

void set_lite_graphics(bool on) {
  lite_graphics = on;
  store::write_pref("lite-graphics", on ? "on" : "off");
  bridge::run_page_script(bridge::lite_command_script(on));
}

}  // namespace velmora::webview
