#!/usr/bin/python3
"""A PackageKit daemon for tests: org.freedesktop.PackageKit on the bus given by
--address (a private bus standing in for the system bus).

CreateTransaction makes a transaction object; on it SetHints and InstallFiles
are answered as PackageKit does (the work happens after the call returns, its
end is the Finished signal). Every call is appended to the --log file as one
JSON line; InstallFiles also records the SHA-256 of each file as it was at the
call. --mode accept finishes with exit "success" (1); --mode refuse first sends
ErrorCode(not-authorized) with the text polkit's refusal gives, then Finished
with exit "failed" (2).
"""

import argparse
import hashlib
import json
import sys

import gi

gi.require_version("Gio", "2.0")
gi.require_version("GLib", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.freedesktop.PackageKit"
PATH = "/org/freedesktop/PackageKit"
ROOT_XML = """<node>
  <interface name="org.freedesktop.PackageKit">
    <method name="CreateTransaction">
      <arg name="object_path" type="o" direction="out"/>
    </method>
  </interface>
</node>"""
TRANSACTION_XML = """<node>
  <interface name="org.freedesktop.PackageKit.Transaction">
    <method name="SetHints">
      <arg name="hints" type="as" direction="in"/>
    </method>
    <method name="InstallFiles">
      <arg name="transaction_flags" type="t" direction="in"/>
      <arg name="full_paths" type="as" direction="in"/>
    </method>
    <signal name="ErrorCode"><arg name="code" type="u"/><arg name="details" type="s"/></signal>
    <signal name="Finished"><arg name="exit" type="u"/><arg name="runtime" type="u"/></signal>
    <signal name="Destroy"/>
  </interface>
</node>"""
ERROR_NOT_AUTHORIZED = 4  # PK_ERROR_ENUM_NOT_AUTHORIZED
EXIT_SUCCESS, EXIT_FAILED = 1, 2


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--address", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--mode", choices=("accept", "refuse"), default="accept")
    args = ap.parse_args()

    root_info = Gio.DBusNodeInfo.new_for_xml(ROOT_XML).interfaces[0]
    transaction_info = Gio.DBusNodeInfo.new_for_xml(TRANSACTION_XML).interfaces[0]
    log = open(args.log, "a", encoding="utf-8")
    loop = GLib.MainLoop()
    counter = [0]

    def record(entry):
        log.write(json.dumps(entry) + "\n")
        log.flush()

    bus = Gio.DBusConnection.new_for_address_sync(
        args.address,
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
        | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)

    def finish(path):
        if args.mode == "refuse":
            bus.emit_signal(None, path, transaction_info.name, "ErrorCode",
                            GLib.Variant("(us)", (ERROR_NOT_AUTHORIZED,
                                                  "Failed to obtain authentication.")))
            bus.emit_signal(None, path, transaction_info.name, "Finished",
                            GLib.Variant("(uu)", (EXIT_FAILED, 0)))
        else:
            bus.emit_signal(None, path, transaction_info.name, "Finished",
                            GLib.Variant("(uu)", (EXIT_SUCCESS, 120)))
        bus.emit_signal(None, path, transaction_info.name, "Destroy", None)
        return False

    def on_transaction(conn, sender, path, iface, method, params, invocation):
        values = params.unpack()
        entry = {"method": method, "path": path, "sender": sender, "args": list(values)}
        if method == "InstallFiles":
            digests = []
            for name in values[1]:
                try:
                    with open(name, "rb") as f:
                        digests.append(hashlib.sha256(f.read()).hexdigest())
                except OSError as e:
                    digests.append(f"unreadable: {e}")
            entry["sha256"] = digests
            record(entry)
            invocation.return_value(None)
            GLib.timeout_add(100, finish, path)
            return
        record(entry)
        invocation.return_value(None)

    def on_root(conn, sender, path, iface, method, params, invocation):
        counter[0] += 1
        tid = f"/{counter[0]}_test"
        conn.register_object(tid, transaction_info, on_transaction, None, None)
        record({"method": method, "sender": sender, "transaction": tid})
        invocation.return_value(GLib.Variant("(o)", (tid,)))

    bus.register_object(PATH, root_info, on_root, None, None)
    Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.NONE, None,
                                   lambda *a: loop.quit())
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
