// Web-process extension of the main webview. It runs inside WebKit's web
// process, where each load is known with its frame, and does two things the
// client process cannot do there:
//
// * Main-frame loads that may not stay in the window are stopped before their
//   request is sent, and their address is handed to the client, which passes
//   it to the desktop (navigation policy). Frames load by the web's own rules.
// * The bridge object window.__vlBridge is given to main-frame documents only.
//   Its calls carry the address of the document that was given the bridge, so
//   the client judges the document that actually called. Documents that may
//   call nothing get a bridge that refuses every call without reaching the
//   client; frames get none.
#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "app/launch.hpp"
#include "bridge/commands.hpp"
#include "platform/gtk/webext_protocol.hpp"
#include "velmora/config.hpp"

// The module's own version; a test build gives another.
#ifndef VELMORA_MODULE_VERSION
#define VELMORA_MODULE_VERSION velmora::config::kVersion
#endif

namespace {

using namespace velmora;

WebKitWebExtension* g_extension = nullptr;
std::string g_label = "main";
std::string g_own_prefix;  // empty: no data: document is the client's
// The client that loaded this module is of another version: the module
// tells it so and does nothing else but stop main-frame loads that may not
// stay in the window.
bool g_mismatch = false;

std::string text_of(const char* s) { return s ? s : ""; }

std::string without_fragment(const std::string& address) {
  auto hash = address.find('#');
  return hash == std::string::npos ? address : address.substr(0, hash);
}

// Whether a main-frame load of `address` may go ahead. Every other main-frame
// load is judged by the client's navigation policy, which refuses it.
bool stays_in_window(const std::string& address) {
  auto parsed = app::parse_address(address);
  if (app::is_internal_address(parsed)) return true;
  if (!parsed) return false;
  if (parsed->scheme() == "about") return true;
  // The client's own screen; the client admits it once per arming.
  return !g_own_prefix.empty() && address.starts_with(g_own_prefix);
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request,
                         WebKitURIResponse* redirected, gpointer) {
  std::string address = text_of(webkit_uri_request_get_uri(request));
  // The page's address is the main frame's provisional address from the
  // moment its load starts (and after each of its redirects), before any
  // request of that load is sent; a request for exactly that address, or the
  // redirect of a request for it, is the main frame's own load.
  std::string page_address = without_fragment(text_of(webkit_web_page_get_uri(page)));
  std::string origin =
      redirected ? text_of(webkit_uri_response_get_uri(redirected)) : std::string(address);
  if (page_address.empty() || without_fragment(origin) != page_address) return FALSE;
  if (stays_in_window(address)) return FALSE;
  if (!g_mismatch) {
    webkit_web_page_send_message_to_view(
        page,
        webkit_user_message_new(velmora::gtk::webext::kRefused,
                                g_variant_new("(s)", address.c_str())),
        nullptr, nullptr, nullptr);
  }
  // A load without a request would commit an empty document in place of the
  // page; a load of an address that cannot be fetched fails before it
  // commits, and the page stays.
  webkit_uri_request_set_uri(request, velmora::gtk::webext::kStoppedAddress);
  return FALSE;
}

// ------------------------------------------------------------------ bridge

struct Document {
  std::uint64_t page_id = 0;
  std::string address;
  bool may_call = false;
  // Unique among the documents of this process (ids of its media calls).
  std::uint64_t serial = 0;
};

std::uint64_t g_documents = 0;

struct PendingCall {
  JSCValue* resolve;
  JSCValue* reject;
};

void reject_with(JSCValue* reject, const std::string& text) {
  JSCValue* result = jsc_value_function_call(reject, G_TYPE_STRING, text.c_str(), G_TYPE_NONE);
  if (result) g_object_unref(result);
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<PendingCall*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  gboolean ok = FALSE;
  std::string text;
  if (reply) {
    GVariant* params = webkit_user_message_get_parameters(reply);
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(bs)"))) {
      const char* t = nullptr;
      g_variant_get(params, "(b&s)", &ok, &t);
      text = text_of(t);
    } else {
      text = "the client sent no answer";
    }
    g_object_unref(reply);
  } else {
    text = error ? error->message : "the client did not answer";
    if (error) g_error_free(error);
  }
  if (ok) {
    JSCValue* null_value = jsc_value_new_null(jsc_value_get_context(call->resolve));
    JSCValue* r = jsc_value_function_call(call->resolve, JSC_TYPE_VALUE, null_value, G_TYPE_NONE);
    if (r) g_object_unref(r);
    g_object_unref(null_value);
  } else {
    reject_with(call->reject, text);
  }
  g_object_unref(call->resolve);
  g_object_unref(call->reject);
  delete call;
}

std::string string_arg(GPtrArray* args, guint i, const char* fallback) {
  if (i >= args->len) return fallback;
  auto* value = static_cast<JSCValue*>(g_ptr_array_index(args, i));
  if (!jsc_value_is_string(value)) return fallback;
  char* s = jsc_value_to_string(value);
  std::string out = text_of(s);
  g_free(s);
  return out;
}

