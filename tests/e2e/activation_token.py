#!/usr/bin/env python3
"""Asks the Wayland compositor for an activation token, as a launcher does before it starts a
program, and prints it.

    activation_token.py

Speaks the Wayland wire protocol itself on $XDG_RUNTIME_DIR/$WAYLAND_DISPLAY (or an absolute
$WAYLAND_DISPLAY): binds xdg_activation_v1, asks it for a token (get_activation_token) and
commits the request without a seat, serial or surface; prints what the token's done event
carries. Exit status 1 (with the reason) when the compositor has no xdg_activation_v1 or the
connection ends first."""

import os
import socket
import struct
import sys

# new ids in the order the client makes them, as the protocol requires
DISPLAY, REGISTRY, CALLBACK, ACTIVATION, TOKEN = 1, 2, 3, 4, 5


def string(text):
    data = text.encode() + b"\0"
    return struct.pack("<I", len(data)) + data + b"\0" * (-len(data) % 4)


def message(obj, opcode, payload=b""):
    return struct.pack("<II", obj, (8 + len(payload)) << 16 | opcode) + payload


def read_string(payload, at=0):
    length = struct.unpack_from("<I", payload, at)[0]
    text = payload[at + 4:at + 4 + length - 1].decode()
    return text, at + 4 + length + (-length % 4)


class Connection:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.buffer = b""

    def send(self, data):
        self.sock.sendall(data)

    def events(self):
        while True:
            while len(self.buffer) >= 8:
                obj, word = struct.unpack_from("<II", self.buffer)
                size = word >> 16
                if len(self.buffer) < size:
                    break
                payload = self.buffer[8:size]
                self.buffer = self.buffer[size:]
                yield obj, word & 0xFFFF, payload
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("the compositor closed the connection")
            self.buffer += chunk


def main():
    name = os.environ.get("WAYLAND_DISPLAY", "wayland-0")
    path = name if name.startswith("/") else os.path.join(os.environ["XDG_RUNTIME_DIR"], name)
    conn = Connection(path)
    # get_registry, then a sync: its done comes after every global was announced
    conn.send(message(DISPLAY, 1, struct.pack("<I", REGISTRY)) +
              message(DISPLAY, 0, struct.pack("<I", CALLBACK)))
    events = conn.events()
    activation = None
    for obj, opcode, payload in events:
        if obj == REGISTRY and opcode == 0:  # global(name, interface, version)
            global_name = struct.unpack_from("<I", payload)[0]
            interface, _ = read_string(payload, 4)
            if interface == "xdg_activation_v1":
                activation = global_name
        elif obj == DISPLAY and opcode == 0:  # error
            sys.exit(f"protocol error: {payload!r}")
        elif obj == CALLBACK:
            break
    if activation is None:
        sys.exit("the compositor has no xdg_activation_v1")
    conn.send(message(REGISTRY, 0, struct.pack("<I", activation) + string("xdg_activation_v1") +
                      struct.pack("<II", 1, ACTIVATION)) +
              message(ACTIVATION, 1, struct.pack("<I", TOKEN)) +  # get_activation_token
              message(TOKEN, 3))  # commit
    for obj, opcode, payload in events:
        if obj == TOKEN and opcode == 0:  # done(token)
            print(read_string(payload)[0])
            return 0
        if obj == DISPLAY and opcode == 0:
            sys.exit(f"protocol error: {payload!r}")
    return 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (OSError, EOFError) as e:
        sys.exit(str(e))
