#!/usr/bin/env python3
"""Reports every top-level window that is mapped (shown) on the display named by $DISPLAY.

    map_watch.py

Prints "ready" once it listens, then one line "map WINDOW-ID" for each MapNotify of a child of
the root window, until it is ended. Unlike polling the window list, this cannot miss a window
that was shown only for a moment. Each change of the root window's property _VELMORA_FENCE
prints "fence": the server sends events in order, so after a fence set once a client has ended
every map of that client has been printed."""

import ctypes
import ctypes.util
import sys

MAP_NOTIFY = 19
PROPERTY_NOTIFY = 28
SUBSTRUCTURE_NOTIFY_MASK = 1 << 19
PROPERTY_CHANGE_MASK = 1 << 22


class XMapEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("event", ctypes.c_ulong),
                ("window", ctypes.c_ulong), ("override_redirect", ctypes.c_int)]


class XPropertyEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("atom", ctypes.c_ulong), ("time", ctypes.c_ulong), ("state", ctypes.c_int)]


class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xmap", XMapEvent), ("xproperty", XPropertyEvent),
                ("pad", ctypes.c_long * 24)]


def main():
    lib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    lib.XOpenDisplay.restype = ctypes.c_void_p
    lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    lib.XDefaultRootWindow.restype = ctypes.c_ulong
    lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    lib.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
    lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(XEvent)]
    lib.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
    lib.XInternAtom.restype = ctypes.c_ulong
    lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    display = lib.XOpenDisplay(None)
    if not display:
        print("map_watch.py: cannot open the display", file=sys.stderr)
        return 1
    root = lib.XDefaultRootWindow(display)
    fence = lib.XInternAtom(display, b"_VELMORA_FENCE", False)
    lib.XSelectInput(display, root, SUBSTRUCTURE_NOTIFY_MASK | PROPERTY_CHANGE_MASK)
    lib.XSync(display, False)
    print("ready", flush=True)
    event = XEvent()
    while True:
        lib.XNextEvent(display, ctypes.byref(event))
        if event.type == MAP_NOTIFY and event.xmap.event == root:
            name = ctypes.c_char_p()
            title = ""
            if lib.XFetchName(display, event.xmap.window, ctypes.byref(name)) and name.value:
                title = name.value.decode("utf-8", "replace")
            print(f"map {event.xmap.window:#x} override-redirect={event.xmap.override_redirect} "
                  f"title={title!r}", flush=True)
        elif event.type == PROPERTY_NOTIFY and event.xproperty.atom == fence:
            print("fence", flush=True)


if __name__ == "__main__":
    sys.exit(main())
