#!/usr/bin/env python3
"""velmora.exe, unchanged, under Wine with the scripted WebView2 double
(webview2_double/) as its WebView2Loader.dll in a scratch install: the start,
the page bridge, the navigation policy, the offline screen, permissions,
downloads, recovery after a failed process, the theme, memory while hidden
and the end of a session, as the real control would drive them.

usage: webview_double_test.py --wine WINE --exe velmora.exe
       --short-release-exe velmora-short-release.exe --double WebView2Loader.dll
       --prefix WINEPREFIX [unittest arguments, e.g. Start.test_registers]

velmora-short-release.exe is the same program built to let go of memory after
2 s hidden in the tray instead of the build's delay."""
import argparse
import glob
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

OPTS = None

PORTAL = "https://velmora.com"
MEETING = PORTAL + "/meet/room-1"
IDENTIFIER = "az.velmora.intranet"
TRAY_CLASS = "Velmora.TrayWindow"
TRAY_OPEN = 1  # tray_command_id of the menu's first entry ("open")
TRAY_QUIT = 9  # tray_command_id of the menu's last entry ("quit", index 8)
WM_COMMAND = 0x0111
WM_QUERYENDSESSION = 0x0011
WM_ENDSESSION = 0x0016
IDYES, IDNO = 6, 7
PERMISSION_MICROPHONE, PERMISSION_CAMERA = 1, 2
STATE_DEFAULT, STATE_ALLOW = 0, 1
DOWNLOAD_RUNNING, DOWNLOAD_INTERRUPTED, DOWNLOAD_COMPLETED = 0, 1, 2
FAILED_BROWSER, FAILED_RENDERER = 0, 1
SCHEME_AUTO, SCHEME_LIGHT, SCHEME_DARK = 0, 1, 2
MEMORY_NORMAL, MEMORY_LOW = 0, 1


def user_dir(kind):
    """<prefix>/drive_c/users/<user>/AppData/<kind>/<identifier>"""
    found = glob.glob(os.path.join(OPTS.prefix, "drive_c", "users", "*", "AppData", kind,
                                   IDENTIFIER))
    return [p for p in found if "/Public/" not in p]


def wine_env(**double):
    """The environment of a program under Wine in the test prefix, with the double's variables
    (VELMORA_WEBVIEW2_DOUBLE_<NAME> for each NAME=value)."""
    env = dict(os.environ)
    env.update({
        "WINEPREFIX": OPTS.prefix,
        "WINEDEBUG": "-all",
        # No Mono/Gecko installers; no host browser for pages handed to the system.
        "WINEDLLOVERRIDES": "mscoree,mshtml=;winebrowser.exe=d",
    })
    env.update({f"VELMORA_WEBVIEW2_DOUBLE_{name.upper()}": value for name, value in double.items()})
    return env


def fresh_profile():
    """No remembered geometry, preferences or logs."""
    for kind in ("Roaming", "Local"):
        for path in user_dir(kind):
            shutil.rmtree(path, ignore_errors=True)


