"""The client as a native Wayland client, in weston (headless back-end, pixman renderer: shared
memory buffers, no GPU), with GDK_BACKEND=wayland and no X server at all.

Only the cases where Wayland differs from X11 run here; everything else runs under Xvfb in the
other modules. What the client asked of the compositor is read from weston's protocol trace
(harness.WaylandTrace): the toplevel's title, app id and window geometry (the frame without the
client-drawn shadows), its maximise request, and whether it exists (GTK destroys the toplevel
when it hides the window). Screenshots are weston's screenshooter's (the whole output, on the
desktop shell's plain green background)."""

import json
import os
import re
import unittest

import harness

GREEN = "#00ff00"  # the desktop's background (harness.WaylandDisplay)
PAGE_BACKGROUND = "#f4f6fb"  # the fixture pages' background
OUTPUT = (1600, 1000)
OPEN_ITEM = "Открыть Velmora"
ACTIVATION_TOKEN = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "activation_token.py")
OTHER_TITLE = "another program"
OTHER_WINDOW = f"""import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk
w = Gtk.Window(title="{OTHER_TITLE}")
w.set_default_size(400, 300)
w.show_all()
Gtk.main()
"""


class Restarts:
    """The window-state file of the profile and starting the client until its page loaded."""

    def remember(self, **state):
        """Writes the window-state file a previous run (X11 or Wayland) left in the profile."""
        full = {"width": 900, "height": 640, "x": 1700, "y": 120, "prev_x": 40, "prev_y": 30,
                "maximized": False, "visible": True, "decorated": True, "fullscreen": False}
        full.update(state)
        os.makedirs(self.profile.app_config, exist_ok=True)
        with open(self.state_file(), "w") as f:
            json.dump({"main": full}, f)

    def state_file(self):
        return os.path.join(self.profile.app_config, ".window-state.json")

    def remembered(self):
        with open(self.state_file()) as f:
            return json.load(f)["main"]

    def start_loaded(self, *args, path=None, **kw):
        since = self.portal.mark()
        client = self.start_client(*args, **kw)
        self.wait_for_load(since=since, path=path, client=client)
        return client

    def stop(self, client):
        self.assertEqual(self.stop_client(client), 0, client.output(3000))


class Wayland(Restarts, harness.E2ETestCase):
    display_server = "wayland"

    def test_starts_loads_and_shows_the_portal(self):
        client = self.start_loaded()
        window = self.wait_for_window()
        # The desktop finds the desktop entry, its icon and its launcher count by the app id.
        self.assertEqual(window["app_id"], harness.IDENTIFIER)
        self.assertEqual((window["width"], window["height"] > 820), (1280, True), window)
        self.wait_for_painted()
        # The page drawn inside the window: its background fills most of the frame, and
        # outside the frame the desktop shows. (The title bar alone already has many colours:
        # on a busy machine the page is drawn a moment after the frame.)
        frame = window["width"] * window["height"] / (OUTPUT[0] * OUTPUT[1])
        last = {}

        def page_drawn():
            path = self.screenshot("painted")
            last["page"] = self.color_share(path, PAGE_BACKGROUND)
            return path if last["page"] > 0.6 * frame else None

        try:
            shot = harness.wait_until(page_drawn, 20, interval=0.5,
                                      what="the page's background in the window")
        except AssertionError:
            raise AssertionError(f"page background {last.get('page')} of the output") from None
        self.assertLess(self.color_share(shot, PAGE_BACKGROUND), frame)
        self.assertGreater(self.color_share(shot, GREEN), 0.9 * (1 - frame) - 0.05)
        self.assertTrue(client.alive())

    def test_restart_keeps_the_size_and_the_x11_position(self):
        self.remember()
        client = self.start_loaded()
        first = self.wait_for_window()
        self.assertEqual(first["width"], 900, first)
        self.stop(client)
        # The size without the shadows, and the position the X11 session stored, untouched.
        saved = self.remembered()
        self.assertEqual({k: saved[k] for k in ("width", "height", "x", "y", "prev_x", "prev_y",
                                                "maximized")},
                         {"width": 900, "height": 640, "x": 1700, "y": 120, "prev_x": 40,
                          "prev_y": 30, "maximized": False})
        # Again: the same frame as the first time (a size saved with the shadows would grow).
        client = self.start_loaded()
        again = self.wait_for_window()
        self.assertEqual((again["width"], again["height"]), (first["width"], first["height"]))
        self.stop(client)
        self.assertEqual((self.remembered()["width"], self.remembered()["height"]), (900, 640))

    def test_restart_restores_maximised(self):
        self.remember(maximized=True)
        client = self.start_loaded()
        window = harness.wait_until(
            lambda: (lambda w: w if w and (w["width"], w["height"]) == OUTPUT else None)(
                self.main_window()), 30, what="the window maximised over the whole output")
        self.assertIn("set_maximized", self.wayland_trace().shown()["requests"])
        self.assertEqual(window["app_id"], harness.IDENTIFIER)
        self.stop(client)
        # Still maximised next time, and the size to return to is the one from before.
        saved = self.remembered()
        self.assertEqual((saved["maximized"], saved["width"], saved["height"], saved["x"]),
                         (True, 900, 640, 1700))

    def test_hidden_start_is_shown_from_the_tray_with_its_size(self):
        tray = self.start_tray_host()
        self.remember(width=1000, height=700)
        client = self.start_loaded("--hidden")
        item = tray.wait_for_item(abort=self._abort_if_exited(client))
        # The page has loaded without a window on the desktop.
        self.assertIsNone(self.main_window(), self.wayland_trace().windows())
        tray.click(item, OPEN_ITEM)
        window = self.wait_for_window()
        self.assertEqual((window["width"], window["app_id"]), (1000, harness.IDENTIFIER))
        self.wait_for_painted()
        self.stop(client)
        self.assertEqual((self.remembered()["width"], self.remembered()["height"]), (1000, 700))

    def test_second_launch_forwards_open_with_its_token(self):
        client = self.start_loaded("--hidden")
        self.assertIsNone(self.main_window())
        since = self.portal.mark()
        second = self.start_client("--open=/chat",
                                   extra_env={"XDG_ACTIVATION_TOKEN": "velmora-test-token"})
        self.assertEqual(second.wait_exit(20), 0, second.output())
        # The page's router gets the path (the dashboard stays loaded).
        opened = self.wait_for_report(lambda r: r.get("type") == "desktop", since=since,
                                      what="the page's __vlDesktop.open", client=client)
        self.assertEqual((opened["fn"], opened["args"]), ("open", ["/chat", None]))
        window = self.wait_for_window()
        self.assertEqual(window["app_id"], harness.IDENTIFIER)
        # One window: the running client's, shown again (the second launch made none).
        clients = {t["client"] for t in self.wayland_trace(client.trace_mark).windows()}
        self.assertEqual(len(clients), 1, self.wayland_trace().windows())


