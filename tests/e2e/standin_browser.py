#!/usr/bin/python3
"""A minimal WebKitGTK window used to check the harness and the test portal without the client.

It opens one address in a window titled "Velmora", appends "VelmoraDesktop/0.2.4" to the user
agent, and publishes a stand-in `window.__vlBridge.invoke` that resolves "ping" with null and
rejects every other name, so that the portal's probe hook can be exercised. It is not the
client: no policy, tray, notifications or preferences.

Needs the system's python3 with python3-gi and gir1.2-webkit2-4.1.
"""

import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gtk, WebKit2  # noqa: E402

BRIDGE = """
window.__vlBridge = {invoke: function (name, args) {
  return name === 'ping' ? Promise.resolve(null)
                         : Promise.reject('Command ' + name + ' not allowed by ACL');
}};
"""


def main(argv):
    url = argv[1] if len(argv) > 1 else "https://velmora.com/dashboard"
    ucm = WebKit2.UserContentManager()
    ucm.add_script(WebKit2.UserScript.new(BRIDGE, WebKit2.UserContentInjectedFrames.TOP_FRAME,
                                          WebKit2.UserScriptInjectionTime.START, None, None))
    view = WebKit2.WebView.new_with_user_content_manager(ucm)
    settings = view.get_settings()
    settings.set_user_agent(settings.get_user_agent() + " VelmoraDesktop/0.2.4")
    win = Gtk.Window(title="Velmora")
    win.set_default_size(800, 600)
    win.add(view)
    win.connect("destroy", Gtk.main_quit)
    view.connect("load-failed", lambda v, e, u, err: print(f"load failed {u}: {err.message}",
                                                          flush=True) or False)
    view.load_uri(url)
    if "--hidden" not in argv:
        win.show_all()
    else:
        view.show()
    Gtk.main()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