class Client:
    """One run of velmora.exe with the double, and the double's channel."""

    def __init__(self, refuse=(), args=(), hold=False, exe=None, view_version=None,
                 installed=None, exit_delay_ms=0):
        # `installed`: the folder an installer put velmora.exe in (kept).
        self.installed = installed
        self.dir = installed or tempfile.mkdtemp(prefix="velmora-double-")
        if not installed:
            shutil.copy(exe or OPTS.exe, os.path.join(self.dir, "velmora.exe"))
        shutil.copy(OPTS.double, os.path.join(self.dir, "WebView2Loader.dll"))
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.records = []
        self.replies = {}
        self.cond = threading.Condition()
        self.seq = 0
        self.closed = False
        env = wine_env(port=str(self.listener.getsockname()[1]), refuse=",".join(refuse),
                       hold="1" if hold else "0", view_version=str(view_version or ""),
                       exit_delay_ms=str(exit_delay_ms))
        self.env = env
        self.out_path = os.path.join(tempfile.mkdtemp(prefix="velmora-double-out-"), "output.txt")
        self.out = open(self.out_path, "wb")
        self.process = subprocess.Popen(
            [OPTS.wine, os.path.join(self.dir, "velmora.exe"), *args], env=env,
            stdout=self.out, stderr=subprocess.STDOUT)
        self.listener.settimeout(1)
        deadline = time.time() + 180
        self.sock = None
        while self.sock is None:
            try:
                self.sock, _ = self.listener.accept()
            except socket.timeout:
                if self.process.poll() is not None or time.time() > deadline:
                    raise AssertionError("the client never asked for a WebView2 environment:\n"
                                         + self.output())
        self.sock.settimeout(None)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        buffer = b""
        while True:
            try:
                chunk = self.sock.recv(1 << 16)
            except OSError:
                chunk = b""
            if not chunk:
                with self.cond:
                    self.closed = True
                    self.cond.notify_all()
                return
            buffer += chunk
            while b"\n" in buffer:
                line, buffer = buffer.split(b"\n", 1)
                message = json.loads(line)
                with self.cond:
                    if "reply" in message:
                        self.replies[message["reply"]] = (message, len(self.records))
                    else:
                        self.records.append(message)
                    self.cond.notify_all()

    def request(self, op, timeout=60, **fields):
        """Runs `op` on the client's main thread; its reply and the calls the
        client made meanwhile."""
        with self.cond:
            self.seq += 1
            seq = self.seq
            start = len(self.records)
        self.sock.sendall((json.dumps({"seq": seq, "op": op, **fields}) + "\n").encode())
        with self.cond:
            if not self.cond.wait_for(lambda: seq in self.replies or self.closed, timeout):
                raise AssertionError(f"no reply to {op}:\n{self.output()}")
            if seq not in self.replies:
                raise AssertionError(f"the client went away during {op}:\n{self.output()}")
            reply, end = self.replies.pop(seq)
            calls = self.records[start:end]
        if "error" in reply:
            raise AssertionError(f"{op}: {reply['error']}")
        return reply, calls

    def wait_call(self, name, where=lambda r: True, timeout=60, after=0):
        """The first call `name` (from record `after` on) that satisfies `where`."""
        def find():
            for record in self.records[after:]:
                if record["call"] == name and where(record):
                    return record
            return None
        with self.cond:
            if not self.cond.wait_for(lambda: find() is not None or self.closed, timeout):
                raise AssertionError(f"no call {name}:\n{self.calls_text()}\n{self.output()}")
            found = find()
        if found is None:
            raise AssertionError(f"the client ended before {name}:\n{self.output()}")
        return found

    def calls(self, name):
        with self.cond:
            return [r for r in self.records if r["call"] == name]

    def calls_text(self):
        with self.cond:
            return "\n".join(json.dumps(r, ensure_ascii=False)[:300] for r in self.records)

    def started(self):
        """Waits for the first page: the client's start is complete."""
        return self.wait_call("Navigate")

    def output(self):
        self.out.flush()
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_output(self, text, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if text in self.output():
                return
            if self.process.poll() is not None:
                break
            time.sleep(0.2)
        raise AssertionError(f"no line with {text!r} in the output:\n{self.output()}")

    def wait_exit(self, timeout=60):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("the client did not end:\n" + self.output())

    def stop(self):
        if self.process.poll() is None:
            env = dict(os.environ, WINEPREFIX=OPTS.prefix)
            subprocess.run(["wineserver", "-k"], env=env, timeout=60)
            try:
                self.process.wait(60)
            except subprocess.TimeoutExpired:
                self.process.kill()
        for s in (self.sock, self.listener):
            if s:
                s.close()
        self.out.close()
        shutil.rmtree(os.path.dirname(self.out_path), ignore_errors=True)
        if not self.installed:
            shutil.rmtree(self.dir, ignore_errors=True)


class DoubleTest(unittest.TestCase):
    refuse = ()
    args = ()
    hold = False
    # The test build that lets go of memory after 2 s hidden, not the shipped program.
    short_release = False
    view_version = None
    exit_delay_ms = 0

    def setUp(self):
        fresh_profile()
        self.client = Client(self.refuse, self.args, self.hold,
                             OPTS.short_release_exe if self.short_release else None,
                             self.view_version, exit_delay_ms=self.exit_delay_ms)
        self.addCleanup(self.client.stop)

    def bridge_call(self, message_id, cmd, args, source=PORTAL + "/dashboard"):
        """The answer the client posts for one call, or None for silence."""
        envelope = {"__vl": 1, "id": message_id, "cmd": cmd, "args": json.dumps(args)}
        return self.post(json.dumps(envelope), source)

    def post(self, json_text, source=PORTAL + "/dashboard"):
        _, calls = self.client.request("fire_WebMessageReceived", source=source, json=json_text)
        answers = [json.loads(c["json"]) for c in calls if c["call"] == "PostWebMessageAsJson"]
        self.assertLessEqual(len(answers), 1, answers)
        return answers[0] if answers else None


class Start(DoubleTest):
    def test_configures_the_control_and_loads_the_dashboard(self):
        c = self.client
        first = c.started()
        self.assertEqual(first["uri"], PORTAL + "/dashboard")
        ua = c.wait_call("put_UserAgent")["value"]
        self.assertIn("VelmoraDesktop/", ua)
        self.assertTrue(ua.startswith("Mozilla/5.0 (Windows NT 10.0"), ua)
        self.assertEqual([r["value"] for r in c.calls("put_IsPasswordAutosaveEnabled")], [True])
        scripts = [r["script"] for r in c.calls("AddScriptToExecuteOnDocumentCreated")]
        self.assertTrue(scripts, "no document-created script")
        self.assertIn("if(window.top!==window)return;", scripts[0])
        self.assertIn("__vlBridge", scripts[0])
        for script in scripts[1:]:
            self.assertTrue(script.startswith("if(window.top===window){"), script[:80])
        handlers, _ = c.request("handlers")
        for event in ("WebMessageReceived", "NavigationStarting", "NavigationCompleted",
                      "PermissionRequested", "DownloadStarting", "ProcessFailed"):
            self.assertEqual(handlers[event], 1, event)
        self.assertTrue(c.calls("add_NewWindowRequested"))
        self.assertEqual(c.process.poll(), None)


class StartWithoutNavigationPolicy(DoubleTest):
    refuse = ("add_NavigationStarting",)

    def test_the_start_fails_with_the_fatal_line(self):
        self.assertEqual(self.client.wait_exit(), 1)
        out = self.client.output()
        self.assertIn("приложение не запустилось: add_NavigationStarting failed", out)
        self.assertFalse(self.client.calls("Navigate"), "a page was loaded without the policy")


class StartWithoutOfflineHook(DoubleTest):
    refuse = ("add_NavigationCompleted",)

    def test_warns_and_runs(self):
        self.client.started()
        self.client.wait_output("экран «нет связи» не подключён: add_NavigationCompleted failed")
        answer = self.bridge_call(1, "set_unread", {"count": 1})
        self.assertEqual(answer, {"__vl": 1, "id": 1, "ok": True})


class ForwardedLaunchDuringStart(DoubleTest):
    hold = True

    def test_waits_for_the_page(self):
        c = self.client
        c.wait_call("CreateCoreWebView2Controller")
        # A second launch while the first still waits for its control. Plain
        # wine: the project's wrapper would wait for the whole prefix to end.
        env = dict(c.env, VELMORA_WEBVIEW2_DOUBLE_PORT="")
        second = subprocess.run(
            ["wine", os.path.join(c.dir, "velmora.exe"), "--open=" + PORTAL + "/chat/7"],
            env=env, capture_output=True, timeout=120)
        self.assertEqual(second.returncode, 0, second.stdout + second.stderr)
        self.assertFalse(c.calls("Navigate"))
        reply, _ = c.request("release_controller")
        self.assertTrue(reply["held"])
        start = c.started()
        self.assertEqual(start["uri"], PORTAL + "/dashboard")
        index = c.records.index(start)
        target = c.wait_call("Navigate", lambda r: "/chat/7" in r["uri"], after=index + 1)
        self.assertEqual(target["uri"], PORTAL + "/chat/7")


class Bridge(DoubleTest):
    def test_each_host_command_is_answered(self):
        self.client.started()
        calls = [("set_unread", {"count": 3}), ("set_locale", {"locale": "en"}),
                 ("set_busy", {"busy": False}), ("set_theme", {"theme": "light"}),
                 ("notify", {"title": "t", "body": "b"})]
        for n, (cmd, args) in enumerate(calls, start=1):
            with self.subTest(cmd=cmd):
                self.assertEqual(self.bridge_call(n, cmd, args), {"__vl": 1, "id": n, "ok": True})

    def test_another_source_is_refused_by_the_acl(self):
        self.client.started()
        for n, source in enumerate(["https://example.com/", "https://velcargo.az/dashboard",
                                    "http://velmora.com/dashboard"], start=1):
            with self.subTest(source=source):
                self.assertEqual(self.bridge_call(n, "set_unread", {"count": 1}, source),
                                 {"__vl": 1, "id": n, "ok": False,
                                  "error": "Command set_unread not allowed by ACL"})

    def test_hostile_envelopes(self):
        self.client.started()
        unreadable = "the call could not be read"
        cases = [
            ('{"__vl":"1","id":1,"cmd":"set_unread","args":"{}"}', None),
            ('{"__vl":null,"id":1,"cmd":"set_unread","args":"{}"}', None),
            ('{"__vl":[1],"id":1,"cmd":"set_unread","args":"{}"}', None),
            ('{"__vl":1e999,"id":1,"cmd":"set_unread","args":"{}"}', None),
            ('{"__vl":18446744073709551616,"id":1,"cmd":"set_unread","args":"{}"}', None),
            ('{"__vl":1,"cmd":"set_unread","args":"{}"}', None),
            ('{"__vl":1,"id":"2","cmd":"set_unread","args":"{}"}', None),
            ('{"__vl":1,"id":2.5,"cmd":"set_unread","args":"{}"}', None),
            ('{"__vl":1,"id":3,"args":"{}"}', {"__vl": 1, "id": 3, "ok": False,
                                               "error": unreadable}),
            ('{"__vl":1,"id":4,"cmd":7,"args":"{}"}', {"__vl": 1, "id": 4, "ok": False,
                                                       "error": unreadable}),
            ('{"__vl":1,"id":5,"cmd":"set_unread"}', {"__vl": 1, "id": 5, "ok": False,
                                                      "error": unreadable}),
            ('{"__vl":1,"id":6,"cmd":"set_unread","args":{"count":1}}',
             {"__vl": 1, "id": 6, "ok": False, "error": unreadable}),
            ('{"__vl":1,"id":7,"cmd":"set_unread","args":"not json"}', "error"),
            ('"text"', None),
            ('not json', None),
            ('[' * 100000, None),
            ('{"__vl":1,"id":8,"cmd":"set_unread","args":"' + "a" * (1 << 20) + '"}', "error"),
        ]
        for text, expected in cases:
            with self.subTest(message=text[:60]):
                answer = self.post(text)
                if expected == "error":
                    self.assertIsNotNone(answer)
                    self.assertFalse(answer["ok"])
                else:
                    self.assertEqual(answer, expected)
        # Still running and answering, and nothing was thrown on the way.
        self.assertEqual(self.bridge_call(99, "set_unread", {"count": 2}),
                         {"__vl": 1, "id": 99, "ok": True})
        self.assertNotIn("обработчик события прерван исключением", self.client.output())


class Navigation(DoubleTest):
    def starting(self, uri):
        reply, _ = self.client.request("fire_NavigationStarting", uri=uri)
        return reply["cancel"]

    def test_decisions(self):
        self.client.started()
        cases = [
            (PORTAL + "/chat/5", False),
            ("https://www.velcargo.az/", False),
            ("https://login.microsoftonline.com/common/oauth2", False),
            ("about:blank", False),
            ("https://example.com/", True),
            ("http://velmora.com/dashboard", True),
            ("mailto:someone@velmora.com", True),
            ("data:text/html,<p>page's own</p>", True),
            ("javascript:alert(1)", True),
        ]
        for uri, cancelled in cases:
            with self.subTest(uri=uri):
                self.assertEqual(self.starting(uri), cancelled)

    def test_new_window_requests_are_handled_and_routed(self):
        self.client.started()
        reply, calls = self.client.request("fire_NewWindowRequested", uri=PORTAL + "/tasks/1")
        self.assertTrue(reply["handled"])
        navigations = [c for c in calls if c["call"] in ("Navigate", "ExecuteScript")]
        self.assertTrue(navigations, "a portal page in a new window went nowhere")
        reply, calls = self.client.request("fire_NewWindowRequested", uri="https://example.com/x")
        self.assertTrue(reply["handled"])
        self.assertFalse([c for c in calls if c["call"] == "Navigate"])


class Offline(DoubleTest):
    def test_connection_failures_show_the_screen_and_its_data_navigation_passes(self):
        c = self.client
        c.started()
        for status, shown in [(6, True), (7, True), (10, True), (11, True), (12, True),
                              (13, True), (8, False), (9, False), (14, False)]:
            with self.subTest(status=status):
                _, calls = c.request("fire_NavigationCompleted", uri=PORTAL + "/chat",
                                     success=False, status=status, http=0)
                screens = [x for x in calls if x["call"] == "NavigateToString"]
                self.assertEqual(len(screens), 1 if shown else 0)
                if shown:
                    html = screens[0]["html"]
                    self.assertIn("/brand/icon-32.png?", html)
                    self.assertIn('var target="https://velmora.com/chat";', html)
                    # The screen's own navigation is let through, once.
                    reply, _ = c.request("fire_NavigationStarting",
                                         uri="data:text/html;charset=utf-8,offline")
                    self.assertFalse(reply["cancel"])
                    reply, _ = c.request("fire_NavigationStarting",
                                         uri="data:text/html;charset=utf-8,again")
                    self.assertTrue(reply["cancel"])
        c.wait_output("нет связи с порталом (COREWEBVIEW2_WEB_ERROR_STATUS(13), HTTP 0)")

    def test_gateway_answers_and_api_paths(self):
        c = self.client
        c.started()
        for uri, http, shown in [(PORTAL + "/dashboard", 503, True), (PORTAL + "/", 502, True),
                                 (PORTAL + "/api/x", 503, False),
                                 ("https://login.live.com/", 503, False),
                                 ("https://velmora.com:8443/", 504, False)]:
            with self.subTest(uri=uri):
                _, calls = c.request("fire_NavigationCompleted", uri=uri, success=True, status=0,
                                     http=http)
                self.assertEqual(len([x for x in calls if x["call"] == "NavigateToString"]),
                                 1 if shown else 0)


class Permissions(DoubleTest):
    def ask(self, kind, uri, top, args3=True):
        self.client.request("set_source", uri=top)
        reply, _ = self.client.request("fire_PermissionRequested", kind=kind, uri=uri,
                                       args3=args3)
        return reply["state"], reply["saves_in_profile"]

    def test_meeting_pages_granted_without_saving_others_asked(self):
        self.client.started()
        cases = [
            (PERMISSION_MICROPHONE, MEETING, MEETING, True, (STATE_ALLOW, False)),
            (PERMISSION_CAMERA, MEETING, MEETING, True, (STATE_ALLOW, False)),
            (PERMISSION_MICROPHONE, MEETING, MEETING, False, (STATE_ALLOW, True)),
            (PERMISSION_MICROPHONE, PORTAL + "/chat", PORTAL + "/chat", True,
             (STATE_DEFAULT, True)),
            (PERMISSION_MICROPHONE, PORTAL + "/meeting", PORTAL + "/meeting", True,
             (STATE_DEFAULT, True)),
            # A frame's request is judged by the frame's own address.
            (PERMISSION_CAMERA, "https://meet.example.com/x", MEETING, True,
             (STATE_DEFAULT, True)),
            (PERMISSION_CAMERA, PORTAL + "/meet/frame", PORTAL + "/chat", True,
             (STATE_DEFAULT, True)),
            (3, MEETING, MEETING, True, (STATE_DEFAULT, True)),  # geolocation
        ]
        for kind, uri, top, args3, expected in cases:
            with self.subTest(kind=kind, uri=uri, top=top, args3=args3):
                self.assertEqual(self.ask(kind, uri, top, args3), expected)

    def test_saved_decisions_are_reset_at_start(self):
        self.client.started()
        resets = [(r["kind"], r["origin"], r["state"])
                  for r in self.client.calls("SetPermissionState")]
        expected = []
        for origin in ("https://velmora.com", "https://www.velmora.com", "https://velcargo.az",
                       "https://www.velcargo.az"):
            expected += [(PERMISSION_CAMERA, origin, STATE_DEFAULT),
                         (PERMISSION_MICROPHONE, origin, STATE_DEFAULT)]
        self.assertEqual(resets, expected)


class PermissionsWithoutProfile(DoubleTest):
    refuse = ("get_Profile",)

    def test_one_warning_and_no_reset(self):
        c = self.client
        c.started()
        c.wait_output("сохранённые разрешения камеры не сброшены: ICoreWebView2_13::get_Profile")
        self.assertFalse(c.calls("SetPermissionState"))
        self.assertEqual(c.output().count("разрешени"), 1, c.output())


class Downloads(DoubleTest):
    def quit_asks(self):
        """Quit from the tray: True when it asks (the question is then
        answered No), False when the client ends."""
        c = self.client
        deadline = time.time() + 30
        asked_at = 0
        while time.time() < deadline:
            # Quit is chosen again while neither has happened: the answer to an
            # earlier question may still be on its way to the main thread, and
            # until it arrives a Quit is ignored.
            if time.time() - asked_at > 3:
                asked_at = time.time()
                try:
                    c.request("send_message", window=TRAY_CLASS, message=WM_COMMAND,
                              wparam=TRAY_QUIT, post=True)
                except (AssertionError, OSError):
                    if c.wait_exit() is not None:
                        return False
                    raise
            try:
                reply, _ = c.request("dialogs", timeout=10)
            except (AssertionError, OSError):
                if c.wait_exit() is not None:
                    return False
                raise
            if reply["dialogs"]:
                self.assertIn("Velmora", [d["title"] for d in reply["dialogs"]])
                c.request("answer_dialogs", button=IDNO)
                # The question is gone before the next one can be asked.
                while c.request("dialogs")[0]["dialogs"]:
                    self.assertLess(time.time(), deadline, "the question did not close")
                    time.sleep(0.2)
                return True
            time.sleep(0.2)
        raise AssertionError("Quit neither asked nor ended the client")

    def test_a_running_download_makes_quit_ask_until_it_ends(self):
        c = self.client
        c.started()
        reply, _ = c.request("fire_DownloadStarting", id="a", state=DOWNLOAD_RUNNING)
        self.assertEqual(reply["state_handlers"], 1)
        reply, _ = c.request("fire_DownloadStarting", id="b", state=DOWNLOAD_RUNNING)
        self.assertTrue(self.quit_asks())
        c.request("download_state", id="a", state=DOWNLOAD_COMPLETED)
        self.assertTrue(self.quit_asks())  # b still runs
        c.request("download_state", id="b", state=DOWNLOAD_INTERRUPTED, can_resume=False)
        self.assertFalse(self.quit_asks())
        self.assertEqual(c.wait_exit(), 0)

    def test_an_interrupted_download_counts_again_when_resumed(self):
        c = self.client
        c.started()
        c.request("fire_DownloadStarting", id="a", state=DOWNLOAD_RUNNING)
        c.request("download_state", id="a", state=DOWNLOAD_INTERRUPTED, can_resume=True)
        c.request("download_state", id="a", state=DOWNLOAD_RUNNING)
        self.assertTrue(self.quit_asks())
        c.request("download_state", id="a", state=DOWNLOAD_COMPLETED)
        self.assertFalse(self.quit_asks())


class ProcessFailure(DoubleTest):
    def test_renderer_failure_reloads_once_in_thirty_seconds(self):
        c = self.client
        c.started()
        c.request("fire_ContentLoading", uri=PORTAL + "/chat")
        _, calls = c.request("fire_ProcessFailed", kind=FAILED_RENDERER)
        self.assertEqual([x["call"] for x in calls if x["call"] in ("Reload", "Navigate")],
                         ["Reload"])
        _, calls = c.request("fire_ProcessFailed", kind=FAILED_RENDERER)
        self.assertFalse([x for x in calls if x["call"] in ("Reload", "Navigate")])
        out = c.output()
        self.assertEqual(out.count("процесс страницы завершился (сбой): страница загружается снова"),
                         1, out)
        c.wait_output("процесс страницы завершился (сбой): страница не загружается снова")

    def test_browser_failure_recreates_the_control(self):
        c = self.client
        c.started()
        c.request("fire_ContentLoading", uri=PORTAL + "/chat")
        c.request("fire_ProcessFailed", kind=FAILED_BROWSER)
        navigate = c.wait_call("Navigate", lambda r: r["uri"] == PORTAL + "/chat")
        self.assertEqual(len(c.calls("CreateCoreWebView2Controller")), 2)
        self.assertEqual(len(c.calls("Close")), 1)
        self.assertTrue(navigate)
        # The new control has the bridge, the policy and the features again.
        handlers, _ = c.request("handlers")
        for event in ("WebMessageReceived", "NavigationStarting", "NavigationCompleted",
                      "PermissionRequested", "DownloadStarting", "ProcessFailed"):
            self.assertEqual(handlers[event], 1, event)
        self.assertEqual(len(c.calls("put_UserAgent")), 2)
        self.assertEqual(self.bridge_call(1, "set_unread", {"count": 1}),
                         {"__vl": 1, "id": 1, "ok": True})


    def test_browser_that_fails_again_is_never_given_up(self):
        """A second browser failure within the quiet time, and a making that then fails twice
        (the runtime still busy): the control is made anew once the quiet time is over, tried
        again after each failure, and the page is back."""
        c = self.client
        c.started()
        c.request("fire_ContentLoading", uri=PORTAL + "/chat")
        c.request("fire_ProcessFailed", kind=FAILED_BROWSER)
        c.wait_call("Navigate", lambda r: r["uri"] == PORTAL + "/chat")
        c.wait_call("controller created", after=c.records.index(c.calls("Navigate")[-1]))
        c.request("fire_ContentLoading", uri=PORTAL + "/chat")
        with c.cond:
            start = len(c.records)
        c.request("refuse", method="CreateCoreWebView2Controller", times=2)
        c.request("fire_ProcessFailed", kind=FAILED_BROWSER)
        c.wait_output("процесс страницы завершился (сбой процесса браузера): страница "
                      "загружается снова через ")
        # 30 s of quiet, then 2 s and 4 s between the failed makings.
        c.wait_call("Navigate", lambda r: r["uri"] == PORTAL + "/chat", timeout=90, after=start)
        makings = [r for r in c.records[start:] if r["call"] == "CreateCoreWebView2Controller"]
        self.assertEqual([bool(r.get("refused")) for r in makings], [True, True, False])
        out = c.output()
        self.assertEqual(out.count("элемент страницы не создан заново: "), 2, out)
        self.assertIn("попытка снова через 2 с", out)
        self.assertIn("попытка снова через 4 с", out)
        self.assertEqual(self.bridge_call(1, "set_unread", {"count": 1}),
                         {"__vl": 1, "id": 1, "ok": True})


class Theme(DoubleTest):
    def test_set_theme_reaches_the_page(self):
        c = self.client
        c.started()
        for theme, scheme in [("dark", SCHEME_DARK), ("light", SCHEME_LIGHT)]:
            with self.subTest(theme=theme):
                envelope = {"__vl": 1, "id": 1, "cmd": "set_theme",
                            "args": json.dumps({"theme": theme})}
                _, calls = c.request("fire_WebMessageReceived", source=PORTAL + "/dashboard",
                                     json=json.dumps(envelope))
                self.assertEqual([x["value"] for x in calls
                                  if x["call"] == "put_PreferredColorScheme"], [scheme])


class MemoryWhileHidden(DoubleTest):
    """Started hidden in the tray, as at login."""
    args = ("--hidden",)
    short_release = True

    def levels(self, after=0):
        return [r["value"] for r in self.client.records[after:]
                if r["call"] == "put_MemoryUsageTargetLevel"]

    def show_from_the_tray(self):
        """The tray's Open; the window is shown when the reply comes."""
        c = self.client
        with c.cond:
            start = len(c.records)
        c.request("send_message", window=TRAY_CLASS, message=WM_COMMAND, wparam=TRAY_OPEN)
        self.assertTrue(c.request("window")[0]["visible"])
        return start

    def test_low_once_hidden_for_the_delay_normal_when_shown(self):
        c = self.client
        c.started()
        self.assertFalse(c.request("window")[0]["visible"])
        c.wait_call("put_MemoryUsageTargetLevel")
        self.assertEqual(self.levels(), [MEMORY_LOW])
        shown = self.show_from_the_tray()
        self.assertEqual(self.levels(shown), [MEMORY_NORMAL])
        # Shown once more: nothing was lowered, nothing is asked.
        again = self.show_from_the_tray()
        self.assertEqual(self.levels(again), [])
        self.assertNotIn("память страницы", c.output())

    def test_a_control_made_anew_while_hidden_is_lowered_too(self):
        c = self.client
        c.started()
        c.wait_call("put_MemoryUsageTargetLevel")
        c.request("fire_ContentLoading", uri=PORTAL + "/chat")
        with c.cond:
            start = len(c.records)
        c.request("fire_ProcessFailed", kind=FAILED_BROWSER)
        c.wait_call("Navigate", lambda r: r["uri"] == PORTAL + "/chat", after=start)
        self.assertEqual(self.levels(start), [MEMORY_LOW])
        shown = self.show_from_the_tray()
        self.assertEqual(self.levels(shown), [MEMORY_NORMAL])


class MemoryWhileHiddenOnAnOlderRuntime(DoubleTest):
    """A runtime whose webview has no ICoreWebView2_19."""
    args = ("--hidden",)
    short_release = True
    view_version = 18

    def test_logged_and_harmless(self):
        c = self.client
        c.started()
        c.wait_output("память страницы не уменьшена: ICoreWebView2_19 is not available")
        c.request("send_message", window=TRAY_CLASS, message=WM_COMMAND, wparam=TRAY_OPEN)
        self.assertTrue(c.request("window")[0]["visible"])
        # The client runs on: it answers the page, and nothing was asked of the control.
        self.assertEqual(self.bridge_call(1, "set_unread", {"count": 1}),
                         {"__vl": 1, "id": 1, "ok": True})
        self.assertFalse(c.calls("put_MemoryUsageTargetLevel"))
        out = c.output()
        self.assertEqual(out.count("память страницы"), 1, out)
        self.assertIsNone(c.process.poll())


class SessionEnd(DoubleTest):
    def test_the_geometry_is_kept(self):
        c = self.client
        show_and_move(c, 120, 90, 900, 700)
        reply, _ = c.request("send_message", message=WM_QUERYENDSESSION)
        self.assertEqual(reply["result"], 1)
        c.request("send_message", message=WM_ENDSESSION, wparam=1)
        # None when no window-state file was written.
        self.assertEqual(saved_geometry(), (120, 90, 900, 700))


class SessionEndOfAHiddenStart(DoubleTest):
    """Started in the tray (at login) and never shown before the session ends: the remembered
    state, maximised included, is left as it was."""
    args = ("--hidden",)

    def setUp(self):
        fresh_profile()
        roaming = [p for p in glob.glob(os.path.join(OPTS.prefix, "drive_c", "users", "*",
                                                     "AppData", "Roaming"))
                   if "/Public/" not in p]
        folder = os.path.join(roaming[0], IDENTIFIER)
        os.makedirs(folder)
        self.remembered = {"width": 1000, "height": 700, "x": 100, "y": 80, "prev_x": 100,
                           "prev_y": 80, "maximized": True, "visible": True,
                           "decorated": True, "fullscreen": False}
        with open(os.path.join(folder, ".window-state.json"), "w", encoding="utf-8") as f:
            json.dump({"main": self.remembered}, f)
        self.client = Client(self.refuse, self.args, self.hold)
        self.addCleanup(self.client.stop)

    def test_maximised_is_kept(self):
        c = self.client
        c.started()
        self.assertFalse(c.request("window")[0]["visible"])
        reply, _ = c.request("send_message", message=WM_QUERYENDSESSION)
        self.assertEqual(reply["result"], 1)
        c.request("send_message", message=WM_ENDSESSION, wparam=1)
        for d in user_dir("Roaming"):
            with open(os.path.join(d, ".window-state.json"), encoding="utf-8") as f:
                saved = json.load(f)["main"]
        self.assertTrue(saved["maximized"], saved)
        self.assertEqual((saved["x"], saved["y"], saved["width"], saved["height"]),
                         (100, 80, 1000, 700))


QUIT_LINE = "выход по запросу другого запуска (--quit)"


def saved_geometry():
    """The main window's geometry in the window-state file, or None."""
    for d in user_dir("Roaming"):
        path = os.path.join(d, ".window-state.json")
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                saved = json.load(f)["main"]
            return (saved["x"], saved["y"], saved["width"], saved["height"])
    return None


def log_text():
    found = glob.glob(os.path.join(OPTS.prefix, "drive_c", "users", "*", "AppData", "Local",
                                   IDENTIFIER, "logs", "*.log"))
    text = ""
    for path in found:
        with open(path, encoding="utf-8", errors="replace") as f:
            text += f.read()
    return text


def show_and_move(c, x, y, width, height):
    """Waits for the started client's window to show, then moves it."""
    c.started()
    deadline = time.time() + 30
    while not c.request("window")[0]["visible"]:
        if time.time() > deadline:
            raise AssertionError("the window was not shown")
        time.sleep(0.2)
    c.request("move_window", x=x, y=y, width=width, height=height)


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def plain_wine(env, *args, timeout=120):
    """A second program under plain wine (the project's wrapper would wait
    for the whole prefix to end)."""
    return subprocess.run(["wine", *args], env=env, capture_output=True, timeout=timeout)


class QuitLaunch(DoubleTest):
    """"--quit" from a second launch (the uninstallers): the running client
    ends through its normal quit, without the busy question, and the second
    launch waits for it."""

    # The client takes this long to be gone after its quit.
    exit_delay_ms = 6000

    def test_a_busy_client_quits_without_asking_and_the_launch_waits(self):
        c = self.client
        show_and_move(c, 140, 70, 880, 660)
        # A running download: Quit from the tray would ask.
        c.request("fire_DownloadStarting", id="a", state=DOWNLOAD_RUNNING)
        env = dict(c.env, VELMORA_WEBVIEW2_DOUBLE_PORT="", VELMORA_WEBVIEW2_DOUBLE_EXIT_DELAY_MS="0")
        began = time.time()
        second = plain_wine(env, os.path.join(c.dir, "velmora.exe"), "--quit")
        took = time.time() - began
        self.assertEqual(second.returncode, 0, second.stdout + second.stderr)
        # The second launch returned only once the client had ended, which
        # takes it 6 s after its quit (the double's exit delay), not as soon
        # as its message was taken (about half a second).
        self.assertGreaterEqual(took, self.exit_delay_ms / 1000, "the launch did not wait")
        self.assertEqual(c.wait_exit(timeout=60), 0)
        self.assertEqual(saved_geometry(), (140, 70, 880, 660))
        self.assertIn(QUIT_LINE, log_text())
        self.assertIn(QUIT_LINE, c.output())


class QuitWithoutClient(unittest.TestCase):
    def test_starts_nothing_and_ends_with_zero(self):
        fresh_profile()
        folder = tempfile.mkdtemp(prefix="velmora-double-")
        self.addCleanup(shutil.rmtree, folder, True)
        shutil.copy(OPTS.exe, os.path.join(folder, "velmora.exe"))
        shutil.copy(OPTS.double, os.path.join(folder, "WebView2Loader.dll"))
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        env = wine_env(port=str(listener.getsockname()[1]))
        run = plain_wine(env, os.path.join(folder, "velmora.exe"), "--quit")
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        # It has ended: a client it started would have asked the double for
        # its control by then, and made its log.
        listener.setblocking(False)
        with self.assertRaises(BlockingIOError):
            listener.accept()
        self.assertEqual(log_text(), "")
        self.assertFalse(user_dir("Local"))


def wait_gone(paths, timeout=90):
    deadline = time.time() + timeout
    while any(os.path.exists(p) for p in paths):
        if time.time() > deadline:
            raise AssertionError("left behind: " + ", ".join(p for p in paths if os.path.exists(p)))
        time.sleep(0.5)


class Uninstall(unittest.TestCase):
    """The packages as shipped (the real, stripped velmora.exe): the
    uninstaller ends a running client through its quit, then removes the
    files."""

    def run_client_and_uninstall(self, install, uninstall, program):
        fresh_profile()
        env = wine_env(port="")
        done = plain_wine(env, *install)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        exe = program()
        self.assertTrue(os.path.exists(exe), exe)
        c = Client(installed=os.path.dirname(exe))
        self.addCleanup(c.stop)
        show_and_move(c, 60, 50, 800, 600)
        c.request("fire_DownloadStarting", id="a", state=DOWNLOAD_RUNNING)
        remover = subprocess.Popen(["wine", *uninstall], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.assertEqual(c.wait_exit(timeout=90), 0)
        self.assertEqual(remover.wait(120), 0)
        self.assertIn(QUIT_LINE, log_text())
        self.assertEqual(saved_geometry(), (60, 50, 800, 600))
        # Every file and the folder (the package's WebView2Loader.dll, which
        # the double stood in for, among them).
        wait_gone([exe, os.path.dirname(exe)])

    def test_nsis(self):
        self.assertTrue(OPTS.setup, "no NSIS package given (--setup)")
        folder = os.path.join(OPTS.prefix, "drive_c", "velmora-uninstall-test")
        shutil.rmtree(folder, ignore_errors=True)
        exe = os.path.join(folder, "velmora.exe")
        self.run_client_and_uninstall([OPTS.setup, "/S", "/D=C:\\velmora-uninstall-test"],
                                      [os.path.join(folder, "uninstall.exe"), "/S"],
                                      lambda: exe)


    def test_msi(self):
        self.assertTrue(OPTS.msi, "no MSI package given (--msi)")

        def program():
            found = glob.glob(os.path.join(OPTS.prefix, "drive_c", "users", "*", "AppData",
                                           "Local", "Programs", "Velmora", "velmora.exe"))
            self.assertEqual(len(found), 1, found)
            return found[0]

        package = windows_path(OPTS.msi)
        self.run_client_and_uninstall(["msiexec", "/i", package, "/qn"],
                                      ["msiexec", "/x", package, "/qn"], program)


def main():
    global OPTS
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--short-release-exe", required=True)
    parser.add_argument("--double", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--setup", help="the NSIS package of the same velmora.exe")
    parser.add_argument("--msi", help="the MSI package of the same velmora.exe")
    OPTS, rest = parser.parse_known_args()
    OPTS.prefix = os.path.abspath(OPTS.prefix)
    if not (OPTS.setup or OPTS.msi):
        # The uninstall cases run in the entry that is given the packages.
        del globals()["Uninstall"]
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
