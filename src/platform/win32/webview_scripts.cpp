// Page scripts and messages of the WebView2 control: the bridge's page side
// and the client's document-start script, the bridge's web messages and their
// answers, and scripts run in the page.
#include <windows.h>
// The headers below build on windows.h.
#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "bridge/envelope.hpp"
#include "platform/win32/webview.hpp"

namespace velmora::win32 {

// The page side of the host-command bridge: window.__vlBridge.invoke(cmd,
// args) in the top-level document only. Calls travel as web messages; the
// answer comes back as a web message with the call's number.
const char* const kBridgeScript = R"JS((function(){
if(window.top!==window)return;var w=window.chrome&&window.chrome.webview;if(!w)return;
var post=w.postMessage.bind(w),pending=new Map(),seq=0;
w.addEventListener("message",function(e){var d=e.data;if(!d||typeof d!=="object"||d.__vl!==1)return;
var p=pending.get(d.id);if(!p)return;pending.delete(d.id);if(d.ok)p[0](null);else p[1](String(d.error));});
var bridge=Object.freeze({invoke:function(cmd,args){return new Promise(function(resolve,reject){
var id=++seq;pending.set(id,[resolve,reject]);
post({__vl:1,id:id,cmd:String(cmd),args:JSON.stringify(args===undefined?{}:args)});});}});
Object.defineProperty(window,"__vlBridge",{value:bridge,writable:false,configurable:false});
})();)JS";

// The client's document-start script, for the top-level document only.
std::string main_frame_only(const std::string& script) {
  return "if(window.top===window){" + script + "\n}";
}

namespace {

void answer(ICoreWebView2* view, std::int64_t id, const platform::CommandReply& reply) {
  (void)view->PostWebMessageAsJson(widen(bridge::envelope_answer(id, reply)).c_str());
}

}  // namespace

HRESULT on_web_message(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) {
  auto& s = state();
  LPWSTR source = nullptr;
  LPWSTR json = nullptr;
  if (FAILED(args->get_Source(&source))) return S_OK;
  // The calling document's address: the command's permission is judged on it.
  std::string document = take(source);
  if (FAILED(args->get_WebMessageAsJson(&json))) return S_OK;
  const auto call = bridge::read_envelope(take(json));
  if (!call) return S_OK;
  platform::CommandReply reply = std::string("the call could not be read");
  if (call->command && call->args) {
    reply =
        s.command_handler
            ? s.command_handler(s.spec.label, document, *call->command, *call->args)
            : platform::CommandReply(fmt::format("Command {} not allowed by ACL", *call->command));
  }
  answer(sender, call->id, reply);
  return S_OK;
}

Status evaluate_main(const std::string& script) {
  return on_main([&]() -> Status {
    auto* view = state().view;
    if (!view) return no_webview();
    HRESULT hr = view->ExecuteScript(
        widen(script).c_str(),
        callback<ICoreWebView2ExecuteScriptCompletedHandler>(
            IID_ICoreWebView2ExecuteScriptCompletedHandler, [](HRESULT, LPCWSTR) { return S_OK; })
            .get());
    if (FAILED(hr)) return hresult_error("ICoreWebView2::ExecuteScript failed", hr);
    return {};
  });
}

}  // namespace velmora::win32