// post(command, argsJson, resolve, reject), reachable only through the
// bridge's closure.
void post(GPtrArray* args, gpointer data) {
  const auto* doc = static_cast<const Document*>(data);
  if (args->len < 4) return;
  auto* resolve = static_cast<JSCValue*>(g_ptr_array_index(args, 2));
  auto* reject = static_cast<JSCValue*>(g_ptr_array_index(args, 3));
  if (!jsc_value_is_function(resolve) || !jsc_value_is_function(reject)) return;
  std::string command = string_arg(args, 0, "");
  std::string json = string_arg(args, 1, "null");
  if (!doc->may_call) {
    // The access check refuses before any handler could run.
    auto refused = bridge::dispatch_command(g_label, doc->address, command, json);
    reject_with(reject, refused ? *refused : std::string("the call was refused"));
    return;
  }
  WebKitWebPage* page =
      g_extension ? webkit_web_extension_get_page(g_extension, doc->page_id) : nullptr;
  if (!page) {
    reject_with(reject, "the page is gone");
    return;
  }
  auto* call = new PendingCall{JSC_VALUE(g_object_ref(resolve)), JSC_VALUE(g_object_ref(reject))};
  webkit_web_page_send_message_to_view(
      page,
      webkit_user_message_new(
          velmora::gtk::webext::kInvoke,
          g_variant_new("(sss)", command.c_str(), json.c_str(), doc->address.c_str())),
      nullptr, on_reply, call);
}

constexpr const char* kBridgeFactory = R"JS((function(post){
var bridge=Object.freeze({invoke:function(cmd,args){return new Promise(function(resolve,reject){
post(String(cmd),JSON.stringify(args===undefined?{}:args),resolve,reject);});}});
Object.defineProperty(window,"__vlBridge",{value:bridge,writable:false,configurable:false});
}))JS";

// ------------------------------------------------------- camera, microphone

void send_to_view(const Document* doc, const char* name, GVariant* params) {
  WebKitWebPage* page =
      g_extension ? webkit_web_extension_get_page(g_extension, doc->page_id) : nullptr;
  if (!page) {
    g_variant_unref(g_variant_ref_sink(params));
    return;
  }
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(name, params), nullptr,
                                       nullptr, nullptr);
}

// The id of a media call: the document's serial and the call's number in it.
std::string call_id(const Document* doc, GPtrArray* args) {
  return std::to_string(doc->serial) + ":" + string_arg(args, 0, "");
}

// Before a document's getUserMedia reaches WebKit, the client learns which
// document asks (WebKit's own permission request does not say which frame it
// comes from); when the call's promise settles, the client forgets it. The
// messages travel on the same channel as WebKit's own, in this order.
void note_media_request(GPtrArray* args, gpointer data) {
  const auto* doc = static_cast<const Document*>(data);
  send_to_view(doc, velmora::gtk::webext::kMediaRequest,
               g_variant_new("(ss)", call_id(doc, args).c_str(), doc->address.c_str()));
}

void note_media_settled(GPtrArray* args, gpointer data) {
  const auto* doc = static_cast<const Document*>(data);
  send_to_view(doc, velmora::gtk::webext::kMediaSettled,
               g_variant_new("(s)", call_id(doc, args).c_str()));
}

// The original and Promise.prototype.then are called through call()s bound
// before any page script runs, so a page cannot take them out of the wrapper.
constexpr const char* kMediaWrapper = R"JS((function(note,settled){
var md=window.MediaDevices;if(!md||typeof md.prototype.getUserMedia!=="function")return;
var call=Function.prototype.call.bind(md.prototype.getUserMedia);
var then=Function.prototype.call.bind(Promise.prototype.then);
var count=0;
Object.defineProperty(md.prototype,"getUserMedia",{value:function getUserMedia(constraints){
var id=String(++count);note(id);var p;
try{p=call(this,constraints);}catch(e){settled(id);throw e;}
var done=function(){settled(id);};
try{then(p,done,done);}catch(e){settled(id);}
return p;},writable:true,configurable:true,enumerable:true});
}))JS";

// ------------------------------------------------------------ new windows

// The main frame's document announces each window.open before WebKit sees
// the request: the client then knows that the page asked, and not one of its
// frames. The address is resolved against the document's base as
// window.open does it, with the URL constructor taken before the page runs.
void note_window_open(GPtrArray* args, gpointer data) {
  const auto* doc = static_cast<const Document*>(data);
  send_to_view(doc, velmora::gtk::webext::kWindowOpen,
               g_variant_new("(s)", string_arg(args, 0, "").c_str()));
}