class WaylandSway(Restarts, harness.E2ETestCase):
    """In sway, which closes a window as a title bar's close button does (without input) and
    takes activation tokens. Windows float there, so they keep the size the client asks for."""

    display_server = "sway"

    def close(self, window):
        """Asks the window to close (xdg_toplevel.close), as the compositor's close button."""
        self.env.display.msg(f"[con_id={window['id']}] kill")

    def test_closed_to_the_tray_and_shown_again_with_its_size(self):
        tray = self.start_tray_host()
        self.remember(width=1000, height=700)
        client = self.start_loaded()
        item = tray.wait_for_item(abort=self._abort_if_exited(client))
        window = self.wait_for_window()
        self.assertEqual((window["width"], window["height"], window["app_id"], window["focused"]),
                         (1000, 700, harness.IDENTIFIER, True), window)

        # Closed: the window leaves the desktop and the client goes on in the tray.
        self.close(window)
        harness.wait_until(lambda: self.main_window() is None, 15,
                           what="the closed window to leave the desktop")
        self.assertTrue(client.alive(), client.output())

        # Shown again from the tray: same size, on top and focused.
        tray.click(item, OPEN_ITEM)
        again = self.wait_for_window()
        self.assertEqual((again["width"], again["height"], again["focused"]), (1000, 700, True),
                         again)

        # Full screen (the compositor's own command), closed, shown again: still full screen.
        self.env.display.msg(f"[con_id={again['id']}] fullscreen enable")
        full = harness.wait_until(
            lambda: (lambda w: w if w and w["fullscreen"] and w["width"] == OUTPUT[0] else None)(
                self.main_window()), 15, what="the window full screen")
        self.close(full)
        harness.wait_until(lambda: self.main_window() is None, 15,
                           what="the full-screen window to leave the desktop")
        tray.click(item, OPEN_ITEM)
        harness.wait_until(
            lambda: (lambda w: w if w and w["fullscreen"] and w["focused"] else None)(
                self.main_window()), 15, what="the window full screen and focused again")
        self.stop(client)
        saved = self.remembered()
        self.assertEqual((saved["width"], saved["height"], saved["x"], saved["fullscreen"]),
                         (1000, 700, 1700, True))

    def token(self):
        """A token from the compositor, as a launcher asks for one before it starts a program."""
        res = harness._run(self.env.ns.command([harness.PEER_PYTHON, ACTIVATION_TOKEN],
                                               self.env.base_env()), check=False)
        self.assertEqual(res.returncode, 0, res.stderr)
        return res.stdout.strip()

    def focus_elsewhere(self):
        """Another program's window takes the focus (started the first time)."""
        others = [v for v in self.env.display.views() if v.get("name") == OTHER_TITLE]
        if others:
            self.env.display.msg(f"[con_id={others[0]['id']}] focus")
        else:
            runtime = os.path.join(self.workdir, "other-runtime")
            os.makedirs(runtime, mode=0o700, exist_ok=True)
            self.env.display.expose_in(runtime)
            env = dict(self.env.base_env(), XDG_RUNTIME_DIR=runtime,
                       WAYLAND_DISPLAY=self.env.display.SOCKET)
            self.env.procs.append(self.env.ns.popen(
                [harness.PEER_PYTHON, "-c", OTHER_WINDOW], env,
                os.path.join(self.workdir, "other-window.out")))
        harness.wait_until(lambda: not self.main_window()["focused"], 15,
                           what="another window to take the focus")

    def forward_open(self, client, env):
        since = self.portal.mark()
        second = self.start_client("--open=/chat", extra_env=env)
        self.assertEqual(second.wait_exit(20), 0, second.output())
        opened = self.wait_for_report(lambda r: r.get("type") == "desktop", since=since,
                                      what="the page's __vlDesktop.open", client=client)
        self.assertEqual((opened["fn"], opened["args"]), ("open", ["/chat", None]))

    def test_second_launch_brings_the_window_forward_with_the_launchers_token(self):
        client = self.start_loaded()
        self.wait_for_window()
        # A token the compositor never gave: the path is opened, the compositor turns the
        # window's activation down (an unknown token) and the window stays behind.
        self.focus_elsewhere()
        since = len(self.env.display.log_text())
        self.forward_open(client, {"XDG_ACTIVATION_TOKEN": "not-from-this-compositor"})
        harness.wait_until(lambda: "Rejecting activate request: unknown token"
                           in self.env.display.log_text()[since:], 15,
                           what="the compositor to turn the made-up token down")
        self.assertFalse(self.main_window()["focused"])
        # The launcher's token, under either name, brings it forward.
        for variable in ("XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"):
            with self.subTest(variable=variable):
                self.focus_elsewhere()
                self.forward_open(client, {variable: self.token()})
                harness.wait_until(lambda: self.main_window()["focused"], 15,
                                   what=f"the window focused with the token in {variable}")
        self.assertEqual(len(self.env.display.views()), 2, self.env.display.views())


