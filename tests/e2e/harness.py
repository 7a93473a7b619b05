#!/usr/bin/env python3
"""End-to-end harness: runs the client against the test portal inside a network namespace.

For each test case the harness
  * creates a network namespace of its own in which the portal's and the sign-in providers' host
    names resolve to 127.0.0.1 (/etc/netns/NAME/hosts) and the system trust store holds only the
    test CA (/etc/netns/NAME/ssl/certs/ca-certificates.crt); `ip netns exec` bind-mounts both over
    /etc for everything started in the namespace, so the shipped client needs no test switch;
  * gives the namespace one non-loopback address (a veth end with 192.0.2.1/32), without which
    GLib's resolver (getaddrinfo with AI_ADDRCONFIG) finds no name at all;
  * starts the test portal (tests/portal/server.py), Xvfb and a private session bus in it;
  * prepares a fresh profile (HOME and the XDG directories), which a test may reuse for a second
    launch of the client;
  * launches the client (`ip netns exec NAME env ... velmora ARGS`) and offers helpers to wait
    for the portal's requests and the pages' reports, to run scripts in the page, to inspect the
    window with xdotool/xwininfo and to take screenshots.

Every wait is bounded. Tests are skipped with a clear reason when not run as root, when network
namespaces are unavailable, when a needed tool is missing, or when the client is not built.

The module is also a command-line tool used by scripts/run-demo.sh:
  harness.py up --name NAME --dir DIR [--xvfb]   prints the client's environment (DISPLAY=...)
  harness.py run --name NAME -- COMMAND...     runs COMMAND in the namespace (as the tests do)
  harness.py down --name NAME [--dir DIR]
"""

import argparse
import base64
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.normpath(os.path.join(HERE, "..", "portal", "server.py"))
sys.path.insert(0, os.path.dirname(SERVER))
import server as portal_server  # noqa: E402  (tests/portal/server.py)

PORTAL_HOSTS = portal_server.PORTAL_HOSTS
SIGNIN_HOSTS = portal_server.SIGNIN_HOSTS
OUTSIDE_HOSTS = portal_server.OUTSIDE_HOSTS
WINDOW_TITLE = "Velmora"
USER_AGENT_MARK = "VelmoraDesktop/0.2.4"
IDENTIFIER = "az.velmora.intranet"
BASE_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
NOTIFICATION_DAEMON = "/usr/lib/notification-daemon/notification-daemon"
DBUS_PEERS = os.path.normpath(os.path.join(HERE, "..", "dbus"))
# The session-bus test scripts' helpers: the polling loop, dpkg roots.
sys.path.append(DBUS_PEERS)
import waiting  # noqa: E402  (tests/dbus/waiting.py)
PEER_PYTHON = "/usr/bin/python3"  # the D-Bus test peers need python3-gi

# Prints the display's clipboard text after "+", or "-" when it holds no text.
CLIPBOARD_SCRIPT = """import gi, sys
gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk
text = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text()
sys.stdout.write("-" if text is None else "+" + text)
"""


def leave_when_unreachable(target):
    """A page script that navigates to `target` as soon as the portal stops answering, so that
    the navigation fails after the test has paused the portal."""
    return ("(function look(){fetch('/favicon.ico?alive',{cache:'no-store'}).then("
            "function(){setTimeout(look,100)},function(){location.assign(%s)})})(),null"
            % json.dumps(target))


class HarnessError(Exception):
    pass


def _run(cmd, check=True, timeout=30, **kw):
    """Runs a short command; raises HarnessError with its output when it fails."""
    try:
        res = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             timeout=timeout, **kw)
    except subprocess.TimeoutExpired:
        raise HarnessError(f"{shlex.join(cmd)}: no answer within {timeout} s")
    if check and res.returncode != 0:
        raise HarnessError(f"{shlex.join(cmd)} failed ({res.returncode}): "
                           f"{(res.stderr or res.stdout).strip()}")
    return res


def wait_until(fn, timeout, interval=0.1, what="condition"):
    """Calls fn until it returns a true value; returns it, or raises AssertionError at timeout."""
    return waiting.wait_until(fn, timeout, what, interval)


DISPLAY_SERVERS = ("x11", "wayland", "sway")


def display_server_of(case_class):
    """The display server a test class runs under: its `display_server`, else the
    VELMORA_E2E_DISPLAY the runner sets, else x11."""
    chosen = getattr(case_class, "display_server", None) or os.environ.get(
        "VELMORA_E2E_DISPLAY") or "x11"
    if chosen not in DISPLAY_SERVERS:
        raise HarnessError(f"unknown display server {chosen!r} (one of {DISPLAY_SERVERS})")
    return chosen


def missing_prerequisites(display_server="x11"):
    """The reason why end-to-end tests cannot run on this machine, or None."""
    if os.geteuid() != 0:
        return "end-to-end tests need root (network namespaces and port 443)"
    tools = ("ip", "openssl", "Xvfb", "xdotool", "xwininfo", "dbus-daemon", "tesseract")
    if display_server == "wayland":
        tools = ("ip", "openssl", "weston", "weston-screenshooter", "dbus-daemon")
    if display_server == "sway":
        tools = ("ip", "openssl", "sway", "swaymsg", "setpriv", "dbus-daemon")
    for tool in tools:
        if shutil.which(tool, path=BASE_PATH + ":" + os.environ.get("PATH", "")) is None:
            return f"end-to-end tests need the tool '{tool}' (scripts/install-deps.sh)"
    probe = f"vlprobe{os.getpid()}"
    res = _run(["ip", "netns", "add", probe], check=False)
    if res.returncode != 0:
        return f"ip netns is unavailable here: {res.stderr.strip()}"
    _run(["ip", "netns", "del", probe], check=False)
    return None


# --------------------------------------------------------------------------------------------
# Network namespace


class Namespace:
    """A network namespace in which the portal's names resolve to loopback and the test CA is
    the only trusted authority."""

    def __init__(self, name):
        self.name = name
        self.etc = f"/etc/netns/{name}"
        # The namespace's own /tmp/.X11-unix (see private_x11), outside /etc/netns, whose
        # entries `ip netns exec` lays over /etc.
        self.x11_dir = f"/run/velmora-e2e/{name}/X11-unix"

    def create(self, ca_file, hosts=None):
        self.destroy()
        _run(["ip", "netns", "add", self.name])
        try:
            os.makedirs(os.path.join(self.etc, "ssl", "certs"))
            self.write_hosts(hosts if hosts is not None
                             else PORTAL_HOSTS + SIGNIN_HOSTS + OUTSIDE_HOSTS)
            with open(os.path.join(self.etc, "resolv.conf"), "w") as f:
                f.write("# no name server inside the test namespace\nnameserver 127.0.0.1\n")
            if os.path.exists("/etc/ssl/openssl.cnf"):
                shutil.copy("/etc/ssl/openssl.cnf", os.path.join(self.etc, "ssl", "openssl.cnf"))
            shutil.copy(ca_file, os.path.join(self.etc, "ssl", "certs", "ca-certificates.crt"))
            self.exec_quiet(["ip", "link", "set", "lo", "up"])
            self.exec_quiet(["ip", "link", "add", "vh0", "type", "veth", "peer", "name", "vh1"])
            self.exec_quiet(["ip", "addr", "add", "192.0.2.1/32", "dev", "vh0"])
            self.exec_quiet(["ip", "link", "set", "vh0", "up"])
            self.exec_quiet(["ip", "link", "set", "vh1", "up"])
        except BaseException:
            self.destroy()
            raise

    def write_hosts(self, names):
        """Rewrites the namespace's hosts file in place (the bind mount follows the inode), so
        that a test can make names unresolvable while the client runs."""
        text = "127.0.0.1 localhost\n::1 localhost\n"
        text += "".join(f"127.0.0.1 {n}\n" for n in names)
        with open(os.path.join(self.etc, "hosts"), "w") as f:
            f.write(text)

    def private_x11(self):
        """Gives everything started in the namespace from now on a /tmp/.X11-unix of its own.
        An X server's file socket is the only one a sandboxed web process can reach: the
        sandbox has a network namespace of its own, and abstract sockets belong to one. Each
        `ip netns exec` makes a mount namespace of its own (its mounts stay there), so every
        command bind-mounts the directory over /tmp/.X11-unix before it starts; Xvfbs of
        harnesses running side by side then each take display :0 without meeting."""
        os.makedirs(self.x11_dir, exist_ok=True)
        os.chmod(self.x11_dir, 0o1777)
        os.makedirs("/tmp/.X11-unix", mode=0o1777, exist_ok=True)

    def command(self, cmd, env=None):
        """The command line that runs `cmd` inside the namespace with exactly `env`."""
        prefix = ["ip", "netns", "exec", self.name]
        if os.path.isdir(self.x11_dir):
            prefix += ["sh", "-c", 'mount --bind "$0" /tmp/.X11-unix && exec "$@"', self.x11_dir]
        if env is not None:
            prefix += ["env", "-i"] + [f"{k}={v}" for k, v in env.items()]
        return prefix + list(cmd)

    def exec_quiet(self, cmd, timeout=30, check=True):
        return _run(self.command(cmd), timeout=timeout, check=check)

    def popen(self, cmd, env, log_path, **kw):
        out = open(log_path, "ab")
        try:
            return subprocess.Popen(self.command(cmd, env), stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, start_new_session=True, **kw)
        finally:
            out.close()

    def pids(self):
        res = _run(["ip", "netns", "pids", self.name], check=False)
        return [int(p) for p in res.stdout.split()] if res.returncode == 0 else []

    def kill_all(self, grace=3.0):
        """Ends every process that runs in the namespace (all of them were started by us)."""
        pids = self.pids()
        for sig in (signal.SIGTERM, signal.SIGKILL):
            for pid in pids:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            deadline = time.monotonic() + grace
            while time.monotonic() < deadline:
                pids = [p for p in pids if _alive(p)]
                if not pids:
                    return
                time.sleep(0.1)

    def destroy(self):
        if os.path.exists(f"/run/netns/{self.name}"):
            self.kill_all()
            _run(["ip", "netns", "del", self.name], check=False)
        shutil.rmtree(self.etc, ignore_errors=True)
        shutil.rmtree(os.path.dirname(self.x11_dir), ignore_errors=True)


