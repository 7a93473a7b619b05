"""One client per user: later launches hand their arguments to the running client and end, and
the launcher actions of the per-user desktop entry (the jump-list tasks) start such launches.

The running client keeps an exclusive lock on <identifier>-sim and listens on the socket
<identifier>-siw, both in the profile's XDG_RUNTIME_DIR. A second launch is started like the
first (same profile and environment); it must exit with status 0 once the running client has
acted on its arguments, without a window, tray item or log line of its own."""

import json
import os
import shlex
import signal
import socket
import struct
import subprocess
import sys
import unittest

import harness

DASHBOARD = "https://velmora.com/dashboard"
TASK = "https://velmora.com/tasks/42?x=1#c3"
LINK_COPIED = "Ссылка на страницу скопирована"
CLOSE_WINDOW = os.path.join(harness.HERE, "close_window.py")
# Run as another user: sends a whole launch and prints how the connection ended.
FOREIGN_PEER = """import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
s.settimeout(10)
try:
    s.sendall(bytes.fromhex(sys.argv[2]))
    print("acknowledged" if s.recv(1) else "closed")
except (BrokenPipeError, ConnectionResetError):
    print("closed")
except socket.timeout:
    print("no answer")
"""
ENTRY_GROUP = "Desktop Entry"
ACTIONS_RU = ["Новая задача", "Чат", "Календарь", "Поиск", "Скопировать ссылку на страницу"]
ACTIONS_EN = ["New task", "Chat", "Calendar", "Search", "Copy page link"]
ACTION_ARGS = ["--open=/tasks/new", "--open=/chat", "--open=/calendar", "--open=/search",
               "--copy-link"]


def header(tag, token_size, payload_size):
    """The header of a hand-over message."""
    return struct.pack("<III", tag, token_size, payload_size)


def read_desktop_entry(path):
    """{group: {key: value}} of a desktop entry (values unescaped as far as these tests need)."""
    groups, group = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            if not line or line.startswith("#"):
                continue
            if line.startswith("[") and line.endswith("]"):
                group = groups.setdefault(line[1:-1], {})
            elif "=" in line and group is not None:
                key, value = line.split("=", 1)
                group[key.strip()] = value.strip()
    return groups


def exec_argv(value):
    """The argument vector of an Exec value without field codes (a literal %% is %)."""
    return shlex.split(value.replace("%%", "%"))


