#!/usr/bin/python3
"""A desktop file manager for tests: org.freedesktop.FileManager1 on the session bus. Every
ShowItems, ShowFolders and ShowItemProperties call is appended to the --log file as one JSON
line: {"method": ..., "uris": [...], "startup_id": ...}."""

import argparse
import json

import gi

gi.require_version("Gio", "2.0")
gi.require_version("GLib", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.freedesktop.FileManager1"
PATH = "/org/freedesktop/FileManager1"
XML = """<node><interface name="org.freedesktop.FileManager1">
  <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  <method name="ShowItemProperties"><arg type="as" direction="in"/><arg type="s" direction="in"/>
  </method></interface></node>"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    options = parser.parse_args()
    connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def on_call(conn, sender, path, interface, method, params, invocation):
        uris, startup_id = params.unpack()
        with open(options.log, "a", encoding="utf-8") as log:
            log.write(json.dumps({"method": method, "uris": uris, "startup_id": startup_id}) + "\n")
        invocation.return_value(None)

    node = Gio.DBusNodeInfo.new_for_xml(XML)
    connection.register_object(PATH, node.interfaces[0], on_call, None, None)
    Gio.bus_own_name_on_connection(connection, NAME, Gio.BusNameOwnerFlags.DO_NOT_QUEUE, None,
                                   None)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