def web_processes(ancestor):
    """Process ids of WebKit's web processes that descend from the process `ancestor` (started
    by it directly, or inside the engine's sandbox, by bwrap)."""
    parents, names = {}, {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        names[int(name)] = stat[stat.index("(") + 1:stat.rindex(")")]
        parents[int(name)] = int(stat[stat.rindex(")") + 2:].split()[1])

    def descends(pid):
        seen = set()
        while pid > 1 and pid not in seen:
            seen.add(pid)
            pid = parents.get(pid, 0)
            if pid == ancestor:
                return True
        return False

    return sorted(p for p, n in names.items()
                  if n.startswith("WebKitWebProces") and descends(p))


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, IndexError, ProcessLookupError):
        return False


# --------------------------------------------------------------------------------------------
# Portal


class Portal:
    """The test portal running inside a namespace, seen from the tests."""

    def __init__(self, ns, workdir, demo=False):
        self.ns = ns
        self.dir = workdir
        self.demo = demo
        self.certs = portal_server.make_certs(os.path.join(workdir, "certs"))
        self.log_path = os.path.join(workdir, "requests.jsonl")
        self.control_path = os.path.join(workdir, "portal.sock")
        self.proc = None
        self._records = []
        self._offset = 0
        self._partial = b""

    def start(self, timeout=15):
        open(self.log_path, "a").close()
        env = {"PATH": BASE_PATH, "PYTHONDONTWRITEBYTECODE": "1"}
        self.proc = self.ns.popen([sys.executable, SERVER, "--cert", self.certs["server.crt"],
                                   "--key", self.certs["server.key"], "--log", self.log_path,
                                   "--control", self.control_path]
                                  + (["--demo"] if self.demo else []),
                                  env, os.path.join(self.dir, "portal.out"))

        def ready():
            if self.proc.poll() is not None:
                raise HarnessError(f"the test portal exited: {self.output()}")
            try:
                return self.control({"op": "ping"}, timeout=1).get("ok")
            except OSError:
                return False

        wait_until(ready, timeout, what="the test portal to listen")

    def output(self):
        try:
            with open(os.path.join(self.dir, "portal.out"), errors="replace") as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    def control(self, req, timeout=10):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            s.connect(self.control_path)
            s.sendall((json.dumps(req) + "\n").encode())
            data = b""
            while not data.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        answer = json.loads(data or b"{}")
        if not answer.get("ok"):
            raise HarnessError(f"portal refused {req}: {answer.get('error')}")
        return answer

    # Orders
    def set_status(self, path, status, page=False):
        """Answers `path` with `status`: a bare error page, or with `page` the fixture page."""
        self.control({"op": "route", "path": path, "status": status, "page": page})

    def set_delay(self, path, seconds):
        self.control({"op": "route", "path": path, "delay": seconds})

    def clear_route(self, path):
        self.control({"op": "route", "path": path, "clear": True})

    def pause(self):
        self.control({"op": "pause"})

    def resume(self):
        self.control({"op": "resume"})

    def release(self, name):
        """Lets the downloads held with ?hold=NAME send their second half and end."""
        self.control({"op": "release", "name": name})

    def serve(self, path, body=b"", status=200, ctype="application/octet-stream", mode=None,
              size=0, location=None):
        """Answers `path` with a fixed body (bytes) and status; `mode` "endless" streams bytes
        without end, "oversize" announces and sends `size` bytes; `location` adds a Location
        header (a redirect with a 3xx status)."""
        self.control({"op": "serve", "path": path, "status": status, "type": ctype,
                      "body_b64": base64.b64encode(body).decode(), "mode": mode, "size": size,
                      "location": location})

    def queue_script(self, js, match=""):
        return self.control({"op": "queue", "js": js, "match": match})["id"]

    # The request log
    def requests(self):
        """Every request logged so far, in arrival order (the page polls are not logged)."""
        with open(self.log_path, "rb") as f:
            f.seek(self._offset)
            data = f.read()
        self._offset += len(data)
        data = self._partial + data
        lines = data.split(b"\n")
        self._partial = lines.pop()
        for line in lines:
            if line.strip():
                self._records.append(json.loads(line))
        return list(self._records)

    def mark(self):
        """A position in the request log; pass it as `since` to look only at later requests."""
        return len(self.requests())

    def reports(self, since=0):
        """The pages' reports, each with the request's scheme, host and port added."""
        out = []
        for r in self.requests()[since:]:
            if "report" in r:
                rep = dict(r["report"])
                rep.update({"_scheme": r["scheme"], "_host": r["host"], "_port": r["port"]})
                out.append(rep)
        return out

    def wait_for_request(self, predicate, timeout=20, since=0, what="a matching request",
                         abort=None):
        """The first request from `since` on that satisfies `predicate`. `abort`, when given, is
        called at each look and ends the wait early by raising (e.g. when the client died)."""

        def find():
            for r in self.requests()[since:]:
                if predicate(r):
                    return r
            if abort:
                abort()
            return None

        return wait_until(find, timeout, what=what)

    def wait_for_report(self, predicate, timeout=20, since=0, what="a matching page report",
                        abort=None):
        def find():
            for rep in self.reports(since):
                if predicate(rep):
                    return rep
            if abort:
                abort()
            return None

        return wait_until(find, timeout, what=what)

    def run_in_page(self, js, match="", timeout=15):
        """Has a fixture page whose address contains `match` evaluate `js`; returns the page's
        report: {"ok": True, "value": ...} or {"ok": False, "error": text}."""
        since = self.mark()
        cid = self.queue_script(js, match)
        return self.wait_for_report(lambda r: r.get("type") == "result" and r.get("id") == cid,
                                    timeout, since, what=f"a page to run {js!r}")


# --------------------------------------------------------------------------------------------
# Display, session bus, profile


class Display:
    def __init__(self, ns, workdir, size="1600x1000x24"):
        self.ns = ns
        self.dir = workdir
        self.size = size
        self.proc = None
        self.name = None

    def start(self, timeout=15):
        # Only the file socket, in the namespace's own /tmp/.X11-unix (Namespace.private_x11):
        # the engine's sandboxed web process reaches the display through it. Without the
        # abstract socket every client, inside a sandbox or not, takes the same way.
        rfd, wfd = os.pipe()
        try:
            self.proc = self.ns.popen(["Xvfb", "-displayfd", str(wfd), "-screen", "0", self.size,
                                       "-nolisten", "tcp", "-nolisten", "local", "-noreset"],
                                      {"PATH": BASE_PATH}, os.path.join(self.dir, "xvfb.out"),
                                      pass_fds=(wfd,))
        finally:
            os.close(wfd)
        try:
            os.set_blocking(rfd, False)
            buf = b""

            def number():
                nonlocal buf
                if self.proc.poll() is not None:
                    raise HarnessError("Xvfb exited at start")
                try:
                    buf += os.read(rfd, 64)
                except BlockingIOError:
                    pass
                return buf.endswith(b"\n") and buf.strip()

            self.name = ":" + wait_until(number, timeout, what="Xvfb to start").decode()
        finally:
            os.close(rfd)