class SingleInstance(harness.E2ETestCase):
    def setUp(self):
        super().setUp()
        self.tray = harness.TrayHost(self.env)
        self.notes = harness.NotificationServer(self.env)

    # Helpers
    def launch_first(self, *args, href=DASHBOARD):
        since = self.portal.mark()
        client = self.start_client(*args)
        try:
            self.wait_for_load(timeout=90, since=since, href=href, client=client)
            self.tray.wait_for_item(abort=self._abort_if_exited(client))
        except AssertionError as e:
            raise AssertionError(f"{e}\n{self.failure_context()}") from None
        return client

    def second_launch(self, *args, timeout=60, env=None):
        """Starts another client with the same profile; waits until it ends; returns it."""
        client = self.start_client(*args, extra_env=env)
        code = client.wait_exit(timeout)
        self.assertIsNotNone(code, f"the second launch {list(args)} kept running\n"
                             + self.failure_context())
        self.assertEqual(code, 0, f"the second launch {list(args)} ended with {code}:\n"
                         + client.output())
        return client

    def assert_only_the_client_holds_the_lock(self, first):
        """The launcher execs the client in its own process with the lock and the channel; they
        pass on to nothing the client starts (the web engine's processes), and neither does what
        named them in the launcher's environment."""
        runtime = self.profile.runtime
        held = {os.path.join(runtime, harness.IDENTIFIER + "-sim")}
        holders, others = set(), {}
        for pid in self.env.ns.pids():
            try:
                links = {os.readlink(f"/proc/{pid}/fd/{fd}")
                         for fd in os.listdir(f"/proc/{pid}/fd")}
                exe = os.readlink(f"/proc/{pid}/exe")
            except OSError:
                continue  # ended meanwhile
            if links & held:
                holders.add(pid)
            elif pid != first.pid:
                try:
                    with open(f"/proc/{pid}/environ", "rb") as f:
                        others[pid] = (exe, f.read())
                except OSError:
                    pass
        self.assertEqual(holders, {first.pid})
        self.assertTrue(os.readlink(f"/proc/{first.pid}/exe").endswith("/velmora-client"))
        engine = {pid: env for pid, (exe, env) in others.items() if "WebKit" in exe}
        self.assertTrue(engine, others.keys())
        for pid, env in engine.items():
            self.assertNotIn(b"VELMORA_INSTANCE_FDS=", env, pid)
            self.assertNotIn(b"VELMORA_LAUNCHER=", env, pid)

    def assert_own_nothing(self, first, second):
        """The second launch left no window and no tray item, and wrote no output of its own."""
        pids = {self.window_pid(w) for w in self.window_ids()}
        self.assertLessEqual(pids, {first.pid}, self.describe_windows())
        self.assertEqual(len(self.tray.items()), 1, self.tray.items())
        self.assertEqual(second.output(), "", "the second launch wrote output")


    def desktop_calls(self, since):
        return [(r["fn"], r["args"]) for r in self.reports(since) if r.get("type") == "desktop"]

    def wait_for_notice(self, title, count_before, client):
        alive = self._abort_if_exited(client)

        def found():
            alive()
            return [n for n in self.notes.notifications()[count_before:]
                    if n.get("summary") == title]

        return harness.wait_until(found, 20, interval=0.2, what=f"the notice {title!r}")[0]

    # ----------------------------------------------------------------------------------------

    def test_second_launches_are_handed_to_the_running_client(self):
        first = self.launch_first("--hidden", f"--open={TASK}", href=TASK)
        self.assert_only_the_client_holds_the_lock(first)
        runtime = self.profile.runtime
        self.assertTrue(os.path.exists(os.path.join(runtime, harness.IDENTIFIER + "-sim")))
        self.assertTrue(os.path.exists(os.path.join(runtime, harness.IDENTIFIER + "-siw")))
        log_lines = len(self.profile.log_lines())

        # Copy the link while hidden: the clipboard holds the page address, a notice says so,
        # and the window stays hidden; an --open= beside it is ignored.
        for args in (["--copy-link"], ["--copy-link", "--open=/chat"]):
            with self.subTest(args=args):
                count = len(self.notes.notifications())
                since = self.portal.mark()
                second = self.second_launch(*args)
                notice = self.wait_for_notice(LINK_COPIED, count, first)
                self.assertEqual(notice["body"], TASK)
                # The clipboard's text came from the running client, answering after it had
                # sent the display all it asked for before; no window manager runs here, so a
                # window brought forward would be mapped already.
                self.assertEqual(self.clipboard_text(), TASK)
                self.assertFalse(self.window_visible(), "the window came forward")
                self.assertEqual(self.desktop_calls(since), [])
                self.assert_own_nothing(first, second)

        # A plain launch brings the hidden window forward, and so does --hidden. The desktop's
        # startup id of the launch goes along, for the running client to come forward with.
        for args in ([], ["--hidden"]):
            with self.subTest(args=args):
                token = f"velmora-e2e-{len(args)}_TIME{4242 + len(args)}"
                second = self.second_launch(*args, env={"DESKTOP_STARTUP_ID": token})
                self.wait_for_window(timeout=15)
                self.assertEqual(self.startup_id(), token)
                self.assert_own_nothing(first, second)
                self.assertEqual(len(self.profile.log_lines()), log_lines,
                                 "a second launch logged a line")
                self.env.x([harness.PEER_PYTHON, CLOSE_WINDOW, str(self.main_window()["id"])],
                           check=True)
                harness.wait_until(lambda: not self.window_visible(), 10,
                                   what="the window to hide")

        # An open target while hidden: the window comes forward and the page's router gets the
        # path; a refused target asks for the dashboard. A "|" inside an argument splits it.
        cases = [(["--open=/tasks/new"], ["/tasks/new", None]),
                 (["--open=https://example.com/x"], ["/dashboard", None]),
                 (["--open=/chat|--hidden"], ["/chat", None])]
        for args, call in cases:
            with self.subTest(args=args):
                since = self.portal.mark()
                second = self.second_launch(*args)
                opened = self.wait_for_report(lambda r: r.get("type") == "desktop", since=since,
                                              what="the page's __vlDesktop.open", client=first)
                self.assertEqual((opened["fn"], opened["args"]), ("open", call))
                self.wait_for_window(timeout=15)
                self.assert_own_nothing(first, second)
                self.env.x([harness.PEER_PYTHON, CLOSE_WINDOW, str(self.main_window()["id"])],
                           check=True)
                harness.wait_until(lambda: not self.window_visible(), 10,
                                   what="the window to hide")
        self.assertTrue(first.alive(), first.output())

    def test_quit_launch_ends_the_running_client_and_starts_none(self):
        """--quit (what an uninstaller runs): the running client quits through its normal exit,
        without the question a busy page asks; the launch ends once the client has; with no
        client running it starts none."""
        state_file = os.path.join(self.profile.app_config, ".window-state.json")
        first = self.launch_first()
        self.wait_for_window(timeout=30)
        # The geometry is written as the client ends.
        self.assertFalse(os.path.exists(state_file))
        result = self.run_in_page('window.__vlBridge.invoke("set_busy",{busy:true})')
        self.assertTrue(result["ok"], result)
        self.second_launch("--quit")
        # The launch ended after the client: its lock is free, the process has ended.
        self.assertEqual(first.wait_exit(5), 0, first.output())
        self.assertIn("выход по запросу другого запуска (--quit)", "\n".join(
            self.profile.log_lines()))
        self.assertTrue(os.path.exists(state_file), "the window state was not written")

        # No client now: the launch ends at once and starts nothing (no page requested, no
        # log line, no tray item).
        lines = len(self.profile.log_lines())
        since = self.portal.mark()
        self.second_launch("--quit", timeout=30)
        self.assertEqual(self.portal.requests()[since:], [])
        self.assertEqual(len(self.profile.log_lines()), lines)
        self.assertEqual(self.tray.items(), [])

    def test_launches_at_the_same_instant_leave_one_client(self):
        since = self.portal.mark()
        clients = [self.start_client("--hidden") for _ in range(10)]
        self.wait_for_load(timeout=120, since=since)
        harness.wait_until(lambda: sum(c.alive() for c in clients) <= 1, 90, interval=0.2,
                           what="every launch but one to end\n" + self.describe_windows())
        running = [c for c in clients if c.alive()]
        self.assertEqual(len(running), 1, [c.proc.returncode for c in clients])
        self.assertEqual([c.proc.returncode for c in clients if c is not running[0]], [0] * 9,
                         self.failure_context())
        item = self.tray.wait_for_item()
        # The nine others were --hidden launches too: the window came forward for them.
        self.wait_for_window(timeout=15)
        # The host has its answer to a call that the running client took after those
        # hand-overs: any item it registered before is listed by now.
        self.tray.menu(item)
        self.assertEqual(len(self.tray.items()), 1, self.tray.items())
        pids = {self.window_pid(w) for w in self.window_ids()}
        self.assertEqual(pids, {running[0].pid}, self.describe_windows())

    def test_a_killed_client_does_not_block_the_next_start(self):
        first = self.launch_first("--hidden")
        os.killpg(first.pid, signal.SIGKILL)
        first.wait_exit(10)
        lock = os.path.join(self.profile.runtime, harness.IDENTIFIER + "-sim")
        channel = os.path.join(self.profile.runtime, harness.IDENTIFIER + "-siw")
        self.assertTrue(os.path.exists(lock) and os.path.exists(channel), "nothing was left")

        # The next start runs as the client (its lock is free, its socket is replaced), and
        # launches after it are handed to it.
        earlier = set(self.tray.items())
        since = self.portal.mark()
        again = self.start_client("--hidden")
        self.wait_for_load(timeout=90, since=since, client=again)
        harness.wait_until(lambda: set(self.tray.items()) - earlier, 30, interval=0.3,
                           what="the new client's tray item")
        self.second_launch()
        self.wait_for_window(timeout=15)
        self.assertTrue(again.alive(), again.output())

    def test_bad_peers_are_dropped_without_stalling_the_client(self):
        first = self.launch_first("--hidden")
        channel = os.path.join(self.profile.runtime, harness.IDENTIFIER + "-siw")

        def peer(data=b"", close=False):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(channel)
            if data:
                s.sendall(data)
            if close:
                s.close()
            return s

        def closed_by_client(s, timeout):
            s.settimeout(timeout)
            try:
                return s.recv(16) == b""
            except ConnectionResetError:  # closed with our bytes unread
                return True
            except socket.timeout:
                return False

        payload = b"/|v|--hidden\0"
        launch = header(1542, 0, len(payload)) + payload
        silent = peer()
        other_tag = peer(header(1541, 0, 4) + b"/|v\0")
        too_big = peer(header(1542, 0, 64 * 1024 + 1))
        peer(launch[:15], close=True)  # gone half-way
        garbage = peer(os.urandom(4096))
        # None of them holds up a real launch, which is handled at once.
        second = self.second_launch("--copy-link", timeout=20)
        self.assertEqual(second.output(), "")
        for name, s in (("other tag", other_tag), ("over the limit", too_big),
                        ("garbage", garbage)):
            with self.subTest(peer=name):
                self.assertTrue(closed_by_client(s, 5), f"the {name} peer was not dropped")
        # A peer that sends nothing is dropped after a few seconds.
        self.assertTrue(closed_by_client(silent, 15), "the silent peer was not dropped")
        self.assertFalse(self.window_visible(), "a bad peer brought the window forward")

        # A peer of another user is dropped unheard, even when it can reach the socket.
        for d in (self.workdir, self.profile.root, self.profile.runtime):
            os.chmod(d, 0o711)
        os.chmod(channel, 0o666)
        res = subprocess.run([harness.PEER_PYTHON, "-c", FOREIGN_PEER, channel, launch.hex()],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             timeout=30, preexec_fn=lambda: (os.setgid(65534), os.setuid(65534)))
        self.assertEqual(res.stdout.strip(), "closed", res.stdout)
        self.assertFalse(self.window_visible(), "the other user's launch was acted on")
        self.assertTrue(first.alive(), first.output())

    def test_launcher_actions_follow_the_language(self):
        entry = os.path.join(self.profile.data, "applications", harness.IDENTIFIER + ".desktop")
        first = self.launch_first("--hidden")
        harness.wait_until(lambda: os.path.exists(entry), 15, what=f"{entry} to be written")

        def actions():
            groups = read_desktop_entry(entry)
            ids = [a for a in groups[ENTRY_GROUP]["Actions"].split(";") if a]
            return [(groups[f"Desktop Action {a}"]["Name"],
                     exec_argv(groups[f"Desktop Action {a}"]["Exec"])) for a in ids]

        def titles():
            try:
                return [name for name, _ in actions()]
            except (OSError, KeyError):
                return None

        def validate():
            res = subprocess.run(["desktop-file-validate", entry], stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True)
            self.assertEqual(res.returncode, 0, res.stdout)
            self.assertNotIn("error", res.stdout.lower(), res.stdout)

        self.assertEqual(titles(), ACTIONS_RU)
        binary = os.path.realpath(harness.client_binary())
        self.assertEqual([argv for _, argv in actions()],
                         [[binary, arg] for arg in ACTION_ARGS])
        self.assertEqual(exec_argv(read_desktop_entry(entry)[ENTRY_GROUP]["Exec"]), [binary])
        validate()

        def set_locale(tag):
            js = f"window.__vlBridge.invoke('set_locale',{{locale:{json.dumps(tag)}}})"
            result = self.run_in_page(js)
            self.assertTrue(result["ok"], result)

        set_locale("en")
        harness.wait_until(lambda: titles() == ACTIONS_EN, 15,
                           what=f"the actions in English (now {titles()})")
        validate()
        written = os.stat(entry)
        # The language in effect: the entry is not written again. A later page call runs after
        # a rebuild the first one would have queued.
        set_locale("en-GB")
        set_locale("xx")
        now = os.stat(entry)
        self.assertEqual((now.st_ino, now.st_mtime_ns), (written.st_ino, written.st_mtime_ns))
        self.assertEqual(titles(), ACTIONS_EN)

        # An action's command is a launch like any other: it reaches the running client.
        chat = dict(zip(ACTION_ARGS, [argv for _, argv in actions()]))["--open=/chat"]
        since = self.portal.mark()
        second = self.start_client(*chat[1:])
        self.assertEqual(second.wait_exit(60), 0, second.output())
        opened = self.wait_for_report(lambda r: r.get("type") == "desktop", since=since,
                                      what="the page's __vlDesktop.open", client=first)
        self.assertEqual((opened["fn"], opened["args"]), ("open", ["/chat", None]))


if __name__ == "__main__":
    unittest.main()
