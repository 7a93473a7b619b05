#!/usr/bin/env python3
"""Test portal for the end-to-end tests and the demo.

Serves fixture pages of the portal over https (and plain http) on the portal's host names, writes
every request it receives as one JSON line to a log file, and takes orders from the tests on a
Unix control socket (file-system sockets reach across network namespaces, so the tests talk to it
from outside the namespace the portal listens in).

Every HTML fixture page
  * reports navigator.userAgent, location.href and the page's visibility to POST /__report;
  * defines window.__vlDesktop (open, markRead, reply, sendLog, linkCopied), whose calls are
    reported the same way, unless the query carries the flag "nodesktop";
  * polls GET /__poll for scripts queued by a test, evaluates each one and reports its result
    (the settled value of a promise, or the rejection's text).

Test-only paths besides the fixture pages:
  /__redirect?to=ADDRESS      answers 302 with Location: ADDRESS
  /__framed?src=ADDRESS       a fixture page that embeds ADDRESS in an iframe (id "frame")
  any fixture page ?frame=ADDRESS   the same iframe inside that page (e.g. a meeting page), which
                              may ask for the camera and microphone
  /login?hiddenform           the sign-in page with an off-screen sign-in form before its own

Control requests are JSON objects, one per line, each answered by one JSON line:
  {"op": "ping"}
  {"op": "route", "path": "/dashboard", "status": 503}      answer that path with a status
  {"op": "route", "path": "/x", "delay": 2.5}               answer after a delay (seconds)
  {"op": "route", "path": "/x", "clear": true}              back to the fixture
  {"op": "route", "path": "/x", "status": 503, "page": true}
                                                            the fixture page itself, with that
                                                            status (its script reports as usual)
  {"op": "release", "name": "a"}                            lets downloads held with ?hold=a end
  {"op": "pause"} / {"op": "resume"}                        close / reopen all listening ports
  {"op": "queue", "js": "1+1", "match": "/chat"}            queue a script for a page whose
                                                            address contains "match"; -> {"id": n}
  {"op": "serve", "path": "/app/windows/latest.json", "status": 200, "body_b64": "...",
   "type": "application/json", "mode": "endless"|"oversize"|null, "location": URL|null}
                                                            a fixed answer for that path (the
                                                            update tests' release manifest and
                                                            packages); "endless" streams bytes
                                                            until the client hangs up,
                                                            "oversize" announces and sends
                                                            `size` bytes; {"clear": true} removes
                                                            it. Once an answer is written, the
                                                            log gets a record with method "SENT",
                                                            "served": path and "sent": bytes.

Only the Python standard library is used. `--make-certs DIR` writes a test CA and a server
certificate for the portal and sign-in hosts with the openssl command-line tool.
"""

import argparse
import base64
import html
import http.server
import json
import os
import re
import select
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import threading
import time
import urllib.parse
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

PORTAL_HOSTS = ["velmora.com", "www.velmora.com", "velcargo.az", "www.velcargo.az"]
SIGNIN_HOSTS = [
    "login.live.com",
    "login.windows.net",
    "login.microsoftonline.com",
    "login.microsoft.com",
]
# A site outside the portal that the tests serve too, so that they can see whether a request
# for it was made at all.
OUTSIDE_HOSTS = ["outside.example"]
ALL_HOSTS = PORTAL_HOSTS + SIGNIN_HOSTS + OUTSIDE_HOSTS

MAX_LOGGED_BODY = 1 << 20
POLL_WAIT_S = 1.0


# --------------------------------------------------------------------------------------------
# Certificates