class WaylandTheme(harness.E2ETestCase):
    """With nothing chosen the client follows the desktop's colour preference from the settings
    portal (GNOME and KDE on Wayland publish it there; GTK 3 itself does not read it)."""

    display_server = "wayland"
    APPEARANCE = re.compile(r"\[velmora_desktop\]\[INFO\] оформление окна: (\S+) \(")

    def appearance(self):
        """What the client logged of its window's theme, in order: "тёмное" or "светлое"."""
        return [m.group(1) for m in map(self.APPEARANCE.search, self.profile.log_lines()) if m]

    def page_is_dark(self):
        result = self.run_in_page("matchMedia('(prefers-color-scheme: dark)').matches")
        self.assertTrue(result["ok"], result)
        return result["value"]

    def assert_dark(self, dark, what):
        harness.wait_until(lambda: self.page_is_dark() == dark, 15,
                           what=f"prefers-color-scheme dark={dark} {what}")
        self.assertEqual(self.appearance()[-1], "тёмное" if dark else "светлое",
                         f"{self.appearance()} {what}")

    def start(self):
        since = self.portal.mark()
        client = self.start_client()
        self.wait_for_load(since=since, client=client)
        return client

    def test_follows_the_portal_and_only_its_owner(self):
        portal = self.start_settings_portal(1)
        tray = self.start_tray_host()
        client = self.start()
        item = tray.wait_for_item(abort=self._abort_if_exited(client))
        self.assert_dark(True, "at start with the desktop preferring dark")
        portal.set_color_scheme(2)
        self.assert_dark(False, "after the desktop switched to light")
        lines = len(self.appearance())

        # Another connection on the bus sends the portal's signal: not the portal, ignored.
        harness._run(["dbus-send", "--bus=" + self.env.bus.address, "--type=signal",
                      "/org/freedesktop/portal/desktop",
                      "org.freedesktop.portal.Settings.SettingChanged",
                      "string:org.freedesktop.appearance", "string:color-scheme",
                      "variant:uint32:1"])
        # The client has answered a call that reached it after that signal.
        tray.menu(item)
        self.assertEqual(len(self.appearance()), lines, self.appearance())
        self.assertFalse(self.page_is_dark())

        # The portal's own change still counts; a page's choice outranks the desktop's.
        portal.set_color_scheme(1)
        self.assert_dark(True, "after the desktop switched back to dark")
        result = self.run_in_page("window.__vlBridge.invoke('set_theme',{theme:'light'})")
        self.assertEqual((result["ok"], result["value"]), (True, None), result)
        self.assert_dark(False, "after set_theme light")
        portal.set_color_scheme(1)
        portal.set_color_scheme(2)
        portal.set_color_scheme(1)
        tray.menu(item)
        self.assertFalse(self.page_is_dark())
        self.assertTrue(client.alive())

    def test_a_portal_without_read_one(self):
        self.start_settings_portal(1, read_one=False)
        self.start()
        self.assert_dark(True, "with the desktop preferring dark (Read)")


if __name__ == "__main__":
    unittest.main()