constexpr const char* kOpenWrapper = R"JS((function(note){
var original=window.open;if(typeof original!=="function")return;
var apply=Reflect.apply,U=URL;
var baseURI=Function.prototype.call.bind(Object.getOwnPropertyDescriptor(Node.prototype,"baseURI").get);
window.open=function open(url){
var a="about:blank";
try{if(url!==undefined&&String(url)!=="")a=new U(String(url),baseURI(document)).href;}catch(e){a="";}
note(a);return apply(original,window,arguments);};
}))JS";

void call_factory(JSCContext* context, const char* source, JSCValue* native,
                  JSCValue* second = nullptr) {
  JSCValue* factory = jsc_context_evaluate(context, source, -1);
  if (factory && jsc_value_is_function(factory)) {
    JSCValue* done = second ? jsc_value_function_call(factory, JSC_TYPE_VALUE, native,
                                                      JSC_TYPE_VALUE, second, G_TYPE_NONE)
                            : jsc_value_function_call(factory, JSC_TYPE_VALUE, native, G_TYPE_NONE);
    if (done) g_object_unref(done);
  }
  jsc_context_clear_exception(context);
  if (factory) g_object_unref(factory);
}

Document* new_document(WebKitWebPage* page, JSCContext* context) {
  auto* doc = new Document;
  doc->page_id = webkit_web_page_get_id(page);
  doc->serial = ++g_documents;
  // The new document's own address; nothing of the page has run yet.
  JSCValue* url = jsc_context_evaluate(context, "document.URL", -1);
  if (url && jsc_value_is_string(url)) {
    char* s = jsc_value_to_string(url);
    doc->address = text_of(s);
    g_free(s);
  }
  if (url) g_object_unref(url);
  jsc_context_clear_exception(context);
  return doc;
}

void delete_document(gpointer data) { delete static_cast<Document*>(data); }

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  if (!context) return;
  auto* media_doc = new_document(page, context);
  JSCValue* note = jsc_value_new_function_variadic(context, nullptr, G_CALLBACK(note_media_request),
                                                   media_doc, delete_document, G_TYPE_NONE);
  JSCValue* settled =
      jsc_value_new_function_variadic(context, nullptr, G_CALLBACK(note_media_settled),
                                      new Document(*media_doc), delete_document, G_TYPE_NONE);
  call_factory(context, kMediaWrapper, note, settled);
  g_object_unref(note);
  g_object_unref(settled);
  if (!webkit_frame_is_main_frame(frame)) {
    g_object_unref(context);
    return;
  }
  JSCValue* opened =
      jsc_value_new_function_variadic(context, nullptr, G_CALLBACK(note_window_open),
                                      new_document(page, context), delete_document, G_TYPE_NONE);
  call_factory(context, kOpenWrapper, opened);
  g_object_unref(opened);
  auto* doc = new_document(page, context);
  doc->may_call = bridge::command_allowed(g_label, doc->address);

  JSCValue* native = jsc_value_new_function_variadic(context, nullptr, G_CALLBACK(post), doc,
                                                     delete_document, G_TYPE_NONE);
  call_factory(context, kBridgeFactory, native);
  g_object_unref(native);
  g_object_unref(context);
}

// Once per page: the first selection or caret (a focused field, a click in
// editable text, selected text) tells the client that spell checking may be
// needed.
void on_selection_changed(WebKitWebEditor* editor, gpointer) {
  g_signal_handlers_disconnect_by_func(editor, reinterpret_cast<gpointer>(on_selection_changed),
                                       nullptr);
  WebKitWebPage* page = webkit_web_editor_get_page(editor);
  if (!page) return;
  webkit_web_page_send_message_to_view(
      page, webkit_user_message_new(velmora::gtk::webext::kEditing, nullptr), nullptr, nullptr,
      nullptr);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  const std::string version(VELMORA_MODULE_VERSION);
  webkit_web_page_send_message_to_view(
      page,
      webkit_user_message_new(velmora::gtk::webext::kModuleVersion,
                              g_variant_new("(s)", version.c_str())),
      nullptr, nullptr, nullptr);
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
  if (g_mismatch) return;
  g_signal_connect(webkit_web_page_get_editor(page), "selection-changed",
                   G_CALLBACK(on_selection_changed), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, GVariant* user_data) {
  g_extension = extension;
  const std::string version(VELMORA_MODULE_VERSION);
  std::string client_version;
  if (user_data &&
      g_variant_is_of_type(user_data, G_VARIANT_TYPE(velmora::gtk::webext::kInitFormat))) {
    const char* label = nullptr;
    const char* prefix = nullptr;
    const char* client = nullptr;
    g_variant_get(user_data, "(&s&s&s)", &label, &prefix, &client);
    g_label = text_of(label);
    g_own_prefix = text_of(prefix);
    client_version = text_of(client);
  }
  g_mismatch = client_version != version;
  if (g_mismatch) {
    std::fprintf(stderr,
                 "velmora page module %s: the client is %s; the page runs without the module "
                 "until the client is started again\n",
                 version.c_str(),
                 client_version.empty() ? "of an older kind" : client_version.c_str());
  }
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  if (g_mismatch) return;
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
