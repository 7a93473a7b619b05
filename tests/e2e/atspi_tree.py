#!/usr/bin/python3
"""Prints what a screen reader reads of one program through the accessibility bus (AT-SPI), as
JSON: one record per object of its accessible tree, in tree order, with its path of child indices,
role, name, description, states and the path of its parent.

    atspi_tree.py PID            the tree of the program with that process id
    atspi_tree.py PID --press P  performs the first action ("click", "press", "activate") of the
                                 object at path P ("0.1.3") and prints the tree after it

Run it with the session's DISPLAY and DBUS_SESSION_BUS_ADDRESS: it finds the accessibility bus
the way the program did. The page's own document (what the engine exposes of it) is left out
below its root: it is the page's, not the client's. Exit status 3: no such program on the bus.
"""

import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

# Roles whose contents belong to the page, not to the client.
PAGE_ROLES = {"document web", "document frame", "embedded"}
MAX_OBJECTS = 2000


def application(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except gi.repository.GLib.Error:
            continue
    return None


def states_of(obj):
    out = []
    state_set = obj.get_state_set()
    for value in range(int(Atspi.StateType.LAST_DEFINED)):
        state = Atspi.StateType(value)
        if state_set.contains(state):
            out.append(state.value_nick.replace("-", " "))
    return out


def walk(root):
    records = []
    stack = [(root, "", None)]
    while stack and len(records) < MAX_OBJECTS:
        obj, path, parent = stack.pop()
        try:
            role = obj.get_role_name()
            record = {"path": path, "parent": parent, "role": role, "name": obj.get_name() or "",
                      "description": obj.get_description() or "", "states": states_of(obj)}
            count = obj.get_child_count()
        except gi.repository.GLib.Error as e:
            records.append({"path": path, "parent": parent, "error": str(e)})
            continue
        records.append(record)
        if role in PAGE_ROLES:
            continue
        children = []
        for i in range(count):
            child = obj.get_child_at_index(i)
            if child is not None:
                children.append((child, f"{path}.{i}" if path else str(i), path))
        stack.extend(reversed(children))
    return records


def find(root, path):
    obj = root
    for part in filter(None, path.split(".")):
        obj = obj.get_child_at_index(int(part))
        if obj is None:
            raise SystemExit(f"no object at {path}")
    return obj


def press(obj):
    action = obj.get_action_iface()
    if action is None:
        raise SystemExit("the object has no action")
    for i in range(action.get_n_actions()):
        if action.get_action_name(i) in ("click", "press", "activate"):
            action.do_action(i)
            return
    raise SystemExit("the object has no click, press or activate action")


def main(argv):
    pid = int(argv[1])
    app = application(pid)
    if app is None:
        return 3
    if len(argv) == 4 and argv[2] == "--press":
        press(find(app, argv[3]))
    json.dump({"application": app.get_name(), "objects": walk(app)}, sys.stdout,
              ensure_ascii=False)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