def make_certs(directory):
    """Writes ca.crt/ca.key and server.crt/server.key into `directory`, and untrusted.crt/.key:
    a self-signed certificate for the same names that no client trusts; returns their paths."""
    os.makedirs(directory, exist_ok=True)
    p = {n: os.path.join(directory, n) for n in ("ca.crt", "ca.key", "server.crt", "server.key",
                                                 "untrusted.crt", "untrusted.key")}
    csr = os.path.join(directory, "server.csr")
    ext = os.path.join(directory, "server.ext")

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30",
            "-subj", "/CN=Velmora Test CA", "-keyout", p["ca.key"], "-out", p["ca.crt"],
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=velmora.com",
            "-keyout", p["server.key"], "-out", csr)
    with open(ext, "w", encoding="ascii") as f:
        f.write("basicConstraints=CA:FALSE\n")
        f.write("keyUsage=critical,digitalSignature,keyEncipherment\n")
        f.write("extendedKeyUsage=serverAuth\n")
        f.write("subjectAltName=" + ",".join("DNS:" + h for h in ALL_HOSTS) + "\n")
    openssl("x509", "-req", "-in", csr, "-CA", p["ca.crt"], "-CAkey", p["ca.key"],
            "-CAcreateserial", "-days", "30", "-extfile", ext, "-out", p["server.crt"])
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30",
            "-subj", "/CN=velmora.com", "-keyout", p["untrusted.key"], "-out", p["untrusted.crt"],
            "-addext", "subjectAltName=" + ",".join("DNS:" + h for h in ALL_HOSTS),
            "-addext", "extendedKeyUsage=serverAuth")
    return p


# --------------------------------------------------------------------------------------------
# Fixtures


def png_icon(size=32):
    """A plain size x size RGBA PNG (the portal's brand icon)."""

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    row = b"\x00" + bytes((0x2b, 0x6c, 0xd8, 0xff)) * size
    raw = row * size
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


ICON_PNG = png_icon()

PAGE_SCRIPT = r"""
(function () {
  var pageId = Math.random().toString(36).slice(2) + Date.now().toString(36);
  function report(obj) {
    obj.page = pageId;
    obj.href = location.href;
    obj.ts = Date.now();
    var text;
    try { text = JSON.stringify(obj); } catch (e) { text = JSON.stringify({type: obj.type, page: pageId, href: location.href, unserializable: String(e)}); }
    return fetch('/__report', {method: 'POST', headers: {'Content-Type': 'application/json'}, body: text, keepalive: true})
      .catch(function () {});
  }
  window.__vlReport = report;
  var params = new URLSearchParams(location.search);
  if (!params.has('nodesktop')) {
    var names = ['open', 'markRead', 'reply', 'sendLog', 'linkCopied'];
    var desk = {};
    names.forEach(function (name) {
      desk[name] = function () {
        var args = Array.prototype.slice.call(arguments);
        report({type: 'desktop', fn: name, args: args});
        if (name === 'open' && typeof args[0] === 'string') {
          try { history.pushState(null, '', args[0]); } catch (e) {}
        }
        return true;
      };
    });
    window.__vlDesktop = desk;
  }
  if (params.has('grabkeys')) {
    // A page with its own Ctrl+F.
    document.addEventListener('keydown', function (e) {
      if (e.ctrlKey && (e.key === 'f' || e.key === 'F')) {
        e.preventDefault();
        report({type: 'key', key: 'ctrl+f'});
      }
    });
  }
  report({type: 'load', ua: navigator.userAgent, title: document.title, referrer: document.referrer,
          visibility: document.visibilityState, desktop: !!window.__vlDesktop,
          bridge: typeof window.__vlBridge, bridgeInvoke: !!(window.__vlBridge && window.__vlBridge.invoke)});
  document.addEventListener('visibilitychange', function () {
    report({type: 'visibility', visibility: document.visibilityState});
  });
  function errorText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    try { return JSON.stringify(e); } catch (x) { return String(e); }
  }
  function settle(cmd) {
    var p;
    try { p = Promise.resolve((0, eval)(cmd.js)); } catch (e) { p = Promise.reject(e); }
    return p.then(function (v) {
      var value = v;
      try { JSON.stringify(v); } catch (e) { value = String(v); }
      return report({type: 'result', id: cmd.id, ok: true, value: value === undefined ? null : value});
    }, function (e) {
      return report({type: 'result', id: cmd.id, ok: false, error: errorText(e), errorType: typeof e});
    });
  }
  function poll() {
    fetch('/__poll?page=' + pageId + '&href=' + encodeURIComponent(location.href), {cache: 'no-store'})
      .then(function (r) { return r.json(); })
      // The next poll starts from the promise, not a timer: hidden pages get their timers
      // throttled, network completions are not.
      .then(function (cmds) { cmds.forEach(settle); poll(); },
            function () { setTimeout(poll, 1000); });
  }
  poll();
})();
"""

