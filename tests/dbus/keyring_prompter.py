#!/usr/bin/python3
"""The desktop's keyring prompter for tests: org.gnome.keyring.SystemPrompter on the session bus.

gnome-keyring-daemon asks the user for a keyring's password through this service (GCR's
prompter protocol, interface org.gnome.keyring.internal.Prompter). Every prompt it performs is
appended to the --log file as one JSON line (its type and text properties, and a monotonic
"t"), and answered as a user would: with --password, a password prompt is answered with it
(handed over through GCR's secret exchange: DH on the IKE 1536-bit MODP group, HKDF-SHA256,
AES-128-CBC), a confirmation with yes; without it, every prompt is cancelled.
"""

import argparse
import base64
import json
import os
import time

import gi

gi.require_version("Gio", "2.0")
gi.require_version("GLib", "2.0")
from gi.repository import Gio, GLib  # noqa: E402
from peer import own_and_serve  # noqa: E402  (tests/dbus/peer.py)
from cryptography.hazmat.primitives import hashes, padding  # noqa: E402
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402
from cryptography.hazmat.primitives.kdf.hkdf import HKDF  # noqa: E402

NAME = "org.gnome.keyring.SystemPrompter"
PATH = "/org/gnome/keyring/Prompter"
INTERFACE = "org.gnome.keyring.internal.Prompter"
CALLBACK = "org.gnome.keyring.internal.Prompter.Callback"
EXCHANGE = "sx-aes-1"  # the protocol's name, and the group of its key-file messages

XML = """<node>
  <interface name="org.gnome.keyring.internal.Prompter">
    <method name="BeginPrompting">
      <arg name="callback" type="o" direction="in"/>
    </method>
    <method name="PerformPrompt">
      <arg name="callback" type="o" direction="in"/>
      <arg name="type" type="s" direction="in"/>
      <arg name="properties" type="a{sv}" direction="in"/>
      <arg name="exchange" type="s" direction="in"/>
    </method>
    <method name="StopPrompting">
      <arg name="callback" type="o" direction="in"/>
    </method>
  </interface>
</node>"""

# RFC 3526, group 5 (1536-bit MODP), generator 2.
PRIME = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A0879"
    "8E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B"
    "0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA4836"
    "1C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804"
    "F1746C08CA237327FFFFFFFFFFFFFFFF", 16)
PRIME_BYTES = 192


def unsigned(n):
    """The big-endian bytes of n without leading zeros (libgcrypt's unsigned format)."""
    return n.to_bytes(max(1, (n.bit_length() + 7) // 8), "big")


class Exchange:
    """The prompter's side of GCR's secret exchange."""

    def __init__(self):
        self.private = int.from_bytes(os.urandom(PRIME_BYTES), "big") % (PRIME - 2) + 1
        self.public = pow(2, self.private, PRIME)
        self.key = None

    def text(self, fields):
        lines = [f"[{EXCHANGE}]", f"public={base64.b64encode(unsigned(self.public)).decode()}"]
        lines += [f"{k}={base64.b64encode(v).decode()}" for k, v in fields.items()]
        return "\n".join(lines) + "\n"

    def receive(self, text):
        keys = GLib.KeyFile()
        keys.load_from_data(text, len(text.encode()), GLib.KeyFileFlags.NONE)
        peer = int.from_bytes(base64.b64decode(keys.get_value(EXCHANGE, "public")), "big")
        if not 1 < peer < PRIME - 1:
            raise ValueError("the other side's public value is out of range")
        shared = pow(peer, self.private, PRIME).to_bytes(PRIME_BYTES, "big")
        self.key = HKDF(algorithm=hashes.SHA256(), length=16, salt=None, info=None).derive(shared)

    def send(self, secret=None):
        if secret is None:
            return self.text({})
        iv = os.urandom(16)
        padder = padding.PKCS7(128).padder()
        padded = padder.update(secret.encode()) + padder.finalize()
        encryptor = Cipher(algorithms.AES(self.key), modes.CBC(iv)).encryptor()
        sealed = encryptor.update(padded) + encryptor.finalize()
        return self.text({"secret": sealed, "iv": iv})


class Prompter:
    def __init__(self, connection, log_path, password):
        self.connection = connection
        self.log_path = log_path
        self.password = password
        self.exchanges = {}  # (sender, callback path) -> Exchange

    def record(self, entry):
        entry["t"] = time.monotonic()
        with open(self.log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps(entry, ensure_ascii=False, default=str) + "\n")

    def call_back(self, sender, path, method, params):
        self.connection.call(sender, path, CALLBACK, method, params, None,
                             Gio.DBusCallFlags.NO_AUTO_START, -1, None, None)

    def ready(self, sender, path, reply, exchange_text):
        self.call_back(sender, path, "PromptReady",
                       GLib.Variant("(sa{sv}s)", (reply, {}, exchange_text)))

    def on_call(self, connection, sender, path, interface, method, params, invocation):
        args = params.unpack()
        callback = args[0]
        key = (sender, callback)
        if method == "BeginPrompting":
            invocation.return_value(None)
            exchange = self.exchanges[key] = Exchange()
            self.ready(sender, callback, "", exchange.text({}))
        elif method == "PerformPrompt":
            _, kind, properties, received = args
            exchange = self.exchanges.get(key)
            if exchange is None:
                invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed",
                                             "Not begun prompting for this prompt callback")
                return
            exchange.receive(received)
            texts = {k: v for k, v in properties.items() if isinstance(v, str)}
            self.record({"method": "PerformPrompt", "type": kind, "properties": texts})
            invocation.return_value(None)
            if kind == "password" and self.password is not None:
                self.ready(sender, callback, "yes", exchange.send(self.password))
            elif kind == "confirm" and self.password is not None:
                self.ready(sender, callback, "yes", exchange.send())
            else:
                self.ready(sender, callback, "no", exchange.send())
        elif method == "StopPrompting":
            self.exchanges.pop(key, None)
            self.record({"method": "StopPrompting"})
            invocation.return_value(None)
            self.call_back(sender, callback, "PromptDone", GLib.Variant("()", ()))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--log", required=True, help="file that receives one JSON line per prompt")
    parser.add_argument("--password", help="the answer to password prompts (else: cancel)")
    options = parser.parse_args()

    connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    prompter = Prompter(connection, options.log, options.password)
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    connection.register_object(PATH, node.interfaces[0], prompter.on_call, None, None)

    own_and_serve(connection, NAME, "keyring_prompter")


if __name__ == "__main__":
    main()
