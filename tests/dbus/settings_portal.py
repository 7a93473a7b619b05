#!/usr/bin/python3
"""The desktop's settings portal for tests: org.freedesktop.portal.Desktop on the session bus
with org.freedesktop.portal.Settings at /org/freedesktop/portal/desktop, publishing one
setting, org.freedesktop.appearance color-scheme (0 no preference, 1 dark, 2 light).

  settings_portal.py --color-scheme N [--no-read-one]

--no-read-one answers as a portal older than ReadOne (version 1: Read only, its value nested
in one more variant). A test changes the value through az.velmora.test.SettingsPortal at
/control:

  SetColorScheme(u)   sets the value and emits SettingChanged, as the portal does when the
                      user switches the desktop's style
"""

import argparse
import sys

import gi

gi.require_version("Gio", "2.0")
gi.require_version("GLib", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

import peer  # noqa: E402

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
SETTINGS = "org.freedesktop.portal.Settings"
NAMESPACE = "org.freedesktop.appearance"
KEY = "color-scheme"

XML = """<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadAll">
      <arg type="as" name="namespaces" direction="in"/>
      <arg type="a{sa{sv}}" name="value" direction="out"/>
    </method>
    <method name="Read">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    %(read_one)s
    <signal name="SettingChanged">
      <arg type="s" name="namespace"/>
      <arg type="s" name="key"/>
      <arg type="v" name="value"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="az.velmora.test.SettingsPortal">
    <method name="SetColorScheme">
      <arg type="u" name="value" direction="in"/>
    </method>
  </interface>
</node>
"""
READ_ONE = """<method name="ReadOne">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--color-scheme", type=int, required=True)
    ap.add_argument("--no-read-one", action="store_true")
    args = ap.parse_args()
    state = {"scheme": args.color_scheme}
    read_one = not args.no_read_one
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    node = Gio.DBusNodeInfo.new_for_xml(XML % {"read_one": READ_ONE if read_one else ""})

    def value():
        return GLib.Variant("u", state["scheme"])

    def settings_call(connection, sender, path, iface, method, params, invocation):
        if method == "ReadAll":
            wanted = params.unpack()[0]
            found = {NAMESPACE: {KEY: value()}} if not wanted or NAMESPACE in wanted else {}
            invocation.return_value(GLib.Variant("(a{sa{sv}})", (found,)))
            return
        namespace, key = params.unpack()
        if (namespace, key) != (NAMESPACE, KEY):
            invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound",
                                         "Requested setting not found")
        elif method == "ReadOne":
            invocation.return_value(GLib.Variant("(v)", (value(),)))
        else:  # Read nests the value in one more variant
            invocation.return_value(GLib.Variant("(v)", (GLib.Variant("v", value()),)))

    def settings_property(connection, sender, path, iface, name):
        return GLib.Variant("u", 2 if read_one else 1)

    def control_call(connection, sender, path, iface, method, params, invocation):
        state["scheme"] = params.unpack()[0]
        connection.emit_signal(None, PATH, SETTINGS, "SettingChanged",
                               GLib.Variant("(ssv)", (NAMESPACE, KEY, value())))
        invocation.return_value(None)

    bus.register_object(PATH, node.interfaces[0], settings_call, settings_property, None)
    bus.register_object("/control", node.interfaces[1], control_call, None, None)
    peer.own_and_serve(bus, NAME, "settings_portal")


if __name__ == "__main__":
    sys.exit(main())
