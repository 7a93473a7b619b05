"""Start of the client: the start address, the user-agent mark, the hidden start, the --open
target and the window geometry remembered across a restart."""

import glob
import json
import os
import shutil
import unittest

import harness

DASHBOARD = "https://velmora.com/dashboard"


class Startup(harness.E2ETestCase):
    def launch_and_land(self, *args, timeout=60, extra_env=None):
        """Starts the client with a fresh profile; returns it and the first page it loads."""
        since = self.portal.mark()
        client = self.start_client(*args, extra_env=extra_env, profile=harness.Profile(
            f"{self.workdir}/profile-{len(self.clients) + 1}"))
        try:
            load = self.wait_for_load(timeout=timeout, since=since, client=client)
        except AssertionError as e:
            raise AssertionError(f"{e} (args {list(args)})\n{self.failure_context()}") from None
        return client, load, since

    def assert_stays_hidden(self, watch, client, before=0):
        """No window was shown from the `before`-th map on. A start shows its window before it
        loads the page, so once the page has reported its load, a fence on the watcher orders
        any such map before it."""
        watch.fence()
        shown = watch.shown()[before:]
        if shown or self.window_visible():
            self.screenshot("unexpectedly-shown", whole_screen=True)
            self.fail(f"the window was shown (client pid {client.pid}): {shown}\n"
                      + self.describe_windows())

    def test_plain_start_loads_dashboard_with_marked_user_agent(self):
        client, load, since = self.launch_and_land()
        self.assertEqual(load["href"], DASHBOARD)
        self.assertTrue(load["ua"].endswith(" " + harness.USER_AGENT_MARK), load["ua"])
        self.assertEqual(load["ua"].count("VelmoraDesktop/"), 1, load["ua"])
        page = self.wait_for_request(
            lambda r: r["method"] == "GET" and r["host"] == "velmora.com" and r["path"] == "/dashboard",
            since=since)
        self.assertEqual((page["scheme"], page["port"]), ("https", 443))
        self.assertTrue(page["ua"].endswith(" " + harness.USER_AGENT_MARK), page["ua"])

        window = self.wait_for_window()
        self.assertEqual(len([w for w in map(self.window_info, self.window_ids())
                              if w and w["viewable"]]), 1, "exactly one window titled Velmora")
        self.assertGreaterEqual(window["width"], 420)
        self.assertGreaterEqual(window["height"], 560)
        self.screenshot("dashboard")
        self.wait_for_painted()

        # Without a GPU render node no GL driver is loaded into the client (Mesa's software one
        # brings libLLVM along), and no spell-checking dictionary is read before anyone types.
        with open(f"/proc/{client.pid}/maps") as f:
            maps = {line.split()[-1] for line in f if "/" in line}
        if not glob.glob("/dev/dri/renderD*"):
            self.assertEqual({m for m in maps if m.endswith("_dri.so") or "libLLVM" in m}, set())
        self.assertEqual({m for m in maps if "aspell" in m or "hunspell" in m}, set())

        # The page reaches the host through the bridge: a granted command resolves with null.
        result = self.run_in_page('window.__vlBridge.invoke("set_unread",{count:1})')
        self.assertEqual((result["ok"], result["value"]), (True, None), result)
        self.assertTrue(client.alive(), client.output())

    def test_start_arguments_and_visibility(self):
        # Only the exact "--hidden" element hides the window; "--copy-link" changes nothing on a
        # first launch.
        cases = [
            (["--hidden"], False),
            (["--open=/chat", "--hidden"], False),
            (["--copy-link"], True),
            (["--HIDDEN"], True),
            (["-hidden"], True),
            (["--hidden=1"], True),
        ]
        watch = self.watch_maps()
        for args, shown in cases:
            with self.subTest(args=args):
                watch.fence()
                before = len(watch.shown())
                client, load, _ = self.launch_and_land(*args)
                self.assertEqual(load["href"],
                                 "https://velmora.com/chat" if "--open=/chat" in args else DASHBOARD)
                if shown:
                    self.wait_for_window()
                    watch.fence()
                    self.assertEqual(len(watch.shown()[before:]), 1, watch.shown())
                else:
                    self.assert_stays_hidden(watch, client, before)
                    self.assertTrue(client.alive(), client.output())
                self.stop_client(client)

    def test_open_target_is_where_the_client_lands(self):
        cases = [
            ("--open=/chat", "https://velmora.com/chat"),
            ("--open=chat", "https://velmora.com/chat"),
            ("--open=https://www.velmora.com/tasks/42?x=1#c3",
             "https://www.velmora.com/tasks/42?x=1#c3"),
            ("--open=https://velmora.com:443/meet/room-7", "https://velmora.com/meet/room-7"),
            ("--open=//velcargo.az/tasks/new", "https://velcargo.az/tasks/new"),
        ]
        for arg, href in cases:
            with self.subTest(arg=arg):
                client, load, since = self.launch_and_land(arg)
                self.assertEqual(load["href"], href)
                self.assertEqual(load["_port"], 443)
                self.stop_client(client)
                self.assertFalse(any(r["path"].startswith("/dashboard")
                                     for r in self.portal.requests()[since:]),
                                 "the dashboard was loaded as well")

    def test_refused_target_lands_on_dashboard(self):
        cases = [
            ("--open=http://velmora.com/chat", lambda r: r["scheme"] == "http"),
            ("--open=https://example.com/", lambda r: r["host"] == "example.com"),
            ("--open=https://velmora.com:8443/chat", lambda r: r["port"] == 8443),
            ("--open=mailto:a@b.c", lambda r: "a@b.c" in r["path"]),
            ("--open=data:text/html,<p>x</p>", lambda r: "data:" in r["path"]),
            ("--open=", lambda r: False),
        ]
        for arg, touched in cases:
            with self.subTest(arg=arg):
                client, load, since = self.launch_and_land(arg)
                self.assertEqual(load["href"], DASHBOARD)
                # A launch handed over to it has the client call the page's router next: a
                # stray second navigation of the start would have come before that call.
                handed = self.start_client("--open=/tasks/7", profile=client.profile)
                self.assertEqual(handed.wait_exit(60), 0, handed.output())
                opened = self.wait_for_report(lambda r: r.get("type") == "desktop", since=since,
                                              what="the page's __vlDesktop.open", client=client)
                self.assertEqual((opened["fn"], opened["args"], opened["page"]),
                                 ("open", ["/tasks/7", None], load["page"]))
                self.stop_client(client)
                self.assertEqual([r for r in self.portal.requests()[since:] if touched(r)], [])
                loads = [r["href"] for r in self.reports(since) if r.get("type") == "load"]
                self.assertEqual(loads, [DASHBOARD])

    def test_only_the_first_open_argument_counts(self):
        _, load, _ = self.launch_and_land("--open=https://velmora.com:8443/chat", "--open=/chat")
        self.assertEqual(load["href"], DASHBOARD)

    def test_start_without_a_session_bus_stops_with_the_fatal_message(self):
        # The tray icon lives on the session bus; a tray that cannot be created stops the start
        # with the fatal message, before the window is shown: no window is mapped at any moment
        # while the client runs (a watcher on the display sees even a brief one).
        watch = self.watch_maps()
        client = self.start_client(
            extra_env={"DBUS_SESSION_BUS_ADDRESS": f"unix:path={self.workdir}/no-bus-here"})
        code = client.wait_exit(30)
        self.assertIsNotNone(code, "the client kept running without a session bus")
        self.assertNotEqual(code, 0)
        self.assertIn("приложение не запустилось: ", client.output())
        # Once the watcher sees a fence set after the client ended, it has seen its maps too.
        watch.fence()
        self.assertEqual(watch.shown(), [], "a window was shown before the start stopped")

    def test_start_without_the_page_module_stops_with_the_fatal_message(self):
        # Without its web-process module the client cannot tell a frame from the page: it does
        # not start, and says what is missing.
        alone = os.path.join(self.workdir, "bin")
        os.makedirs(alone)
        binary = os.path.join(alone, "velmora")
        shutil.copy2(harness.client_binary(), binary)
        shutil.copy2(harness.client_program(), os.path.join(alone, "velmora-client"))
        since = self.portal.mark()
        client = harness.Client(self.env, binary, self.profile, [], tag="client-alone")
        self.clients.append(client)
        code = client.wait_exit(30)
        self.assertEqual(code, 1, client.output())
        fatal = ("приложение не запустилось: модуль страницы не найден: libvelmora-webext.so "
                 "(web-extensions/ beside the executable, ../../lib/velmora/web-extensions from "
                 "its folder)")
        self.assertIn(fatal, client.output())
        self.assertTrue(any(l.endswith(fatal) for l in self.profile.log_lines()),
                        self.profile.log_lines())
        self.assertEqual([r for r in self.portal.requests()[since:]], [])

    def test_first_start_registers_autostart_once(self):
        entry = os.path.join(self.profile.config, "autostart", f"{harness.IDENTIFIER}.desktop")
        marker = os.path.join(self.profile.app_config, "autostart-default")
        since = self.portal.mark()
        first = self.start_client()
        self.wait_for_load(since=since, client=first)
        harness.wait_until(lambda: os.path.exists(entry), 10, what=f"{entry} to be written")
        with open(entry, encoding="utf-8") as f:
            exec_lines = [l for l in f.read().splitlines() if l.startswith("Exec=")]
        self.assertEqual(len(exec_lines), 1, exec_lines)
        self.assertTrue(exec_lines[0].endswith(" --hidden"), exec_lines[0])
        self.assertTrue(os.path.exists(marker))
        self.stop_client(first)

        # The user switched autostart off; later starts leave it off.
        os.remove(entry)
        since = self.portal.mark()
        second = self.start_client()
        # The start decides about autostart before it creates the window: by the page's load
        # the entry would have been written again.
        self.wait_for_load(since=since, client=second)
        self.stop_client(second)
        self.assertFalse(os.path.exists(entry), "autostart was switched on again")

    def test_restart_restores_geometry_but_not_visibility(self):
        since = self.portal.mark()
        first = self.start_client()
        self.wait_for_load(since=since, client=first)
        self.wait_for_window()
        self.resize_window(900, 700)
        self.move_window(120, 90)
        want = (120, 90, 900, 700)
        harness.wait_until(lambda: self.window_geometry() == want, 10,
                           what=f"the window to reach {want} (now {self.window_geometry()})")
        self.screenshot("moved")
        self.stop_client(first)  # graceful quit: the window state is written

        # A hidden start keeps the window hidden although it was shown when the client ended.
        watch = self.watch_maps()
        since = self.portal.mark()
        second = self.start_client("--hidden")
        self.wait_for_load(since=since, client=second)
        self.assert_stays_hidden(watch, second)
        self.stop_client(second)

        # A plain start shows the window at the remembered place and size.
        since = self.portal.mark()
        third = self.start_client()
        self.wait_for_load(since=since, client=third)
        self.wait_for_window()
        watch.fence()
        self.assertEqual(len(watch.shown()), 1, watch.shown())
        harness.wait_until(lambda: self.window_geometry() == want, 10,
                           what=f"the remembered geometry {want} (now {self.window_geometry()})")

    def test_unreal_or_unreachable_geometry_is_not_restored(self):
        screen = tuple(int(v) for v in self.env.display.size.split("x")[:2])
        state_file = os.path.join(self.profile.app_config, ".window-state.json")

        # A run whose window was never shown has no position to remember: the next start
        # centres the window (1280 x 820) as on a first start.
        since = self.portal.mark()
        hidden = self.start_client("--hidden")
        self.wait_for_load(since=since, client=hidden)
        self.stop_client(hidden)
        since = self.portal.mark()
        shown = self.start_client()
        self.wait_for_load(since=since, client=shown)
        self.wait_for_window()
        centred = ((screen[0] - 1280) // 2, (screen[1] - 820) // 2, 1280, 820)

        def near_centre():
            g = self.window_geometry()
            return g and all(abs(a - b) <= 1 for a, b in zip(g, centred))

        harness.wait_until(near_centre, 10,
                           what=f"the window centred at {centred} (now {self.window_geometry()})")
        self.stop_client(shown)

        # A hand-edited state far larger than the screen and off it: the window is restored
        # inside the screen.
        with open(state_file, "w") as f:
            json.dump({"main": {"width": 20000, "height": 15000, "x": -5000, "y": 9000,
                                "prev_x": 0, "prev_y": 0, "maximized": False, "visible": True,
                                "decorated": True, "fullscreen": False}}, f)
        since = self.portal.mark()
        third = self.start_client()
        self.wait_for_load(since=since, client=third)
        self.wait_for_window()

        def on_screen():
            g = self.window_geometry()
            return g and g[0] >= 0 and g[1] >= 0 and g[0] + g[2] <= screen[0] \
                and g[1] + g[3] <= screen[1] and g[2] >= 420 and g[3] >= 560

        harness.wait_until(on_screen, 10,
                           what=f"the window inside the screen {screen} "
                                f"(now {self.window_geometry()})")


if __name__ == "__main__":
    unittest.main()