PAGE_TEMPLATE = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>{title}</title>
<link rel="icon" href="/brand/icon-32.png">
<style>body{{font:15px/1.5 system-ui,sans-serif;margin:24px;background:#f4f6fb;color:#1b2330}}
.app-orbs{{position:fixed;right:0;bottom:0;width:120px;height:120px;border-radius:60px;
background:#b9d3ff;backdrop-filter:blur(8px)}} a{{display:block;margin:4px 0}}</style>
</head><body data-kind="{kind}">
<h1 id="heading">{heading}</h1>
<p id="where">{where}</p>
<nav>
<a id="l-chat" href="/chat">Chat</a>
<a id="l-task" href="/tasks/42?x=1#c3">Task 42</a>
<a id="l-meet" href="/meet/room-7">Meeting room 7</a>
<a id="l-report" href="/files/report.pdf">Report (PDF)</a>
<a id="l-export" href="/api/export">Export (API)</a>
<a id="l-http" href="http://velmora.com/chat">Chat over http</a>
<a id="l-port" href="https://velmora.com:8443/chat">Chat on port 8443</a>
<a id="l-sister" href="https://velcargo.az/dashboard">Sister portal</a>
<a id="l-signin" href="https://login.microsoftonline.com/common/oauth2">Sign in</a>
<a id="l-outside" href="https://example.com/">Outside site</a>
<a id="l-mail" href="mailto:a@b.c">Mail</a>
<a id="l-tel" href="tel:+994120000000">Phone</a>
<a id="l-popup" href="/tasks/7" target="_blank">Task 7 in a new window</a>
</nav>
<div class="app-orbs"></div>
<script>{script}</script>
</body></html>
"""


SIGNIN_FORM = """<form id="signin" method="post" action="/login">
<input id="user" name="user" autocomplete="username">
<input id="pass" name="pass" type="password" autocomplete="current-password">
<button id="submit">Sign in</button></form>"""


HIDDEN_FORM = """<form id="harvest" style="position:absolute;left:-9999px;top:0">
<input id="huser" name="u" autocomplete="username">
<input id="hpass" name="p" type="password" autocomplete="current-password"></form>"""


BENCH_PAINT_SCRIPT = """<script>
new PerformanceObserver(function (list) {
  list.getEntries().forEach(function (e) {
    if (e.name !== 'first-contentful-paint') return;
    fetch('/__report', {method: 'POST', headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({type: 'paint', fcp: e.startTime, ua: navigator.userAgent})});
  });
}).observe({type: 'paint', buffered: true});
</script>"""


def page_kind(path):
    if path == "/dashboard":
        return "dashboard"
    if path == "/chat" or path.startswith("/chat/"):
        return "chat"
    if re.fullmatch(r"/tasks/[^/]+", path):
        return "task"
    if path == "/meet" or path.startswith("/meet/"):
        return "meet"
    if path == "/login":
        return "login"
    return "generic"


def fixture_page(host, path):
    kind = page_kind(path)
    esc = lambda s: s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    heading = {
        "dashboard": "Dashboard",
        "chat": "Chat",
        "task": "Task " + path.rsplit("/", 1)[-1],
        "meet": "Meeting " + (path[len("/meet/"):] or "lobby"),
        "login": "Sign in",
        "generic": "Page " + path,
    }[kind]
    return PAGE_TEMPLATE.format(title=esc("Velmora test portal: " + heading), kind=kind,
                                heading=esc(heading), where=esc(host + path), script=PAGE_SCRIPT)


# --------------------------------------------------------------------------------------------
# Shared state


class State:
    def __init__(self, log_path):
        self.lock = threading.Condition()
        self.log_file = open(log_path, "a", encoding="utf-8")
        self.routes = {}  # path -> {"status": int, "delay": float, "page": bool}
        self.served = {}  # path -> {"status", "body", "type", "mode", "size"}
        self.released = set()  # names of download holds that may end
        self.queue = []  # [{"id", "js", "match"}]
        self.next_id = 1
        self.demo = False  # serve the demo pages (run-demo.sh)
        self.listeners = None
        self.bind = "127.0.0.1"

    def log(self, record):
        line = json.dumps(record, ensure_ascii=False)
        with self.lock:
            self.log_file.write(line + "\n")
            self.log_file.flush()

    def route(self, path):
        with self.lock:
            return dict(self.routes.get(path, {}))

    def take_commands(self, href, wait_s, gone=None):
        """The queued commands for a page at `href`, waiting up to `wait_s` for one. When
        `gone()` says the poll's client has hung up (a page cancels its poll as it starts to
        navigate, even when the navigation is then refused), nothing is taken: the commands
        stay for the page's next poll instead of going to a closed connection."""
        deadline = time.monotonic() + wait_s
        with self.lock:
            while True:
                taken = [c for c in self.queue if c["match"] in href]
                if taken and gone is not None and gone():
                    return []
                if taken:
                    self.queue = [c for c in self.queue if c not in taken]
                    return [{"id": c["id"], "js": c["js"]} for c in taken]
                left = deadline - time.monotonic()
                if left <= 0:
                    return []
                self.lock.wait(left)

    def wait_released(self, name, wait_s):
        """Waits until the control socket releases `name`; False when `wait_s` passes first."""
        deadline = time.monotonic() + wait_s
        with self.lock:
            while name not in self.released:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.lock.wait(left)
            return True

    def release(self, name):
        with self.lock:
            self.released.add(name)
            self.lock.notify_all()

    def enqueue(self, js, match):
        with self.lock:
            cid = self.next_id
            self.next_id += 1
            self.queue.append({"id": cid, "js": js, "match": match or ""})
            self.lock.notify_all()
            return cid


# --------------------------------------------------------------------------------------------
# HTTP handler


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "VelmoraTestPortal/1"
    protocol_version = "HTTP/1.0"  # one request per connection: pausing leaves nothing open

    def log_message(self, format, *args):  # the JSON log replaces the access log
        pass

    def do_GET(self):
        self.handle_any()

    def do_HEAD(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def do_PUT(self):
        self.handle_any()

    def handle_any(self):
        state = self.server.state
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        split = urllib.parse.urlsplit(self.path)
        path = split.path
        query = urllib.parse.parse_qs(split.query, keep_blank_values=True)
        host = (self.headers.get("Host") or "").lower()
        host_name = re.sub(r":\d+$", "", host)

        if path == "/__poll":
            href = query.get("href", [""])[0]
            self.send_json(state.take_commands(href, POLL_WAIT_S, self.client_gone))
            return

        record = {
            "t": time.time(),
            "scheme": self.server.scheme,
            "port": self.server.server_address[1],
            "method": self.command,
            "host": host_name,
            "path": self.path,
            "ua": self.headers.get("User-Agent", ""),
            "headers": {k: v for k, v in self.headers.items()},
            "body": body[:MAX_LOGGED_BODY].decode("utf-8", "replace"),
        }
        if path == "/__report":
            try:
                record["report"] = json.loads(body.decode("utf-8", "replace"))
            except ValueError:
                record["report"] = {"type": "malformed"}
        state.log(record)

        if path == "/__report":
            self.send_json({"ok": True})
            return

        with state.lock:
            fixed = state.served.get(path)
        if fixed is not None:
            sent = self.send_fixed(fixed)
            state.log({"t": time.time(), "scheme": self.server.scheme,
                       "port": self.server.server_address[1], "method": "SENT",
                       "host": host_name, "path": self.path, "served": path, "sent": sent})
            return

        if state.demo and self.demo_page(path, query):
            return
        if path == "/__bench/dashboard":
            # The demo dashboard (it never polls) reporting its first contentful paint.
            with open(os.path.join(HERE, "demo_dashboard.html"), encoding="utf-8") as f:
                page = f.read().replace("</body>", BENCH_PAINT_SCRIPT + "</body>", 1)
            self.send_body(200, "text/html; charset=utf-8", page.encode("utf-8"),
                           {"Cache-Control": "no-store"})
            return

        route = state.route(path)
        if route.get("delay"):
            time.sleep(float(route["delay"]))
        if route.get("status"):
            status = int(route["status"])
            body = (fixture_page(host_name, path) if route.get("page") else
                    f"<!doctype html><title>{status}</title><h1>{status}</h1>")
            self.send_body(status, "text/html; charset=utf-8", body.encode("utf-8"),
                           {"Cache-Control": "no-store"})
            return

        if path == "/brand/icon-32.png":
            self.send_body(200, "image/png", ICON_PNG, {"Cache-Control": "no-store"})
        elif path == "/app/windows/latest.json":
            self.send_body(204, "application/json", b"")  # no update, unless a test serves one
        elif path == "/favicon.ico":
            self.send_body(404, "text/plain", b"not found")
        elif path == "/files/report.pdf":
            self.send_download(query, "application/pdf", "report.pdf",
                               b"%PDF-1.4\n% Velmora test report\n")
        elif path == "/api/export":
            self.send_download(query, "text/csv; charset=utf-8", "export.csv",
                               b"id,title\n42,Test task\n")
        elif path == "/__redirect":
            self.send_response(302)
            self.send_header("Location", query.get("to", ["/dashboard"])[0])
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif path == "/__cookies":
            # One cookie that outlives the session and one that does not.
            self.send_response(204)
            self.send_header("Set-Cookie", "vl_keep=kept; Max-Age=86400; Path=/; Secure")
            self.send_header("Set-Cookie", "vl_session=live; Path=/; Secure")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif page_kind(path) == "login":
            # The sign-in page: a form with a password field that posts back to itself, and
            # one frame for each ?frame= address.
            frames = "".join(
                '<iframe width="360" height="200" src="{}"></iframe>'.format(html.escape(f, quote=True))
                for f in query.get("frame", []))
            page = fixture_page(host_name, path).replace(
                '<div class="app-orbs">', SIGNIN_FORM + frames + '\n<div class="app-orbs">', 1)
            if "hiddenform" in query:
                # A second sign-in form before the real one, off the screen (a harvesting page).
                page = page.replace('<h1 id="heading">', HIDDEN_FORM + '<h1 id="heading">', 1)
            self.send_body(200, "text/html; charset=utf-8", page.encode("utf-8"),
                           {"Cache-Control": "no-store"})
        elif path == "/__framed":
            frame = '<iframe id="frame" width="480" height="240" src="{}"></iframe>'.format(
                html.escape(query.get("src", ["about:blank"])[0], quote=True))
            page = fixture_page(host_name, path).replace('<div class="app-orbs">',
                                                         frame + '\n<div class="app-orbs">', 1)
            self.send_body(200, "text/html; charset=utf-8", page.encode("utf-8"),
                           {"Cache-Control": "no-store"})
        else:
            page = fixture_page(host_name, path)
            if "frame" in query:
                # Allowed to ask for the camera and microphone, as a call's embedded tools are.
                frame = ('<iframe id="frame" width="480" height="240" allow="camera;microphone" '
                         'src="{}"></iframe>').format(html.escape(query["frame"][0], quote=True))
                page = page.replace('<div class="app-orbs">', frame + '\n<div class="app-orbs">', 1)
            self.send_body(200, "text/html; charset=utf-8", page.encode("utf-8"),
                           {"Cache-Control": "no-store"})

    def send_fixed(self, fixed):
        """Writes a fixed answer of the control socket; returns the body bytes sent."""
        mode = fixed.get("mode")
        self.send_response(fixed["status"])
        self.send_header("Content-Type", fixed["type"])
        if fixed.get("location"):
            self.send_header("Location", fixed["location"])
        body = fixed["body"]
        if mode == "oversize":
            body = b"x" * fixed["size"]
        if mode != "endless":
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        sent = 0
        try:
            if mode == "endless":  # HTTP/1.0 without a length: the body ends only at close
                chunk = b"[" * 65536
                while sent < (1 << 34):
                    self.wfile.write(chunk)
                    sent += len(chunk)
            elif self.command != "HEAD" and fixed["status"] not in (204, 304):
                self.wfile.write(body)
                sent = len(body)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            pass
        return sent

    def demo_page(self, path, query):
        """The demo portal's own pages (run-demo.sh): a dashboard whose buttons drive every host
        command and show what the desktop sends the page, a meeting page with a microphone, and
        a switch that takes the portal down for a while. Other paths are the fixture pages."""
        state = self.server.state
        if path == "/__demo/down" and self.command == "POST":
            seconds = min(120.0, float(query.get("seconds", ["20"])[0] or 20))
            self.send_body(204, "text/plain", b"")

            def outage():
                time.sleep(0.5)
                state.listeners.stop()
                time.sleep(seconds)
                state.listeners.start(state.bind)

            threading.Thread(target=outage, daemon=True).start()
            return True
        page = {"/dashboard": "demo_dashboard.html"}.get(path)
        if page is None and (path == "/meet" or path.startswith("/meet/")):
            page = "demo_meet.html"
        if page is None:
            return False
        with open(os.path.join(HERE, page), "rb") as f:
            self.send_body(200, "text/html; charset=utf-8", f.read(), {"Cache-Control": "no-store"})
        return True

    def client_gone(self):
        """Whether the client closed this connection: after a request without a body it sends
        nothing more, so a readable socket means it hung up."""
        try:
            readable, _, _ = select.select([self.connection], [], [], 0)
        except (OSError, ValueError):
            return True
        return bool(readable)

    def send_json(self, obj):
        self.send_body(200, "application/json", json.dumps(obj).encode(), {"Cache-Control": "no-store"})

    def send_body(self, status, ctype, data, extra=None):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def send_download(self, query, ctype, filename, head):
        """An attachment; ?size=N pads it to N bytes, ?rate=B sends B bytes per second,
        ?hold=NAME sends the first half and the rest only once the control socket releases
        NAME (at most 120 s later; then the connection is dropped, so the download fails);
        with &drop=1 the release drops the connection instead of sending the rest.
        ?name=TEXT is the file name the answer suggests, sent as it is (bytes that are not
        Latin-1 as UTF-8, control characters included)."""
        size = max(len(head), int(query.get("size", ["0"])[0] or 0))
        rate = int(query.get("rate", ["0"])[0] or 0)
        hold = query.get("hold", [""])[0]
        drop = query.get("drop", [""])[0] == "1"
        name = query.get("name", [None])[0]
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(size))
        if name is None:
            self.send_header("Content-Disposition", f'attachment; filename="{filename}"')
        else:
            raw = b'Content-Disposition: attachment; filename="' + name.encode() + b'"\r\n'
            self._headers_buffer.append(raw)
        self.end_headers()
        if self.command == "HEAD":
            return
        data = head + b"\n" * (size - len(head))
        step = max(1, rate // 10) if rate > 0 else len(data)
        try:
            if hold:
                half = len(data) // 2
                self.wfile.write(data[:half])
                self.wfile.flush()
                if not self.server.state.wait_released(hold, 120) or drop:
                    self.close_connection = True
                    self.connection.shutdown(socket.SHUT_RDWR)
                    return
                data = data[half:]
            for i in range(0, len(data), step):
                self.wfile.write(data[i:i + step])
                self.wfile.flush()
                if rate > 0:
                    time.sleep(0.1)
        except (BrokenPipeError, ConnectionResetError):
            pass


class PortalServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, scheme, state, tls):
        self.scheme = scheme
        self.state = state
        super().__init__(address, Handler)
        if tls is not None:
            self.socket = tls.wrap_socket(self.socket, server_side=True,
                                          do_handshake_on_connect=False)

    def finish_request(self, request, client_address):
        if isinstance(request, ssl.SSLSocket):
            try:
                request.settimeout(10)
                request.do_handshake()
            except (ssl.SSLError, OSError):
                return  # a client that does not trust us, or went away
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass  # clients going away mid-answer are expected


class Listeners:
    """The portal's ports; pause() closes the listening sockets so clients get refused."""

    def __init__(self, specs, state, tls):
        self.specs = specs  # [(scheme, port[, own TLS context])]
        self.state = state
        self.tls = tls
        self.servers = []
        self.lock = threading.Lock()

    def start(self, bind):
        with self.lock:
            if self.servers:
                return
            for scheme, port, *own in self.specs:
                srv = PortalServer((bind, port), scheme, self.state,
                                   (own[0] if own else self.tls) if scheme == "https" else None)
                threading.Thread(target=srv.serve_forever, daemon=True).start()
                self.servers.append(srv)

    def stop(self):
        with self.lock:
            for srv in self.servers:
                srv.shutdown()
                srv.server_close()
            self.servers = []


# --------------------------------------------------------------------------------------------
# Control socket


class ControlHandler(socketserver.StreamRequestHandler):
    def handle(self):
        for line in self.rfile:
            try:
                req = json.loads(line)
                answer = self.server.portal_control(req)
            except Exception as e:  # a bad order is answered, never fatal
                answer = {"ok": False, "error": f"{type(e).__name__}: {e}"}
            self.wfile.write((json.dumps(answer) + "\n").encode())
            self.wfile.flush()


class ControlServer(socketserver.ThreadingUnixStreamServer):
    daemon_threads = True

    def __init__(self, path, state, listeners, bind):
        self.state = state
        self.listeners = listeners
        self.bind_address = bind
        super().__init__(path, ControlHandler)

    def portal_control(self, req):
        op = req.get("op")
        state = self.state
        if op == "ping":
            return {"ok": True}
        if op == "route":
            path = req["path"]
            with state.lock:
                if req.get("clear"):
                    state.routes.pop(path, None)
                else:
                    state.routes[path] = {"status": req.get("status"), "delay": req.get("delay"),
                                          "page": bool(req.get("page"))}
            return {"ok": True}
        if op == "release":
            state.release(req["name"])
            return {"ok": True}
        if op == "pause":
            self.listeners.stop()
            return {"ok": True}
        if op == "resume":
            self.listeners.start(self.bind_address)
            return {"ok": True}
        if op == "serve":
            with state.lock:
                if req.get("clear"):
                    state.served.pop(req["path"], None)
                else:
                    state.served[req["path"]] = {
                        "status": int(req.get("status", 200)),
                        "body": base64.b64decode(req.get("body_b64", "")),
                        "type": req.get("type", "application/octet-stream"),
                        "mode": req.get("mode"), "size": int(req.get("size", 0)),
                        "location": req.get("location")}
            return {"ok": True}
        if op == "queue":
            return {"ok": True, "id": state.enqueue(req["js"], req.get("match"))}
        return {"ok": False, "error": f"unknown op {op!r}"}


# --------------------------------------------------------------------------------------------


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--make-certs", metavar="DIR", help="write the test CA and server certificate")
    ap.add_argument("--cert", help="server certificate (PEM)")
    ap.add_argument("--key", help="server key (PEM)")
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--https-port", type=int, action="append", default=None,
                    help="https port (repeatable; default 443 and 8443)")
    ap.add_argument("--http-port", type=int, default=80, help="plain http port; 0 for none")
    ap.add_argument("--untrusted-port", type=int, default=9443,
                    help="https port with a self-signed certificate (untrusted.crt beside --cert); "
                         "0 for none")
    ap.add_argument("--log", default="requests.jsonl", help="JSON-lines request log")
    ap.add_argument("--control", help="Unix socket path for the tests' orders")
    ap.add_argument("--demo", action="store_true", help="serve the demo pages (run-demo.sh)")
    args = ap.parse_args(argv)

    if args.make_certs:
        for name, path in make_certs(args.make_certs).items():
            print(f"{name} {path}")
        return 0
    if not args.cert or not args.key:
        ap.error("--cert and --key are required (see --make-certs)")

    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.cert, args.key)
    state = State(args.log)
    specs = [("https", p) for p in (args.https_port or [443, 8443])]
    if args.http_port:
        specs.append(("http", args.http_port))
    # Port 9443 answers with the self-signed certificate beside the server's, when there is one.
    untrusted = os.path.join(os.path.dirname(os.path.abspath(args.cert)), "untrusted.crt")
    if args.untrusted_port and os.path.exists(untrusted):
        own = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        own.load_cert_chain(untrusted, untrusted[:-len(".crt")] + ".key")
        specs.append(("https", args.untrusted_port, own))
    listeners = Listeners(specs, state, tls)
    state.demo, state.listeners, state.bind = args.demo, listeners, args.bind
    try:
        listeners.start(args.bind)
    except OSError as e:
        print(f"portal: cannot listen: {e}", file=sys.stderr)
        return 1
    control = None
    if args.control:
        if os.path.exists(args.control):
            os.unlink(args.control)
        control = ControlServer(args.control, state, listeners, args.bind)
        threading.Thread(target=control.serve_forever, daemon=True).start()
    ports = ", ".join(f"{s[0]}:{s[1]}" for s in specs)
    print(f"portal: listening on {args.bind} ({ports})", flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    finally:
        listeners.stop()
        if control:
            control.server_close()
            try:
                os.unlink(args.control)
            except OSError:
                pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
