#!/usr/bin/env python3
"""Asks a top-level X window to close, as a window manager's close button does.

    close_window.py WINDOW-ID

Sends the window a WM_PROTOCOLS client message carrying WM_DELETE_WINDOW (the ICCCM's request
to close), on the display named by $DISPLAY. Unlike `xdotool windowclose`, which destroys the
window, this leaves the decision to the application: a GTK window receives a delete-event.
Exit status 0 when the server accepted the message, 1 (with the reason) otherwise, e.g. when
the window does not exist."""

import ctypes
import ctypes.util
import os
import sys

CLIENT_MESSAGE = 33
CURRENT_TIME = 0


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


class XErrorEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("display", ctypes.c_void_p),
                ("resourceid", ctypes.c_ulong), ("serial", ctypes.c_ulong),
                ("error_code", ctypes.c_ubyte), ("request_code", ctypes.c_ubyte),
                ("minor_code", ctypes.c_ubyte)]


ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(XErrorEvent))


def xlib():
    lib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    lib.XOpenDisplay.restype = ctypes.c_void_p
    lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    lib.XInternAtom.restype = ctypes.c_ulong
    lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(XEvent)]
    lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    lib.XSetErrorHandler.argtypes = [ERROR_HANDLER]
    lib.XSetErrorHandler.restype = ctypes.c_void_p
    return lib


def close_window(window):
    """Sends the close request; returns None, or the reason it was not delivered."""
    lib = xlib()
    errors = []

    def record(_display, event):  # Xlib's default handler would end the process
        e = event.contents
        errors.append(f"X error {e.error_code} of request {e.request_code} "
                      f"on resource {e.resourceid:#x}")
        return 0

    handler = ERROR_HANDLER(record)
    lib.XSetErrorHandler(handler)
    display = lib.XOpenDisplay(None)
    if not display:
        return f"cannot open the display {os.environ.get('DISPLAY', '')!r}"
    try:
        event = XEvent()
        event.xclient.type = CLIENT_MESSAGE
        event.xclient.window = window
        event.xclient.message_type = lib.XInternAtom(display, b"WM_PROTOCOLS", False)
        event.xclient.format = 32
        event.xclient.data[0] = lib.XInternAtom(display, b"WM_DELETE_WINDOW", False)
        event.xclient.data[1] = CURRENT_TIME
        sent = lib.XSendEvent(display, window, False, 0, ctypes.byref(event))
        lib.XSync(display, False)
    finally:
        lib.XCloseDisplay(display)
    if errors:
        return "; ".join(errors)
    return None if sent else "the event was not converted"


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    try:
        window = int(argv[1], 0)
    except ValueError:
        print(f"close_window.py: not a window id: {argv[1]!r}", file=sys.stderr)
        return 2
    problem = close_window(window)
    if problem:
        print(f"close_window.py: window {window:#x}: {problem}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
