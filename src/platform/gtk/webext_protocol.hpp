// Messages between the client and its web-process extension (webext/), and
// where the extension is found. No GTK types: both sides include it.
#pragma once

#include <string>

namespace velmora::gtk::webext {

// File name of the extension module.
inline constexpr const char* kModuleFile = "libvelmora-webext.so";

// Extension -> client, with a reply. Parameters (sss): command name, argument
// object as JSON, address of the document whose bridge sent the call. Reply
// (bs): true and "" when the command ran, false and the rejection text.
inline constexpr const char* kInvoke = "velmora.invoke";

// Extension -> client, no reply. Parameter (s): the address of a main-frame
// load that the extension stopped before its request was sent.
inline constexpr const char* kRefused = "velmora.refused";

// Extension -> client, no reply. Parameters (ss): an id of the call and the
// address of a document (main frame or frame) that is about to ask for the
// camera or microphone.
inline constexpr const char* kMediaRequest = "velmora.media-request";

// Extension -> client, no reply. Parameter (s): the id of a camera or
// microphone call whose promise has settled (granted, refused or failed
// before asking anyone).
inline constexpr const char* kMediaSettled = "velmora.media-settled";

// Extension -> client, no reply. Parameter (s): the address, resolved against
// the document's base, that the main frame's document is passing to
// window.open. Sent before the new-window request it announces.
inline constexpr const char* kWindowOpen = "velmora.window-open";

// Extension -> client, no reply, no parameter: a selection or a caret
// appeared in the page for the first time (someone may be about to type), so
// the client loads the spell checker's dictionary now and not before.
inline constexpr const char* kEditing = "velmora.editing";

// What a stopped main-frame load is sent to instead: an address of a scheme
// nothing serves, so the load fails without a request leaving the process.
inline constexpr const char* kStoppedAddress = "velmora-stopped:";

// Client -> extension at start-up: (sss) the window label of the view, the
// prefix that marks the client's own data: documents (the offline screen),
// and the client's version. A module of another version (an update replaced
// the files on disk under a running client, and a new web process loaded the
// new module) does not take part: no bridge, no messages but the one below.
inline constexpr const char* kInitFormat = "(sss)";

// Extension -> client, no reply, once for each page: (s) the module's own
// version. Its name and format stay the same in every version, so that a
// client meets a module of another version and says so.
inline constexpr const char* kModuleVersion = "velmora.module-version";

// The client's own data: documents start with this prefix; `key` is a random
// value of the running client that pages never see.
inline std::string own_document_prefix(const std::string& key) {
  return "data:text/html;charset=utf-8;velmora=" + key + ";base64,";
}

}  // namespace velmora::gtk::webext
