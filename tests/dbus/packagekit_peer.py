#!/usr/bin/python3
"""A PackageKit daemon for tests: org.freedesktop.PackageKit on the bus given by
--address (a private bus standing in for the system bus).

CreateTransaction makes a transaction object; on it SetHints, InstallFiles
and Cancel are answered as PackageKit does (the work happens after the call
returns, its end is the Finished signal). Every call is appended to the --log
file as one JSON line; InstallFiles also records the SHA-256 of each file as it
was at the call. After InstallFiles:
  accept   Finished with exit "success" (1);
  refuse   ErrorCode(not-authorized) with the text polkit's refusal gives, then
           Finished with exit "failed" (2);
  cancel   the user dismissed the question: ErrorCode(transaction-cancelled),
           Finished with exit "cancelled" (3);
  fail     ErrorCode(local-install-failed), Finished with exit "failed";
  hold     nothing until the test calls Finish(exit) on the interface
           org.velmora.Test at / (exit 1 succeeds, anything else fails).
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
    <method name="Cancel"/>
    <signal name="ErrorCode"><arg name="code" type="u"/><arg name="details" type="s"/></signal>
    <signal name="Finished"><arg name="exit" type="u"/><arg name="runtime" type="u"/></signal>
    <signal name="Destroy"/>
  </interface>
</node>"""
CONTROL_XML = """<node>
  <interface name="org.velmora.Test">
    <method name="Finish"><arg name="exit" type="u" direction="in"/></method>
  </interface>
</node>"""
# PK_ERROR_ENUM_TRANSACTION_CANCELLED, _LOCAL_INSTALL_FAILED, _NOT_AUTHORIZED
ERROR_CANCELLED, ERROR_LOCAL_INSTALL_FAILED, ERROR_NOT_AUTHORIZED = 17, 29, 48
EXIT_SUCCESS, EXIT_FAILED, EXIT_CANCELLED = 1, 2, 3


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--address", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--mode", choices=("accept", "refuse", "cancel", "fail", "hold"),
                    default="accept")
    args = ap.parse_args()

    root_info = Gio.DBusNodeInfo.new_for_xml(ROOT_XML).interfaces[0]
    transaction_info = Gio.DBusNodeInfo.new_for_xml(TRANSACTION_XML).interfaces[0]
    control_info = Gio.DBusNodeInfo.new_for_xml(CONTROL_XML).interfaces[0]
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

    def emit(path, name, value):
        bus.emit_signal(None, path, transaction_info.name, name, value)

    def finish(path, mode):
        if mode == "refuse":
            emit(path, "ErrorCode", GLib.Variant("(us)", (ERROR_NOT_AUTHORIZED,
                                                          "Failed to obtain authentication.")))
            emit(path, "Finished", GLib.Variant("(uu)", (EXIT_FAILED, 0)))
        elif mode == "cancel":
            emit(path, "ErrorCode", GLib.Variant("(us)", (ERROR_CANCELLED,
                                                          "The task was stopped successfully")))
            emit(path, "Finished", GLib.Variant("(uu)", (EXIT_CANCELLED, 0)))
        elif mode == "fail":
            emit(path, "ErrorCode", GLib.Variant("(us)", (ERROR_LOCAL_INSTALL_FAILED,
                                                          "dpkg returned an error")))
            emit(path, "Finished", GLib.Variant("(uu)", (EXIT_FAILED, 0)))
        else:
            emit(path, "Finished", GLib.Variant("(uu)", (EXIT_SUCCESS, 120)))
        emit(path, "Destroy", None)
        return False

    transactions = []

    def on_control(conn, sender, path, iface, method, params, invocation):
        (code,) = params.unpack()
        record({"method": method, "sender": sender, "args": [code]})
        finish(transactions[-1], "accept" if code == EXIT_SUCCESS else "fail")
        invocation.return_value(None)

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
            if args.mode != "hold":
                GLib.timeout_add(100, finish, path, args.mode)
            return
        record(entry)
        invocation.return_value(None)

    def on_root(conn, sender, path, iface, method, params, invocation):
        counter[0] += 1
        tid = f"/{counter[0]}_test"
        conn.register_object(tid, transaction_info, on_transaction, None, None)
        transactions.append(tid)
        record({"method": method, "sender": sender, "transaction": tid})
        invocation.return_value(GLib.Variant("(o)", (tid,)))

    bus.register_object(PATH, root_info, on_root, None, None)
    bus.register_object("/", control_info, on_control, None, None)
    Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.NONE, None,
                                   lambda *a: loop.quit())
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
