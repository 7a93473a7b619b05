#!/usr/bin/python3
"""A notification server for tests: org.freedesktop.Notifications on the
session bus.

Every Notify and CloseNotification call is appended to the --log file as one
JSON line. A test drives the user's side through the extra interface
az.velmora.test.NotificationControl on the same object:

  InvokeAction(u id, s key)   emits ActionInvoked(id, key), then closes the
                              notification (NotificationClosed reason 2), as
                              servers do after an action
  InvokeActionWithToken(u id, s key, s token)
                              emits ActivationToken(id, token) and then
                              ActionInvoked(id, key), then closes, as servers
                              that hand the application an activation token
                              do
  Reply(u id, s text)         emits NotificationReplied(id, text), then closes
  Dismiss(u id)               closes the notification (reason 2)

GetCapabilities advertises "actions" and "body"; --inline-reply adds
"inline-reply", --body-markup adds "body-markup". --never-answer METHOD
(repeatable) records the calls of that method but never answers them, like a
hung server.
"""

import argparse
import json

import gi

gi.require_version("Gio", "2.0")
gi.require_version("GLib", "2.0")
from gi.repository import Gio, GLib  # noqa: E402
from peer import own_and_serve  # noqa: E402  (tests/dbus/peer.py)

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
INTERFACE = "org.freedesktop.Notifications"
CONTROL = "az.velmora.test.NotificationControl"

XML = """<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities">
      <arg name="capabilities" type="as" direction="out"/>
    </method>
    <method name="Notify">
      <arg name="app_name" type="s" direction="in"/>
      <arg name="replaces_id" type="u" direction="in"/>
      <arg name="app_icon" type="s" direction="in"/>
      <arg name="summary" type="s" direction="in"/>
      <arg name="body" type="s" direction="in"/>
      <arg name="actions" type="as" direction="in"/>
      <arg name="hints" type="a{sv}" direction="in"/>
      <arg name="expire_timeout" type="i" direction="in"/>
      <arg name="id" type="u" direction="out"/>
    </method>
    <method name="CloseNotification">
      <arg name="id" type="u" direction="in"/>
    </method>
    <method name="GetServerInformation">
      <arg name="name" type="s" direction="out"/>
      <arg name="vendor" type="s" direction="out"/>
      <arg name="version" type="s" direction="out"/>
      <arg name="spec_version" type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed">
      <arg name="id" type="u"/>
      <arg name="reason" type="u"/>
    </signal>
    <signal name="ActionInvoked">
      <arg name="id" type="u"/>
      <arg name="action_key" type="s"/>
    </signal>
    <signal name="ActivationToken">
      <arg name="id" type="u"/>
      <arg name="activation_token" type="s"/>
    </signal>
    <signal name="NotificationReplied">
      <arg name="id" type="u"/>
      <arg name="text" type="s"/>
    </signal>
  </interface>
  <interface name="az.velmora.test.NotificationControl">
    <method name="InvokeAction">
      <arg name="id" type="u" direction="in"/>
      <arg name="key" type="s" direction="in"/>
    </method>
    <method name="InvokeActionWithToken">
      <arg name="id" type="u" direction="in"/>
      <arg name="key" type="s" direction="in"/>
      <arg name="token" type="s" direction="in"/>
    </method>
    <method name="Reply">
      <arg name="id" type="u" direction="in"/>
      <arg name="text" type="s" direction="in"/>
    </method>
    <method name="Dismiss">
      <arg name="id" type="u" direction="in"/>
    </method>
  </interface>
</node>"""

REASON_DISMISSED = 2
REASON_CLOSED_BY_CALL = 3


def plain(obj):
    """JSON stand-in for values json cannot write (byte arrays of hints)."""
    if isinstance(obj, (bytes, bytearray)):
        return list(obj)
    return str(obj)


class Server:
    def __init__(self, connection, log_path, capabilities, never_answer=()):
        self.connection = connection
        self.log_path = log_path
        self.capabilities = capabilities
        self.never_answer = set(never_answer)
        self.unanswered = []  # kept, so that nothing answers them for us
        self.next_id = 1
        self.open = set()

    def record(self, entry):
        with open(self.log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps(entry, ensure_ascii=False, default=plain) + "\n")

    def emit(self, signal, params):
        self.connection.emit_signal(None, PATH, INTERFACE, signal, params)

    def close(self, notification_id, reason):
        self.open.discard(notification_id)
        self.emit("NotificationClosed", GLib.Variant("(uu)", (notification_id, reason)))

    def on_call(self, connection, sender, path, interface, method, params, invocation):
        args = params.unpack()
        if interface == INTERFACE and method in self.never_answer:
            self.record({"method": method, "unanswered": True})
            self.unanswered.append(invocation)
            return
        if interface == INTERFACE:
            if method == "GetCapabilities":
                invocation.return_value(GLib.Variant("(as)", (self.capabilities,)))
            elif method == "GetServerInformation":
                invocation.return_value(
                    GLib.Variant("(ssss)", ("velmora-test", "velmora", "1.0", "1.2")))
            elif method == "Notify":
                (app_name, replaces_id, app_icon, summary, body, actions, hints,
                 expire_timeout) = args
                notification_id = replaces_id if replaces_id in self.open else self.next_id
                if notification_id == self.next_id:
                    self.next_id += 1
                self.open.add(notification_id)
                self.record({
                    "method": "Notify", "id": notification_id, "sender": sender,
                    "app_name": app_name, "replaces_id": replaces_id, "app_icon": app_icon,
                    "summary": summary, "body": body, "actions": actions,
                    "hints": hints, "expire_timeout": expire_timeout,
                })
                invocation.return_value(GLib.Variant("(u)", (notification_id,)))
            elif method == "CloseNotification":
                (notification_id,) = args
                was_open = notification_id in self.open
                self.record({"method": "CloseNotification", "id": notification_id,
                             "was_open": was_open})
                invocation.return_value(None)
                if was_open:
                    self.close(notification_id, REASON_CLOSED_BY_CALL)
            return
        # Control interface.
        notification_id = args[0]
        if notification_id not in self.open:
            invocation.return_dbus_error("az.velmora.test.Error.NoSuchNotification",
                                         "notification %d is not open" % notification_id)
            return
        invocation.return_value(None)
        if method == "InvokeActionWithToken":
            self.emit("ActivationToken", GLib.Variant("(us)", (notification_id, args[2])))
            self.emit("ActionInvoked", GLib.Variant("(us)", (notification_id, args[1])))
        elif method == "InvokeAction":
            self.emit("ActionInvoked", GLib.Variant("(us)", (notification_id, args[1])))
        elif method == "Reply":
            self.emit("NotificationReplied", GLib.Variant("(us)", (notification_id, args[1])))
        self.close(notification_id, REASON_DISMISSED)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--log", required=True, help="file that receives one JSON line per call")
    parser.add_argument("--inline-reply", action="store_true")
    parser.add_argument("--body-markup", action="store_true")
    parser.add_argument("--never-answer", action="append", default=[], metavar="METHOD")
    options = parser.parse_args()

    capabilities = ["actions", "body"]
    if options.inline_reply:
        capabilities.append("inline-reply")
    if options.body_markup:
        capabilities.append("body-markup")

    connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    server = Server(connection, options.log, capabilities, options.never_answer)
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    for interface in node.interfaces:
        connection.register_object(PATH, interface, server.on_call, None, None)

    own_and_serve(connection, NAME, "notification_server")


if __name__ == "__main__":
    main()
