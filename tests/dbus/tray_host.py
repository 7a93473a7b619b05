#!/usr/bin/python3
"""A tray host for tests: org.kde.StatusNotifierWatcher on the session bus,
plus the host side of the StatusNotifierItem and dbusmenu protocols.

Items register with RegisterStatusNotifierItem as usual. A test drives the
host through az.velmora.test.TrayHost at /control:

  Items() -> as                       registered items ("<bus name>" or
                                      "<bus name><object path>"), in order
  CallItem(s item, s method)          calls Activate, SecondaryActivate or
                                      ContextMenu(0, 0) on the item
  ActivateWithToken(s item, s token)  gives the item an activation token with
                                      ProvideXdgActivationToken, then calls
                                      Activate(0, 0), as KDE's host does
  ItemProperty(s item, s name) -> s   the item's property, as JSON
  Menu(s item) -> s                   the item's menu from GetLayout, as a JSON
                                      list of {id, label, type, toggle-type,
                                      toggle-state, enabled, visible}
  Click(s item, s label) -> i         sends Event(id, "clicked") for the menu
                                      entry with that label; answers its id

Every call to the item is asynchronous, so the item's process may call the
control interface and keep running its main loop meanwhile.
"""

import json
import sys

import gi

gi.require_version("Gio", "2.0")
gi.require_version("GLib", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
WATCHER_INTERFACE = "org.kde.StatusNotifierWatcher"
ITEM_INTERFACE = "org.kde.StatusNotifierItem"
MENU_INTERFACE = "com.canonical.dbusmenu"
CONTROL_PATH = "/control"
CONTROL_INTERFACE = "az.velmora.test.TrayHost"
TIMEOUT_MS = 10000

XML = """<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem">
      <arg name="service" type="s" direction="in"/>
    </method>
    <method name="RegisterStatusNotifierHost">
      <arg name="service" type="s" direction="in"/>
    </method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered">
      <arg name="service" type="s"/>
    </signal>
    <signal name="StatusNotifierItemUnregistered">
      <arg name="service" type="s"/>
    </signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="az.velmora.test.TrayHost">
    <method name="Items">
      <arg name="items" type="as" direction="out"/>
    </method>
    <method name="CallItem">
      <arg name="item" type="s" direction="in"/>
      <arg name="method" type="s" direction="in"/>
    </method>
    <method name="ActivateWithToken">
      <arg name="item" type="s" direction="in"/>
      <arg name="token" type="s" direction="in"/>
    </method>
    <method name="ItemProperty">
      <arg name="item" type="s" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="json" type="s" direction="out"/>
    </method>
    <method name="Menu">
      <arg name="item" type="s" direction="in"/>
      <arg name="json" type="s" direction="out"/>
    </method>
    <method name="Click">
      <arg name="item" type="s" direction="in"/>
      <arg name="label" type="s" direction="in"/>
      <arg name="id" type="i" direction="out"/>
    </method>
  </interface>
</node>"""


def to_json(value):
    """JSON of an unpacked variant; byte arrays become lists of numbers."""
    def plain(obj):
        if isinstance(obj, (bytes, bytearray)):
            return list(obj)
        return str(obj)
    return json.dumps(value, ensure_ascii=False, default=plain)


def split_item(item):
    """'<name>' or '<name>/<path>' -> (bus name, object path)."""
    slash = item.find("/")
    if slash < 0:
        return item, "/StatusNotifierItem"
    return item[:slash], item[slash:]


def flatten_layout(node, out):
    item_id, properties, children = node
    out.append({
        "id": item_id,
        "label": properties.get("label", ""),
        "type": properties.get("type", "standard"),
        "toggle-type": properties.get("toggle-type", ""),
        "toggle-state": properties.get("toggle-state", -1),
        "enabled": properties.get("enabled", True),
        "visible": properties.get("visible", True),
    })
    for child in children:
        flatten_layout(child, out)


class Host:
    def __init__(self, connection):
        self.connection = connection
        self.items = []
        self.watches = {}

    # ---- asynchronous calls to an item; errors go back to the control caller

    def call(self, invocation, name, path, interface, method, params, reply_type, done):
        def finished(connection, result, _data):
            try:
                reply = connection.call_finish(result)
            except GLib.Error as error:
                invocation.return_dbus_error("az.velmora.test.Error.ItemCall",
                                             "%s.%s: %s" % (interface, method, error.message))
                return
            try:
                done(reply)
            except Exception as error:  # report, never leave the caller waiting
                invocation.return_dbus_error("az.velmora.test.Error.Host", repr(error))

        self.connection.call(name, path, interface, method, params, reply_type,
                             Gio.DBusCallFlags.NO_AUTO_START, TIMEOUT_MS, None, finished, None)

    def get_property(self, invocation, item, prop, done):
        name, path = split_item(item)
        self.call(invocation, name, path, "org.freedesktop.DBus.Properties", "Get",
                  GLib.Variant("(ss)", (ITEM_INTERFACE, prop)), GLib.VariantType("(v)"),
                  lambda reply: done(reply.unpack()[0]))

    def with_menu(self, invocation, item, done):
        name, _ = split_item(item)

        def got_menu_path(menu_path):
            self.call(invocation, name, menu_path, MENU_INTERFACE, "GetLayout",
                      GLib.Variant("(iias)", (0, -1, [])), GLib.VariantType("(u(ia{sv}av))"),
                      lambda reply: got_layout(menu_path, reply))

        def got_layout(menu_path, reply):
            _revision, layout = reply.unpack()
            entries = []
            flatten_layout(layout, entries)
            done(name, menu_path, entries[1:])  # without the root

        self.get_property(invocation, item, "Menu", got_menu_path)

    # ---- watcher

    def register_item(self, sender, service):
        item = service if not service.startswith("/") else sender + service
        if item in self.items:
            return
        self.items.append(item)
        name, _ = split_item(item)

        def vanished(_connection, _name):
            if item in self.items:
                self.items.remove(item)
                self.emit_watcher("StatusNotifierItemUnregistered", item)
            watch = self.watches.pop(item, None)
            if watch is not None:
                Gio.bus_unwatch_name(watch)

        self.watches[item] = Gio.bus_watch_name_on_connection(
            self.connection, name, Gio.BusNameWatcherFlags.NONE, None, vanished)
        self.emit_watcher("StatusNotifierItemRegistered", item)

    def emit_watcher(self, signal, item):
        self.connection.emit_signal(None, WATCHER_PATH, WATCHER_INTERFACE, signal,
                                    GLib.Variant("(s)", (item,)))

    def on_watcher_call(self, connection, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            invocation.return_value(None)
            self.register_item(sender, params.unpack()[0])
        elif method == "RegisterStatusNotifierHost":
            invocation.return_value(None)
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def on_watcher_property(self, connection, sender, path, interface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", self.items)
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if prop == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    # ---- control

    def on_control_call(self, connection, sender, path, interface, method, params, invocation):
        args = params.unpack()
        if method == "Items":
            invocation.return_value(GLib.Variant("(as)", (self.items,)))
        elif method == "CallItem":
            item, item_method = args
            name, item_path = split_item(item)
            self.call(invocation, name, item_path, ITEM_INTERFACE, item_method,
                      GLib.Variant("(ii)", (0, 0)), None,
                      lambda reply: invocation.return_value(None))
        elif method == "ActivateWithToken":
            item, token = args
            name, item_path = split_item(item)
            self.call(invocation, name, item_path, ITEM_INTERFACE, "ProvideXdgActivationToken",
                      GLib.Variant("(s)", (token,)), None,
                      lambda reply: self.call(invocation, name, item_path, ITEM_INTERFACE,
                                              "Activate", GLib.Variant("(ii)", (0, 0)), None,
                                              lambda reply: invocation.return_value(None)))
        elif method == "ItemProperty":
            item, prop = args
            self.get_property(
                invocation, item, prop,
                lambda value: invocation.return_value(
                    GLib.Variant("(s)", (to_json(value),))))
        elif method == "Menu":
            self.with_menu(
                invocation, args[0],
                lambda name, menu_path, entries: invocation.return_value(
                    GLib.Variant("(s)", (to_json(entries),))))
        elif method == "Click":
            item, label = args

            def click(name, menu_path, entries):
                matches = [e for e in entries if e["label"] == label]
                if not matches:
                    invocation.return_dbus_error("az.velmora.test.Error.NoSuchEntry",
                                                 "no menu entry labelled %r" % label)
                    return
                entry_id = matches[0]["id"]
                self.call(invocation, name, menu_path, MENU_INTERFACE, "Event",
                          GLib.Variant("(isvu)", (entry_id, "clicked", GLib.Variant("i", 0), 0)),
                          None, lambda reply: invocation.return_value(
                              GLib.Variant("(i)", (entry_id,))))

            self.with_menu(invocation, item, click)
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def main():
    loop = GLib.MainLoop()
    connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    host = Host(connection)
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    connection.register_object(WATCHER_PATH, node.lookup_interface(WATCHER_INTERFACE),
                               host.on_watcher_call, host.on_watcher_property, None)
    connection.register_object(CONTROL_PATH, node.lookup_interface(CONTROL_INTERFACE),
                               host.on_control_call, None, None)

    def lost(_connection, _name):
        print("tray_host: %s is owned by someone else" % WATCHER_NAME, file=sys.stderr)
        sys.exit(1)

    Gio.bus_own_name_on_connection(connection, WATCHER_NAME,
                                   Gio.BusNameOwnerFlags.DO_NOT_QUEUE, None, lost)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    loop.run()


if __name__ == "__main__":
    main()