class _Compositor:
    """What the Wayland compositors share: the output's size, the process, and the socket that
    clients are given."""

    SOCKET = "wayland-0"  # the name a client finds it by under its XDG_RUNTIME_DIR

    def __init__(self, ns, workdir, size="1600x1000"):
        self.ns = ns
        self.dir = workdir
        self.width, self.height = (int(v) for v in size.split("x")[:2])
        self.proc = None
        self.name = None
        self.socket = None

    def expose_in(self, runtime_dir):
        """The compositor's socket under the usual name in `runtime_dir` (a client's
        XDG_RUNTIME_DIR), where programs that look for $XDG_RUNTIME_DIR/$WAYLAND_DISPLAY find
        it; a hard link, so the path is the same socket."""
        link = os.path.join(runtime_dir, self.SOCKET)
        if not os.path.exists(link):
            try:
                os.link(self.socket, link)
            except OSError:
                os.symlink(self.socket, link)


class WaylandDisplay(_Compositor):
    """Weston with its headless back-end and the pixman renderer (shared-memory buffers, no
    GPU), desktop shell without a panel on a plain green background (WAYLAND_BACKGROUND), so
    that a screenshot tells the client's window from the desktop. Its log holds the protocol
    trace of every client ("proto" scope): the tests read what the client asked of the
    compositor from it (WaylandTrace). --debug lets the screenshooter take the output."""

    CONFIG = """[core]
idle-time=0
[shell]
panel-position=none
background-color=0xff00ff00
locking=false
animation=none
startup-animation=none
close-animation=none
focus-animation=none
"""

    def __init__(self, ns, workdir, size="1600x1000"):
        super().__init__(ns, workdir, size)
        self.runtime = os.path.join(workdir, "wayland")
        self.socket = os.path.join(self.runtime, self.SOCKET)
        self.log = os.path.join(workdir, "weston.log")

    def start(self, timeout=20):
        os.makedirs(self.runtime, exist_ok=True)
        os.chmod(self.runtime, 0o700)
        config = os.path.join(self.dir, "weston.ini")
        with open(config, "w") as f:
            f.write(self.CONFIG)
        self.proc = self.ns.popen(
            ["weston", "--backend=headless-backend.so", "--use-pixman",
             f"--width={self.width}", f"--height={self.height}", "--socket=" + self.SOCKET,
             "--config=" + config, "--debug", "--log=" + self.log, "--logger-scopes=log,proto"],
            {"PATH": BASE_PATH, "XDG_RUNTIME_DIR": self.runtime},
            os.path.join(self.dir, "weston.out"))

        def ready():
            if self.proc.poll() is not None:
                raise HarnessError("weston exited at start (see weston.out, weston.log)")
            # The desktop shell has drawn its background: screenshots show the desktop.
            return os.path.exists(self.socket) and "desktop_ready()" in self.text()

        wait_until(ready, timeout, interval=0.1, what="weston to start")
        self.name = self.socket

    def text(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""


class SwayDisplay(_Compositor):
    """Sway (wlroots) with its headless back-end and the pixman renderer: a compositor that
    takes xdg-activation tokens, and whose IPC (swaymsg) closes a window as its title bar's
    close button would (xdg_toplevel.close) and tells which window has the focus. Weston's
    headless back-end has neither a seat to press a close button with nor xdg-activation.
    Sway refuses to run as root: it runs as `nobody`, with a runtime directory of its own that
    root's programs reach anyway. Every window floats, so it has the size its client asks for;
    sway has no maximised state (set_maximized is ignored)."""

    USER = 65534
    CONFIG = """output HEADLESS-1 resolution {width}x{height} bg #00ff00 solid_color
xwayland disable
default_border none
default_floating_border none
focus_on_window_activation focus
for_window [app_id=".*"] floating enable
"""

    def __init__(self, ns, workdir, size="1600x1000"):
        super().__init__(ns, workdir, size)
        self.runtime = os.path.join(workdir, "sway")
        self.log = os.path.join(workdir, "sway.out")  # its debug log (wlroots' too)
        self.ipc = None

    def start(self, timeout=20):
        # nobody passes through the (root's, private) work directory to its runtime directory
        os.chmod(self.dir, 0o711)
        os.makedirs(self.runtime, exist_ok=True)
        os.chown(self.runtime, self.USER, self.USER)
        os.chmod(self.runtime, 0o700)
        config = os.path.join(self.runtime, "config")
        with open(config, "w") as f:
            f.write(self.CONFIG.format(width=self.width, height=self.height))
        self.proc = self.ns.popen(
            ["setpriv", f"--reuid={self.USER}", f"--regid={self.USER}", "--clear-groups",
             "sway", "--debug", "--config", config],
            {"PATH": BASE_PATH, "HOME": self.runtime, "XDG_RUNTIME_DIR": self.runtime,
             "WLR_BACKENDS": "headless", "WLR_RENDERER": "pixman",
             "WLR_LIBINPUT_NO_DEVICES": "1"},
            self.log)

        def ready():
            if self.proc.poll() is not None:
                raise HarnessError("sway exited at start (see sway.out)")
            names = os.listdir(self.runtime)
            ipc = [n for n in names if n.startswith("sway-ipc.") and n.endswith(".sock")]
            sockets = [n for n in names if re.fullmatch(r"wayland-\d+", n)]
            if not ipc or not sockets:
                return False
            self.ipc = os.path.join(self.runtime, ipc[0])
            self.socket = os.path.join(self.runtime, sockets[0])
            return _run(["swaymsg", "-s", self.ipc, "-t", "get_outputs"],
                        check=False).returncode == 0

        wait_until(ready, timeout, interval=0.1, what="sway to start")
        self.name = self.socket

    def text(self):
        return ""  # no protocol trace: the IPC tells the windows (views)

    def log_text(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def msg(self, *args):
        """swaymsg's answer (JSON) to a command or a -t query."""
        res = _run(["swaymsg", "-s", self.ipc, "-r"] + list(args), check=False, timeout=15)
        if res.returncode != 0:
            raise HarnessError(f"swaymsg {args}: {res.stdout.strip()} {res.stderr.strip()}")
        return json.loads(res.stdout)

    def views(self):
        """The windows on the desktop (tiled or floating), each sway's node."""
        found = []

        def walk(node):
            if node.get("type") in ("con", "floating_con") and node.get("pid"):
                found.append(node)
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child)

        walk(self.msg("-t", "get_tree"))
        return found


class WaylandTrace:
    """The toplevel windows in weston's protocol trace ("proto" scope of its log), in the
    order they were made: each a dict with the client, title, app_id, the window geometry
    (the frame without shadows, as set_window_geometry gives it), the requests made on it
    ("set_maximized", ...), and whether it still exists (GTK destroys the toplevel when it
    hides a window and makes a new one when it shows it again)."""

    LINE = re.compile(r"\]\[proto\] client (\S+) (rq|ev) (\w+)@(\d+)\.(\w+)\((.*)\)\s*$")

    def __init__(self, text):
        self.toplevels = []
        live = {}  # (client, xdg_toplevel id) -> record
        surfaces = {}  # (client, xdg_surface id) -> record
        for line in text.splitlines():
            m = self.LINE.search(line)
            if not m:
                continue
            client, kind, iface, oid, method, args = m.groups()
            key = (client, int(oid))
            if kind == "rq" and iface == "xdg_surface" and method == "get_toplevel":
                new = re.search(r"xdg_toplevel@(\d+)", args)
                rec = {"client": client, "title": None, "app_id": None, "geometry": None,
                       "requests": [], "alive": True}
                self.toplevels.append(rec)
                live[(client, int(new.group(1)))] = rec
                surfaces[key] = rec
            elif kind == "rq" and iface == "xdg_surface" and method == "set_window_geometry":
                rec = surfaces.get(key)
                if rec is not None:
                    rec["geometry"] = tuple(int(v) for v in args.split(","))
            elif kind == "rq" and iface == "xdg_surface" and method == "destroy":
                surfaces.pop(key, None)
            elif iface == "xdg_toplevel" and key in live:
                rec = live[key]
                if kind == "rq" and method == "set_title":
                    rec["title"] = _unquote(args)
                elif kind == "rq" and method == "set_app_id":
                    rec["app_id"] = _unquote(args)
                elif kind == "rq" and method == "destroy":
                    rec["alive"] = False
                    del live[key]
                elif kind == "rq":
                    rec["requests"].append(method)

    def windows(self, title=WINDOW_TITLE):
        return [t for t in self.toplevels if t["title"] == title]

    def shown(self, title=WINDOW_TITLE):
        """The last toplevel titled `title` that exists and has been given its size."""
        found = [t for t in self.windows(title) if t["alive"] and t["geometry"]]
        return found[-1] if found else None


def _unquote(args):
    m = re.match(r'^"(.*)"$', args.strip())
    return m.group(1) if m else None


class SessionBus:
    # A session bus that starts no service on demand: only the peers a test starts are there.
    NO_ACTIVATION_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>
"""

    def __init__(self, ns, workdir, activation=True):
        self.ns = ns
        self.dir = workdir
        self.address = "unix:path=" + os.path.join(workdir, "session-bus")
        self.activation = activation
        self.proc = None

    def start(self, timeout=10):
        path = self.address.split("=", 1)[1]
        config = "/usr/share/dbus-1/session.conf"
        if not self.activation:
            config = os.path.join(self.dir, "session-bus.conf")
            with open(config, "w") as f:
                f.write(self.NO_ACTIVATION_CONFIG)
        self.proc = self.ns.popen(["dbus-daemon", "--config-file=" + config,
                                   "--nofork", "--nopidfile", "--address=" + self.address],
                                  {"PATH": BASE_PATH}, os.path.join(self.dir, "dbus.out"))

        def up():
            if self.proc.poll() is not None:
                raise HarnessError("dbus-daemon exited at start")
            return os.path.exists(path)

        wait_until(up, timeout, what="the session bus")


class Profile:
    """HOME and the XDG directories of one user; kept across launches within a test."""

    def __init__(self, root):
        self.root = root
        self.home = os.path.join(root, "home")
        self.config = os.path.join(root, "config")
        self.state = os.path.join(root, "state")
        self.data = os.path.join(root, "data")
        self.cache = os.path.join(root, "cache")
        self.runtime = os.path.join(root, "runtime")
        for d in (self.home, self.config, self.state, self.data, self.cache, self.runtime):
            os.makedirs(d, exist_ok=True)
        os.chmod(self.runtime, 0o700)

    def env(self):
        return {"HOME": self.home, "XDG_CONFIG_HOME": self.config, "XDG_STATE_HOME": self.state,
                "XDG_DATA_HOME": self.data, "XDG_CACHE_HOME": self.cache,
                "XDG_RUNTIME_DIR": self.runtime}

    @property
    def app_config(self):
        return os.path.join(self.config, IDENTIFIER)

    @property
    def log_file(self):
        return os.path.join(self.state, IDENTIFIER, "logs", "Velmora.log")

    def log_lines(self):
        """The lines of the client's current log file (none when it does not exist yet)."""
        try:
            with open(self.log_file, encoding="utf-8", errors="replace") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def install_url_recorder(self, schemes, record_path, mime_types=()):
        """Makes a recorder the desktop's default handler of `schemes` ("mailto", "https", ...)
        in this profile: a desktop entry in $XDG_DATA_HOME/applications for a script that
        appends each address it is given as one line to `record_path`, set as the default of
        x-scheme-handler/SCHEME in $XDG_CONFIG_HOME/mimeapps.list. GIO reads both directly, so
        no cache needs to be built. The environment the script was started with is written to
        `record_path` + ".env" (the last call's). `mime_types` ("application/pdf", ...) make it
        the default application of those file types as well."""
        apps = os.path.join(self.data, "applications")
        os.makedirs(apps, exist_ok=True)
        script = os.path.join(self.root, "url-recorder.sh")
        with open(script, "w") as f:
            # The handler's environment first (RECORD.env), then the addresses.
            f.write(f"#!/bin/sh\nenv > {shlex.quote(record_path + '.env')}\n"
                    "for a in \"$@\"; do\n"
                    f"  printf '%s\\n' \"$a\" >> {shlex.quote(record_path)}\ndone\n")
        os.chmod(script, 0o755)
        desktop_id = "velmora-test-url-recorder.desktop"
        types = [f"x-scheme-handler/{s}" for s in schemes] + list(mime_types)
        with open(os.path.join(apps, desktop_id), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=URL recorder\nNoDisplay=true\n"
                    f"Exec={script} %u\nMimeType={';'.join(types)};\n")
        with open(os.path.join(self.config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n" + "".join(f"{t}={desktop_id}\n" for t in types))
        return desktop_id


# --------------------------------------------------------------------------------------------
# Whole environment: namespace, portal, display, bus


AT_SPI_BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
ATSPI_TREE = os.path.join(HERE, "atspi_tree.py")


def missing_accessibility_tools():
    """Why the accessibility bus cannot be read on this machine, or None."""
    if not os.access(AT_SPI_BUS_LAUNCHER, os.X_OK):
        return ("the accessibility tests need the accessibility bus's launcher "
                f"({AT_SPI_BUS_LAUNCHER}, at-spi2-core; scripts/install-deps.sh)")
    res = _run([PEER_PYTHON, "-c", "import gi; gi.require_version('Atspi', '2.0'); "
                "from gi.repository import Atspi"], check=False)
    if res.returncode != 0:
        return ("the accessibility tests read the accessibility bus with python3's gi Atspi "
                "(gir1.2-atspi-2.0; scripts/install-deps.sh)")
    return None


class Environment:
    def __init__(self, name, workdir, display=True, bus=True, notification_daemon=False,
                 bus_activation=True, display_server="x11", accessibility=False):
        self.name = name
        # The toolkit's accessibility bridge is on, with an accessibility bus of this
        # environment's own (AccessibilityBus); off, the client runs with NO_AT_BRIDGE=1.
        self.accessibility = accessibility
        self.a11y_bus = None
        # "x11" (Xvfb) or "wayland" (weston); see display_server_of
        self.display_server = display_server
        self.bus_activation = bus_activation
        self.dir = workdir
        self.ns = Namespace(name)
        self.portal = None
        self.display = None
        self.bus = None
        self.want_display = display
        self.want_bus = bus
        self.want_notifications = notification_daemon
        self.procs = []  # started here; reaped at stop
        self.demo = False  # the portal serves the demo pages
        self.display_name = os.environ.get("DISPLAY") if not display else None

    def start(self):
        os.makedirs(self.dir, exist_ok=True)
        self.portal = Portal(self.ns, self.dir, self.demo)
        self.ns.create(self.portal.certs["ca.crt"])
        try:
            self.portal.start()
            if self.want_display and self.display_server == "sway":
                self.display = SwayDisplay(self.ns, self.dir)
                self.display.start()
            elif self.want_display and self.wayland:
                self.display = WaylandDisplay(self.ns, self.dir)
                self.display.start()
            elif self.want_display:
                self.ns.private_x11()
                self.display = Display(self.ns, self.dir)
                self.display.start()
                self.display_name = self.display.name
            if self.want_bus:
                self.bus = SessionBus(self.ns, self.dir, self.bus_activation)
                self.bus.start()
            if self.accessibility:
                self.a11y_bus = AccessibilityBus(self)
            if self.want_notifications and os.path.exists(NOTIFICATION_DAEMON):
                self.procs.append(self.ns.popen([NOTIFICATION_DAEMON], self.base_env(),
                                                os.path.join(self.dir, "notification-daemon.out")))
        except BaseException:
            self.stop()
            raise

    @property
    def wayland(self):
        return self.display_server in ("wayland", "sway")

    def base_env(self):
        env = {"PATH": BASE_PATH, "LANG": "C.UTF-8", "GDK_BACKEND": "x11"}
        if not self.accessibility:
            env["NO_AT_BRIDGE"] = "1"
        if self.wayland:
            # A native Wayland session without Xwayland: no DISPLAY at all. The socket's full
            # path serves programs without a runtime directory of theirs (libwayland takes
            # an absolute WAYLAND_DISPLAY); the client gets it in its own (Client).
            env["GDK_BACKEND"] = "wayland"
            if self.display:
                env["WAYLAND_DISPLAY"] = self.display.socket
        if self.display_name:
            env["DISPLAY"] = self.display_name
        if self.bus:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.address
        return env

    def stop(self):
        self.ns.destroy()
        owned = [getattr(o, "proc", None) for o in (self.portal, self.display, self.bus)]
        for p in owned + self.procs:
            if p is not None:
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    pass
        self.procs = []

    # D-Bus peers on the private session bus
    def bus_call(self, dest, path, method, *args, timeout=15):
        """Calls `method` ("interface.Name") with GVariant-text `args` through gdbus; returns
        gdbus's printed answer, e.g. "('text',)"."""
        res = _run(["gdbus", "call", "--address", self.bus.address, "--dest", dest,
                    "--object-path", path, "--method", method, "--timeout", str(timeout), "--",
                    *args], timeout=timeout + 5)
        return res.stdout.strip()

    def bus_name_owned(self, name):
        res = _run(["gdbus", "call", "--address", self.bus.address, "--dest",
                    "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
                    "org.freedesktop.DBus.NameHasOwner", name], check=False)
        return res.returncode == 0 and "true" in res.stdout

    def start_peer(self, cmd, bus_name, tag, extra_env=None, timeout=15):
        """Starts `cmd` in the namespace on the session bus and waits until it owns
        `bus_name`."""
        env = self.base_env()
        env.update(extra_env or {})
        proc = self.ns.popen(cmd, env, os.path.join(self.dir, f"{tag}.out"))
        self.procs.append(proc)

        def owned():
            if proc.poll() is not None:
                raise HarnessError(f"{tag} exited at start (see {tag}.out)")
            return self.bus_name_owned(bus_name)

        wait_until(owned, timeout, interval=0.2, what=f"{tag} to own {bus_name}")
        return proc

    # X helpers. They run inside the namespace, as the client does, and so reach the display
    # through the namespace's own /tmp/.X11-unix (Namespace.private_x11): the host's is shared by
    # all namespaces, and Xvfbs of harnesses running side by side would replace or remove each
    # other's file socket there.
    def x(self, cmd, check=False, timeout=10):
        return _run(self.ns.command(cmd, {"PATH": BASE_PATH, "DISPLAY": self.display_name or ""}),
                    check=check, timeout=timeout)


class AccessibilityBus:
    """The accessibility bus of one environment: at-spi's launcher on the private session bus
    (org.a11y.Bus), started before the client, with a runtime directory of the environment's own.
    Without one the launcher puts the bus at one path for every session of the machine
    (~/.cache/at-spi/bus), and environments side by side would read each other's programs."""

    NAME = "org.a11y.Bus"

    def __init__(self, env):
        self.env = env
        self.runtime = os.path.join(env.dir, "a11y-runtime")
        os.makedirs(self.runtime, exist_ok=True)
        os.chmod(self.runtime, 0o700)
        self.proc = env.start_peer([AT_SPI_BUS_LAUNCHER, "--launch-immediately"], self.NAME,
                                   "at-spi-bus", {"XDG_RUNTIME_DIR": self.runtime,
                                                  "HOME": self.runtime})

    def tree(self, pid, press=None, timeout=30):
        """The accessible objects of the program `pid` as a screen reader reads them
        (atspi_tree.py), or None while the program is not on the bus. With `press`, the first
        action of the object at that path is performed first."""
        cmd = [PEER_PYTHON, ATSPI_TREE, str(pid)] + (["--press", press] if press else [])
        env = self.env.base_env()
        env["XDG_RUNTIME_DIR"] = self.runtime
        res = _run(self.env.ns.command(cmd, env), check=False, timeout=timeout)
        if res.returncode == 3:
            return None
        if res.returncode != 0:
            raise HarnessError(f"atspi_tree.py failed ({res.returncode}): {res.stderr.strip()}")
        return json.loads(res.stdout)["objects"]


# --------------------------------------------------------------------------------------------
# Test peers of the desktop: tray host, notification server, a microphone


class TrayHost:
    """tests/dbus/tray_host.py on the private bus: the watcher the client's tray item registers
    with, and the user's side of the item's menu."""

    NAME = "org.kde.StatusNotifierWatcher"

    def __init__(self, env):
        self.env = env
        env.start_peer([PEER_PYTHON, os.path.join(DBUS_PEERS, "tray_host.py")], self.NAME,
                       "tray-host")

    def _call(self, method, *args):
        return self.env.bus_call(self.NAME, "/control", f"az.velmora.test.TrayHost.{method}",
                                 *args)

    def items(self):
        out = self._call("Items")
        return re.findall(r"'([^']*)'", out)

    def wait_for_item(self, timeout=30, abort=None):
        def found():
            if abort:
                abort()
            return self.items()

        return wait_until(found, timeout, interval=0.3, what="the client's tray item")[0]

    def menu(self, item):
        """The item's menu entries: dicts with id, label, toggle-state, enabled, ..."""
        out = self._call("Menu", _gvariant_string(item))
        return json.loads(_gvariant_unstring(out))

    def item_property(self, item, name):
        """A property of the item, as the host read it (JSON turned into Python values)."""
        out = self._call("ItemProperty", _gvariant_string(item), _gvariant_string(name))
        return json.loads(_gvariant_unstring(out))

    def tooltip_title(self, item):
        return self.item_property(item, "ToolTip")[2]

    def click(self, item, label):
        """Clicks the menu entry labelled `label`; returns its id."""
        out = self._call("Click", _gvariant_string(item), _gvariant_string(label))
        return int(re.search(r"-?\d+", out).group(0))


class NotificationServer:
    """tests/dbus/notification_server.py on the private bus; `records()` are its calls."""

    NAME = "org.freedesktop.Notifications"

    def __init__(self, env, inline_reply=False):
        """With `inline_reply` the server advertises the "inline-reply" capability."""
        self.env = env
        self.log_path = os.path.join(env.dir, "notifications.jsonl")
        open(self.log_path, "a").close()
        env.start_peer([PEER_PYTHON, os.path.join(DBUS_PEERS, "notification_server.py"), "--log",
                        self.log_path] + (["--inline-reply"] if inline_reply else []), self.NAME,
                       "notification-server")

    def records(self):
        with open(self.log_path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def notifications(self):
        return [r for r in self.records() if r.get("method") == "Notify"]


class SettingsPortal:
    """tests/dbus/settings_portal.py on the private bus: the desktop's settings portal with
    org.freedesktop.appearance color-scheme (0 no preference, 1 dark, 2 light)."""

    NAME = "org.freedesktop.portal.Desktop"

    def __init__(self, env, color_scheme, read_one=True):
        self.env = env
        env.start_peer([PEER_PYTHON, os.path.join(DBUS_PEERS, "settings_portal.py"),
                        "--color-scheme", str(color_scheme)]
                       + ([] if read_one else ["--no-read-one"]), self.NAME, "settings-portal")

    def set_color_scheme(self, value):
        """The user switches the desktop's style: the portal emits SettingChanged."""
        self.env.bus_call(self.NAME, "/control", "az.velmora.test.SettingsPortal.SetColorScheme",
                          f"uint32 {value}")


class AudioSource:
    """A PulseAudio server for one profile (its socket in the profile's XDG_RUNTIME_DIR) with a
    sine-wave source: the microphone the client's WebKit finds there as users' desktops have
    one. There is no camera."""

    SOURCE = "vl_test_mic"

    def __init__(self, env, profile, timeout=15):
        self.socket = os.path.join(profile.runtime, "pulse", "native")
        penv = env.base_env()
        penv.update(profile.env())
        proc = env.ns.popen(["pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1",
                             "--use-pid-file=false", "--disallow-exit",
                             "--load=module-native-protocol-unix",
                             f"--load=module-sine-source source_name={self.SOURCE} frequency=440",
                             "--load=module-null-sink sink_name=vl_test_speaker"],
                            penv, os.path.join(env.dir, "pulseaudio.out"))
        env.procs.append(proc)

        def up():
            if proc.poll() is not None:
                raise HarnessError("pulseaudio exited at start (see pulseaudio.out)")
            return os.path.exists(self.socket)

        wait_until(up, timeout, interval=0.2, what="pulseaudio to listen")


class SecretService:
    """gnome-keyring's Secret Service on the private session bus, with an unlocked login
    keyring kept in the profile's data directory (beside the client's files, not in them). Its
    password is PASSWORD; `lock()` locks it as a screen lock or a fresh login does, after which
    a reader that asks to unlock it makes gnome-keyring prompt the user (KeyringPrompter)."""

    PASSWORD = "vl-keyring"
    NAME = "org.freedesktop.secrets"
    PATH = "/org/freedesktop/secrets"
    LOGIN = "/org/freedesktop/secrets/collection/login"

    def __init__(self, env, profile, timeout=20):
        self.env = env
        self.penv = env.base_env()
        self.penv.update(profile.env())
        self.proc = env.start_peer(
            ["sh", "-c", f"printf {self.PASSWORD} | exec gnome-keyring-daemon --foreground "
             "--unlock --components=secrets"], self.NAME, "keyring", profile.env(), timeout)

    def store(self, secret, label="test item", **attributes):
        """Stores an item with `attributes` and `secret` in the default (login) keyring."""
        args = [a for kv in attributes.items() for a in kv]
        _run(self.env.ns.command(["secret-tool", "store", "--label", label, *args], self.penv),
             input=secret)

    def lock(self):
        """Locks the login keyring (no prompt is needed for locking)."""
        out = self.env.bus_call(self.NAME, self.PATH, "org.freedesktop.Secret.Service.Lock",
                                f"[objectpath '{self.LOGIN}']")
        if self.LOGIN not in out:
            raise HarnessError(f"the login keyring was not locked: {out}")

    def locked(self):
        out = self.env.bus_call(self.NAME, self.LOGIN, "org.freedesktop.DBus.Properties.Get",
                                "'org.freedesktop.Secret.Collection'", "'Locked'")
        return "true" in out

    def search(self, **attributes):
        """The stored items that have `attributes`: a list of dicts of their attributes, each
        with its secret under "secret"."""
        args = [a for kv in attributes.items() for a in kv]
        res = _run(self.env.ns.command(["secret-tool", "search", "--all", "--unlock", *args],
                                       self.penv), check=False)
        items, item = [], None
        for line in (res.stdout + res.stderr).splitlines():
            if line.startswith("["):
                item = {}
                items.append(item)
            elif item is not None and " = " in line:
                key, value = line.split(" = ", 1)
                item[key.removeprefix("attribute.")] = value
        return items


class KeyringPrompter:
    """tests/dbus/keyring_prompter.py on the private bus: the prompter gnome-keyring asks the
    user through (start it before anything prompts). `prompts()` are the prompts it performed,
    each with a monotonic "t" comparable to time.monotonic() here; with `password` it answers
    password prompts with it, without it it cancels them."""

    NAME = "org.gnome.keyring.SystemPrompter"

    def __init__(self, env, password=None):
        self.log_path = os.path.join(env.dir, "prompts.jsonl")
        open(self.log_path, "a").close()
        cmd = [PEER_PYTHON, os.path.join(DBUS_PEERS, "keyring_prompter.py"), "--log",
               self.log_path] + (["--password", password] if password is not None else [])
        env.start_peer(cmd, self.NAME, "keyring-prompter")

    def prompts(self):
        with open(self.log_path, encoding="utf-8") as f:
            records = [json.loads(line) for line in f if line.strip()]
        return [r for r in records if r.get("method") == "PerformPrompt"]


def _gvariant_string(text):
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


def _gvariant_unstring(out):
    """The first string of gdbus's printed answer "('...',)", unescaped."""
    m = re.match(r"^\((['\"])(.*)\1,\)$", out, re.S)
    if not m:
        raise HarnessError(f"unexpected D-Bus answer {out!r}")
    simple = {"n": "\n", "t": "\t", "r": "\r", "b": "\b", "f": "\f", "v": "\v", "a": "\a"}

    def one(e):
        code = e.group(1)
        if code[0] in "uU":
            return chr(int(code[1:], 16))
        return simple.get(code, code)

    return re.sub(r"\\(u[0-9a-fA-F]{4}|U[0-9a-fA-F]{8}|.)", one, m.group(2), flags=re.S)


class MapWatch:
    """map_watch.py on the display: every top-level window mapped from its start on, and fences
    that order the test's own steps against the maps the server has already made."""

    def __init__(self, env, timeout=10):
        self.env = env
        self.log_path = os.path.join(env.dir, f"map-watch-{len(env.procs)}.out")
        self.proc = env.ns.popen([PEER_PYTHON, os.path.join(HERE, "map_watch.py")],
                                 {"PATH": BASE_PATH, "DISPLAY": env.display_name}, self.log_path)
        env.procs.append(self.proc)
        wait_until(lambda: "ready" in self.lines(), timeout, what="the map watcher")

    def lines(self):
        if self.proc.poll() is not None:
            with open(self.log_path) as f:
                raise HarnessError(f"map_watch.py ended: {f.read()}")
        with open(self.log_path) as f:
            return f.read().splitlines()

    def fence(self, timeout=10):
        """Returns once every map the server made before this call has been reported."""
        before = self.lines().count("fence")
        self.env.x(["xprop", "-root", "-f", "_VELMORA_FENCE", "8s", "-set", "_VELMORA_FENCE",
                    str(before + 1)], check=True)
        wait_until(lambda: self.lines().count("fence") > before, timeout,
                   what="the map watcher's fence")

    def shown(self):
        """The maps of windows a user sees (override-redirect ones are the toolkit's helpers),
        up to the last fence."""
        lines = self.lines()
        last = len(lines) - 1 - lines[::-1].index("fence") if "fence" in lines else 0
        return [l for l in lines[:last] if l.startswith("map ") and "override-redirect=0" in l]


def thread_sleeps(pid, seconds):
    """The threads of process `pid` that are asleep in nanosleep/clock_nanosleep for exactly
    `seconds` (a timed pause of a worker loop, read from the request the thread passed)."""
    found = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return found
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/syscall") as f:
                fields = f.read().split()
        except OSError:
            continue
        if not fields or fields[0] not in ("35", "230"):  # nanosleep, clock_nanosleep
            continue
        request = int(fields[1 if fields[0] == "35" else 3], 16)
        try:
            with open(f"/proc/{pid}/mem", "rb") as mem:
                mem.seek(request)
                raw = mem.read(16)
        except OSError:
            continue
        if len(raw) == 16 and int.from_bytes(raw[:8], "little") == seconds:
            found.append(int(task))
    return found


# --------------------------------------------------------------------------------------------
# The client


class Client:
    def __init__(self, env, binary, profile, args, extra_env=None, tag="client", wrapper=None):
        self.env = env
        self.binary = binary
        self.profile = profile
        self.args = list(args)
        self.out_path = os.path.join(env.dir, f"{tag}.out")
        full = env.base_env()
        full.update(profile.env())
        if env.wayland and env.display:
            # As a desktop session has it: the socket in the user's runtime directory, by name.
            env.display.expose_in(profile.runtime)
            full["WAYLAND_DISPLAY"] = WaylandDisplay.SOCKET
        full.update(extra_env or {})
        # `wrapper` runs first and ends by exec'ing its arguments (the client and its
        # arguments follow it), e.g. a shell that changes the client's mount namespace.
        self.proc = env.ns.popen(list(wrapper or []) + [binary] + self.args, full, self.out_path)

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def output(self, tail=6000):
        try:
            with open(self.out_path, errors="replace") as f:
                return f.read()[-tail:]
        except OSError:
            return ""

    def wait_exit(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self, timeout=10):
        """SIGTERM, then SIGKILL after `timeout` s; returns the exit status (negative: signal)."""
        if self.alive():
            try:
                os.kill(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            if self.wait_exit(timeout) is None:
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.wait_exit(5)
        return self.proc.returncode


# --------------------------------------------------------------------------------------------
# unittest base class


def client_binary():
    """The launcher users start (velmora)."""
    return os.environ.get("VELMORA_CLIENT", "")


def client_program():
    """The client the launcher executes: beside it (build tree) or in libexec/velmora/ of its
    prefix (installed)."""
    launcher = os.path.realpath(client_binary())
    folder = os.path.dirname(launcher)
    for candidate in (os.path.join(folder, "velmora-client"),
                      os.path.normpath(os.path.join(folder, "..", "libexec", "velmora",
                                                    "velmora-client"))):
        if os.access(candidate, os.X_OK):
            return candidate
    return ""


def artifacts_root():
    return os.environ.get("VELMORA_E2E_ARTIFACTS") or os.path.join(os.getcwd(), "e2e-artifacts")


_counter = 0


GST_PULSE_PLUGIN = "/usr/lib/x86_64-linux-gnu/gstreamer-1.0/libgstpulseaudio.so"


def require_microphone():
    """Skips the calling class unless pulseaudio and its GStreamer plugin are installed: the
    microphone WebKit finds in the test session."""
    if shutil.which("pulseaudio", path=BASE_PATH) is None or not os.path.exists(GST_PULSE_PLUGIN):
        raise unittest.SkipTest("needs pulseaudio and gstreamer1.0-pulseaudio for a microphone "
                                "WebKit can find (apt-get install pulseaudio "
                                "gstreamer1.0-pulseaudio)")


class DownloadsFolder:
    """The profile's download folder, for cases that download (mixed into an E2ETestCase)."""

    def folder(self):
        return os.path.join(self.profile.home, "Downloads")

    def files(self):
        try:
            return sorted(os.listdir(self.folder()))
        except FileNotFoundError:
            return []


class E2ETestCase(unittest.TestCase):
    """Base class of the end-to-end tests. Each test gets a fresh namespace, portal, display,
    session bus and profile; `start_client` launches the client in it."""

    #: start notification-daemon on the private session bus
    notification_daemon = False
    #: set to False for a session bus that starts no service on demand (no keyring, ...)
    bus_activation = True
    #: set to True for the demo portal's pages (run-demo.sh) instead of the fixture pages
    demo_portal = False
    #: set to False in a test class that does not run the client (e.g. portal self-checks)
    needs_client = True
    #: the display server of the class's cases, "x11" (Xvfb) or "wayland" (weston); None
    #: takes VELMORA_E2E_DISPLAY, else x11 (display_server_of)
    display_server = None
    #: set to True to run the client with the toolkit's accessibility bridge on and an
    #: accessibility bus of the case's own (`accessible_objects()` reads it)
    accessibility = False

    @classmethod
    def setUpClass(cls):
        reason = missing_prerequisites(display_server_of(cls))
        if not reason and cls.accessibility:
            reason = missing_accessibility_tools()
        if reason:
            raise unittest.SkipTest(reason)
        if cls.needs_client:
            binary = client_binary()
            if not binary or not os.access(binary, os.X_OK):
                raise unittest.SkipTest("the client is not built (set VELMORA_CLIENT to the "
                                        "velmora executable; ctest does this)")

    def setUp(self):
        global _counter
        _counter += 1
        self.ns_name = f"vle2e{os.getpid()}x{_counter}"
        self.workdir = tempfile.mkdtemp(prefix="velmora-e2e-")
        self.artifacts = os.path.join(artifacts_root(), self.id())
        shutil.rmtree(self.artifacts, ignore_errors=True)
        os.makedirs(self.artifacts, exist_ok=True)
        self.env = Environment(self.ns_name, self.workdir,
                               notification_daemon=self.notification_daemon,
                               bus_activation=self.bus_activation,
                               display_server=display_server_of(type(self)),
                               accessibility=self.accessibility)
        self.env.demo = self.demo_portal
        self.profile = Profile(os.path.join(self.workdir, "profile"))
        self.clients = []
        self.addCleanup(self._teardown_environment)
        self.env.start()
        self.portal = self.env.portal

    def _teardown_environment(self):
        for c in self.clients:
            if c.alive():
                try:
                    self.screenshot("final")
                except Exception:
                    pass
                break
        for c in self.clients:
            c.stop(timeout=5)
        self.env.stop()
        for name in os.listdir(self.workdir):
            src = os.path.join(self.workdir, name)
            if os.path.isfile(src) and not name.endswith(".sock") and name != "session-bus":
                shutil.copy(src, self.artifacts)
        if os.path.exists(self.profile.log_file):
            shutil.copy(self.profile.log_file, self.artifacts)
        if not os.environ.get("VELMORA_E2E_KEEP"):
            shutil.rmtree(self.workdir, ignore_errors=True)

    # Client
    def start_client(self, *args, profile=None, extra_env=None, wrapper=None):
        tag = f"client{len(self.clients) + 1}"
        mark = len(self.env.display.text()) if self.env.wayland and self.env.display else 0
        client = Client(self.env, client_binary(), profile or self.profile, args, extra_env, tag,
                        wrapper)
        client.trace_mark = mark  # where its part of the compositor's trace begins
        self.clients.append(client)
        return client

    def stop_client(self, client, timeout=10):
        return client.stop(timeout)

    # Portal shortcuts
    def _abort_if_exited(self, client):
        """An `abort` check for the portal's waits: fails at once when `client` has ended."""
        if client is None:
            return None

        def check():
            if not client.alive():
                raise AssertionError(f"the client ended with status {client.proc.returncode}:\n"
                                     + client.output(3000))

        return check

    def wait_for_request(self, predicate, timeout=20, since=0, what="a matching request",
                         client=None):
        return self.portal.wait_for_request(predicate, timeout, since, what,
                                            self._abort_if_exited(client))

    def wait_for_report(self, predicate, timeout=20, since=0, what="a matching page report",
                        client=None):
        return self.portal.wait_for_report(predicate, timeout, since, what,
                                           self._abort_if_exited(client))

    def wait_for_load(self, timeout=30, since=0, href=None, path=None, client=None):
        """The next page-load report (optionally of an exact address, or of a path on any host).
        With `client`, the wait ends at once with its output if that client process ends."""

        def match(r):
            if r.get("type") != "load":
                return False
            if href is not None and r.get("href") != href:
                return False
            if path is not None and _path_of(r.get("href", "")) != path:
                return False
            return True

        return self.wait_for_report(match, timeout, since,
                                    what=f"a page load of {href or path or 'any page'}",
                                    client=client)

    def reports(self, since=0):
        return self.portal.reports(since)

    def run_in_page(self, js, match="", timeout=15):
        return self.portal.run_in_page(js, match, timeout)

    def page_value(self, code, match=""):
        """The value of `code` run in the page (whose address contains `match`); a script that
        throws fails the case."""
        result = self.run_in_page(code, match=match)
        self.assertTrue(result["ok"], result)
        return result["value"]

    # Desktop peers on the private bus (start them before the client)
    def start_tray_host(self):
        return TrayHost(self.env)

    def start_notification_server(self):
        return NotificationServer(self.env)

    def start_settings_portal(self, color_scheme, read_one=True):
        return SettingsPortal(self.env, color_scheme, read_one)

    def start_audio_source(self, profile=None):
        return AudioSource(self.env, profile or self.profile)

    def start_secret_service(self, profile=None):
        return SecretService(self.env, profile or self.profile)

    def start_keyring_prompter(self, password=None):
        return KeyringPrompter(self.env, password)

    def clipboard_text(self):
        """The text on the display's clipboard (asked of its owner), or None without text."""
        res = self.env.x([PEER_PYTHON, "-c", CLIPBOARD_SCRIPT], check=True, timeout=20)
        return None if res.stdout == "-" else res.stdout[1:]

    def accessible_objects(self, client, press=None, timeout=20):
        """The client's accessible objects on the case's accessibility bus (dicts with path,
        parent, role, name, description, states), once it is there; see AccessibilityBus.tree."""
        def listed():
            if not client.alive():
                raise AssertionError("the client ended:\n" + client.output(3000))
            return self.env.a11y_bus.tree(client.pid, press)

        return wait_until(listed, timeout, interval=0.5,
                          what="the client on the accessibility bus")

    def watch_maps(self):
        """A MapWatch on the display (start it before the client whose maps matter)."""
        return MapWatch(self.env)

    def wait_for_thread_sleep(self, client, seconds, timeout=30, what=None):
        """Waits until a thread of `client` sleeps a timed pause of `seconds`: a worker loop
        that reached it has finished everything before it."""

        def asleep():
            if not client.alive():
                raise AssertionError("the client ended:\n" + client.output(3000))
            return thread_sleeps(client.pid, seconds)

        return wait_until(asleep, timeout, interval=0.2,
                          what=what or f"a thread of the client to sleep for {seconds} s")

    # Window (under Wayland from the compositor's protocol trace: a client cannot see the
    # desktop's windows there)
    def wayland_trace(self, since=0):
        """The compositor's protocol trace from the offset `since` of its log on."""
        return WaylandTrace(self.env.display.text()[since:])

    def _wayland_window(self):
        # The trace does not say when a client went away: only the windows of clients that
        # run now count, from the start of the oldest of them on.
        marks = [c.trace_mark for c in self.clients if c.alive()]
        if not marks:
            return None
        w = self.wayland_trace(min(marks)).shown()
        if w is None:
            return None
        _, _, width, height = w["geometry"]
        return {"id": None, "x": None, "y": None, "width": width, "height": height,
                "viewable": True, "map_state": "IsViewable", "app_id": w["app_id"]}

    def _sway_window(self):
        pids = {c.pid for c in self.clients if c.alive()}
        views = [v for v in self.env.display.views()
                 if v["pid"] in pids and v.get("name") == WINDOW_TITLE]
        if not views:
            return None
        v = views[-1]
        return {"id": v["id"], "x": None, "y": None, "width": v["window_rect"]["width"],
                "height": v["window_rect"]["height"], "viewable": True, "map_state": "IsViewable",
                "app_id": v.get("app_id"), "focused": v.get("focused"),
                "fullscreen": v.get("fullscreen_mode") == 1}

    def window_ids(self):
        res = self.env.x(["xdotool", "search", "--name", f"^{WINDOW_TITLE}$"])
        return [int(w) for w in res.stdout.split()]

    def window_info(self, wid):
        res = self.env.x(["xwininfo", "-id", str(wid)])
        if res.returncode != 0:
            return None
        info = {}
        for key, pat in (("x", r"Absolute upper-left X:\s+(-?\d+)"),
                         ("y", r"Absolute upper-left Y:\s+(-?\d+)"),
                         ("width", r"Width:\s+(\d+)"), ("height", r"Height:\s+(\d+)"),
                         ("map_state", r"Map State:\s+(\w+)")):
            m = re.search(pat, res.stdout)
            if m:
                info[key] = m.group(1) if key == "map_state" else int(m.group(1))
        info["id"] = wid
        info["viewable"] = info.get("map_state") == "IsViewable"
        return info

    def startup_id(self):
        """The startup id (_NET_STARTUP_ID) on the client leader of the main window: the
        activation token the window last came forward with (X11)."""
        res = self.env.x(["xprop", "-id", str(self.main_window()["id"]), "WM_CLIENT_LEADER"])
        leader = re.search(r"window id # (0x[0-9a-f]+)", res.stdout)
        if not leader:
            return None
        res = self.env.x(["xprop", "-id", leader.group(1), "_NET_STARTUP_ID"])
        value = re.search(r'= "(.*)"', res.stdout)
        return value.group(1) if value else None

    def window_pid(self, wid):
        """The process id the window's owner announced (_NET_WM_PID), or None."""
        res = self.env.x(["xprop", "-id", str(wid), "_NET_WM_PID"])
        m = re.search(r"=\s*(\d+)", res.stdout)
        return int(m.group(1)) if m else None

    def describe_windows(self):
        """One line per window titled "Velmora": id, map state, geometry, owner's pid."""
        lines = []
        for wid in self.window_ids():
            i = self.window_info(wid) or {}
            lines.append(f"window {wid}: {i.get('map_state')} {i.get('width')}x{i.get('height')}"
                         f"+{i.get('x')}+{i.get('y')} pid {self.window_pid(wid)}")
        return "\n".join(lines) or "no window titled Velmora"

    def main_window(self):
        """The client's top-level window titled "Velmora" (the viewable one, else the largest),
        or None when no such window exists."""
        if self.env.display_server == "sway":
            return self._sway_window()
        if self.env.wayland:
            return self._wayland_window()
        infos = [i for i in (self.window_info(w) for w in self.window_ids()) if i]
        if not infos:
            return None
        infos.sort(key=lambda i: (i["viewable"], i.get("width", 0) * i.get("height", 0)))
        return infos[-1]

    def window_visible(self):
        w = self.main_window()
        return bool(w and w["viewable"])

    def wait_for_window(self, timeout=30):
        return wait_until(lambda: (lambda w: w if w and w["viewable"] else None)(self.main_window()),
                          timeout, interval=0.2, what="the window 'Velmora' to be shown")

    def window_geometry(self):
        w = self.main_window()
        return (w["x"], w["y"], w["width"], w["height"]) if w else None

    def move_window(self, x, y):
        w = self.main_window()
        self.env.x(["xdotool", "windowmove", str(w["id"]), str(x), str(y)], check=True)

    def resize_window(self, width, height):
        w = self.main_window()
        self.env.x(["xdotool", "windowsize", str(w["id"]), str(width), str(height)], check=True)

    def screenshot(self, name, whole_screen=False):
        """Saves <artifacts>/<name>.png and returns the path: the client's window when it is
        shown, else (or with whole_screen) the root window. WebKit's accelerated drawing under
        Xvfb reaches a capture of the window itself but not one of the root window."""
        path = os.path.join(self.artifacts, f"{name}.png")
        if self.env.wayland:
            return self._wayland_screenshot(path)
        w = None if whole_screen else self.main_window()
        target = str(w["id"]) if w and w["viewable"] else "root"
        self.env.x(["import", "-window", target, path], check=True, timeout=20)
        return path

    def text_in(self, path, box):
        """The text OCR reads in the (x, y, width, height) box of the image at `path` (one line
        of the client's own widgets; scaled up for the recogniser)."""
        x, y, w, h = box
        crop = path[:-4] + "-text.png"
        _run(["convert", path, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-resize", "300%",
              "-colorspace", "gray", crop], timeout=20)
        res = _run(["tesseract", crop, "-", "--psm", "7"], timeout=30)
        return " ".join(res.stdout.split())

    def _wayland_screenshot(self, path):
        """The compositor's whole output, taken by weston's screenshooter (it writes
        wayland-screenshot-<time>.png into its working directory)."""
        shots = tempfile.mkdtemp(prefix="shot-", dir=self.workdir)
        try:
            cmd = ["sh", "-c", 'cd "$0" && exec weston-screenshooter', shots]
            _run(self.env.ns.command(cmd, self.env.base_env()), timeout=20)
            taken = [n for n in os.listdir(shots) if n.endswith(".png")]
            if len(taken) != 1:
                raise HarnessError(f"weston-screenshooter wrote {taken}")
            shutil.move(os.path.join(shots, taken[0]), path)
        finally:
            shutil.rmtree(shots, ignore_errors=True)
        return path

    def wait_for_painted(self, timeout=20, min_colors=32):
        """Waits until the shown window holds more than a flat background (a painted page has
        text and antialiasing: hundreds of colours); returns the screenshot's path."""
        last = {}

        def painted():
            if not self.window_visible():
                return None
            path = self.screenshot("painted")
            last["colors"] = self.unique_colors(path)
            return path if last["colors"] >= min_colors else None

        try:
            return wait_until(painted, timeout, interval=1.0, what="the page to be painted")
        except AssertionError:
            raise AssertionError(f"the window stays blank ({last.get('colors')} colours) after "
                                 f"{timeout} s: the page is loaded but not painted") from None

    def dialog_windows(self):
        """The client's shown dialogs (GTK dialogs titled "Velmora": the quit confirmation, the
        camera/microphone question), as window_info dicts."""
        out = []
        for wid in self.window_ids():
            info = self.window_info(wid)
            if not info or not info["viewable"]:
                continue
            res = self.env.x(["xprop", "-id", str(wid), "_NET_WM_WINDOW_TYPE"])
            if "_NET_WM_WINDOW_TYPE_DIALOG" in res.stdout:
                out.append(info)
        return out

    def send_keys(self, wid, *keys):
        """Gives `wid` the keyboard focus and types `keys` (xdotool key names) into it."""
        self.env.x(["xdotool", "windowfocus", "--sync", str(wid)], check=True)
        self.env.x(["xdotool", "key", "--clearmodifiers", "--delay", "100", *keys], check=True)

    def color_share(self, path, color):
        """The share (0..1) of the pixels of the image at `path` that have exactly `color`
        ("#rrggbb")."""
        res = _run(["convert", path, "-alpha", "off", "-fill", "black", "+opaque", color,
                    "-fill", "white", "-opaque", color, "-colorspace", "gray", "-format",
                    "%[fx:mean]", "info:"], timeout=20)
        return float(res.stdout.strip())

    def unique_colors(self, path):
        res = _run(["convert", path, "-format", "%k", "info:"], timeout=20)
        return int(res.stdout.strip())

    def failure_context(self):
        """Text to append to an assertion message: the client's output and the last requests."""
        parts = []
        for c in self.clients:
            parts.append(f"--- {os.path.basename(c.out_path)} (alive={c.alive()}) ---\n"
                         + c.output(3000))
        reqs = self.portal.requests()[-15:]
        parts.append("--- last requests ---\n" + "\n".join(
            f"{r['method']} {r['scheme']}://{r['host']}:{r['port']}{r['path']}" for r in reqs))
        return "\n".join(parts)


def _path_of(href):
    m = re.match(r"^[a-z]+://[^/]+(/[^?#]*)", href)
    return m.group(1) if m else None


# --------------------------------------------------------------------------------------------
# Command line (scripts/run-demo.sh)


def main(argv=None):
    ap = argparse.ArgumentParser(description="Test-portal namespace for demos.")
    sub = ap.add_subparsers(dest="cmd", required=True)
    up = sub.add_parser("up", help="create the namespace and start the portal (and Xvfb)")
    up.add_argument("--name", required=True)
    up.add_argument("--dir", required=True)
    up.add_argument("--xvfb", action="store_true", help="start Xvfb in the namespace")
    up.add_argument("--notifications", action="store_true", help="start notification-daemon")
    up.add_argument("--demo", action="store_true", help="the portal serves the demo pages")
    down = sub.add_parser("down", help="end everything in the namespace and remove it")
    down.add_argument("--name", required=True)
    run = sub.add_parser("run", help="run a command in the namespace (replaces this process), "
                         "with the namespace's display when `up --xvfb` started one")
    run.add_argument("--name", required=True)
    run.add_argument("command", nargs=argparse.REMAINDER)
    args = ap.parse_args(argv)

    if args.cmd == "down":
        Namespace(args.name).destroy()
        return 0
    if args.cmd == "run":
        cmd = args.command[1:] if args.command[:1] == ["--"] else args.command
        if not cmd:
            ap.error("run: no command")
        line = Namespace(args.name).command(cmd)
        os.execvp(line[0], line)
    reason = missing_prerequisites()
    if reason:
        print(f"harness: {reason}", file=sys.stderr)
        return 1
    env = Environment(args.name, os.path.abspath(args.dir), display=args.xvfb, bus=True,
                      notification_daemon=args.notifications)
    env.demo = args.demo
    try:
        env.start()
    except (HarnessError, AssertionError, OSError) as e:
        print(f"harness: {e}", file=sys.stderr)
        return 1
    # One NAME=VALUE per line, unquoted (ready for `env`); values never hold a line break.
    for k, v in env.base_env().items():
        print(f"{k}={v}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
