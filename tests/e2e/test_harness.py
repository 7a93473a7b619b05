"""Checks of the harness and the test portal themselves, with a stand-in WebKitGTK window instead
of the client, so that a failing end-to-end test can be told apart from a broken harness."""

import os
import subprocess
import unittest

import harness

STANDIN = os.path.join(harness.HERE, "standin_browser.py")
SYSTEM_PYTHON = "/usr/bin/python3"


def standin_missing():
    try:
        res = subprocess.run([SYSTEM_PYTHON, "-c", "import gi; gi.require_version('WebKit2', '4.1');"
                              "from gi.repository import WebKit2"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return True
    return res.returncode != 0


def _trace(*lines):
    return "\n".join(f"[2026-12-14 17:07:01.852][proto] client {line}" for line in lines)


class WaylandTraceReading(unittest.TestCase):
    """What the Wayland cases learn of the client's windows from weston's protocol trace."""

    def test_toplevels_their_geometry_and_their_end(self):
        text = "\n".join([
            "[17:06:59.308] launching '/usr/lib/x86_64-linux-gnu/weston-desktop-shell'",
            _trace("0xa rq xdg_surface@14.get_toplevel(new id xdg_toplevel@15)",
                   "0xa rq xdg_toplevel@15.set_title(\"Velmora\")",
                   "0xa rq xdg_toplevel@15.set_app_id(\"az.velmora.intranet\")",
                   "0xa ev xdg_toplevel@15.configure(0, 0, array)",
                   "0xa rq xdg_toplevel@15.set_maximized()",
                   "0xa rq xdg_surface@14.set_window_geometry(26, 23, 1280, 857)",
                   "0xb rq xdg_surface@14.get_toplevel(new id xdg_toplevel@15)",
                   "0xb rq xdg_toplevel@15.set_title(\"Other\")",
                   "0xb rq xdg_surface@14.set_window_geometry(0, 0, 300, 200)",
                   "0xa rq xdg_surface@14.set_window_geometry(0, 0, 1600, 1000)"),
        ])
        trace = harness.WaylandTrace(text)
        self.assertEqual([t["title"] for t in trace.toplevels], ["Velmora", "Other"])
        shown = trace.shown()
        self.assertEqual((shown["client"], shown["app_id"], shown["geometry"], shown["requests"]),
                         ("0xa", "az.velmora.intranet", (0, 0, 1600, 1000), ["set_maximized"]))

        # Hidden (GTK destroys the toplevel), then shown again with the same object ids.
        hidden = text + "\n" + _trace("0xa rq xdg_toplevel@15.destroy()",
                                     "0xa rq xdg_surface@14.destroy()")
        self.assertIsNone(harness.WaylandTrace(hidden).shown())
        again = hidden + "\n" + _trace(
            "0xa rq xdg_surface@14.get_toplevel(new id xdg_toplevel@15)",
            "0xa rq xdg_toplevel@15.set_title(\"Velmora\")")
        trace = harness.WaylandTrace(again)
        self.assertIsNone(trace.shown(), "a toplevel without its size yet counts as shown")
        self.assertEqual(len(trace.windows()), 2)
        trace = harness.WaylandTrace(
            again + "\n" + _trace("0xa rq xdg_surface@14.set_window_geometry(26, 23, 900, 677)"))
        self.assertEqual((trace.shown()["geometry"], trace.shown()["requests"]),
                         ((26, 23, 900, 677), []))


class PortalWithoutBrowser(harness.E2ETestCase):
    needs_client = False

    def curl(self, *args):
        res = self.env.ns.exec_quiet(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                                      *args], check=False)
        return res.stdout.strip(), res.stderr.strip()

    def test_names_and_trust_inside_the_namespace(self):
        # Every portal and sign-in host resolves to the portal and is trusted without --cacert.
        for host in harness.PORTAL_HOSTS + harness.SIGNIN_HOSTS:
            with self.subTest(host=host):
                self.assertEqual(self.curl(f"https://{host}/dashboard")[0], "200")
        self.assertEqual(self.curl("http://velmora.com/chat")[0], "200")
        self.assertEqual(self.curl("https://velmora.com:8443/chat")[0], "200")
        code, err = self.curl("https://example.com/")
        self.assertEqual(code, "000")
        self.assertIn("resolve", err)
        seen = [(r["scheme"], r["host"], r["port"], r["path"]) for r in self.portal.requests()]
        self.assertIn(("http", "velmora.com", 80, "/chat"), seen)
        self.assertIn(("https", "velmora.com", 8443, "/chat"), seen)
        self.assertIn(("https", "login.microsoft.com", 443, "/dashboard"), seen)

    def test_routes_pause_and_resume(self):
        self.portal.set_status("/dashboard", 503)
        self.assertEqual(self.curl("https://velmora.com/dashboard")[0], "503")
        self.assertEqual(self.curl("https://velmora.com/chat")[0], "200")
        self.portal.clear_route("/dashboard")
        self.assertEqual(self.curl("https://velmora.com/dashboard")[0], "200")
        self.portal.pause()
        code, err = self.curl("https://velmora.com/dashboard")
        self.assertEqual(code, "000")
        self.assertIn("onnect", err)
        self.portal.resume()
        self.assertEqual(self.curl("https://velmora.com/brand/icon-32.png")[0], "200")

    def test_names_can_be_withdrawn_while_running(self):
        self.env.ns.write_hosts(["www.velmora.com"])
        self.assertIn("resolve", self.curl("https://velmora.com/dashboard")[1])
        self.assertEqual(self.curl("https://www.velmora.com/dashboard")[0], "200")


@unittest.skipIf(standin_missing(), "needs /usr/bin/python3 with python3-gi and gir1.2-webkit2-4.1")
class PortalWithStandinBrowser(harness.E2ETestCase):
    needs_client = False

    def start_standin(self, *args):
        client = harness.Client(self.env, SYSTEM_PYTHON, self.profile, [STANDIN, *args],
                                tag=f"standin{len(self.clients) + 1}")
        self.clients.append(client)
        return client

    def test_page_reports_desktop_calls_and_probes(self):
        self.start_standin("https://velmora.com/tasks/42?x=1#c3")
        load = self.wait_for_load(timeout=60)
        self.assertEqual(load["href"], "https://velmora.com/tasks/42?x=1#c3",
                         self.failure_context())
        self.assertTrue(load["ua"].endswith("VelmoraDesktop/0.2.4"))
        self.assertTrue(load["desktop"])
        self.assertEqual(load["bridge"], "object")
        self.wait_for_window()

        # Values, exceptions, resolutions and rejections come back as reported results.
        self.assertEqual(self.run_in_page("6*7")["value"], 42)
        resolved = self.run_in_page("window.__vlBridge.invoke('ping', {})")
        self.assertEqual((resolved["ok"], resolved["value"]), (True, None))
        rejected = self.run_in_page("window.__vlBridge.invoke('set_title', {})")
        self.assertFalse(rejected["ok"])
        self.assertEqual(rejected["error"], "Command set_title not allowed by ACL")
        thrown = self.run_in_page("null.x")
        self.assertFalse(thrown["ok"])
        self.assertIn("null", thrown["error"])

        # The page's __vlDesktop functions report their calls with their arguments.
        since = self.portal.mark()
        self.run_in_page("window.__vlDesktop.reply('room-1', 'hi \"there\"', null)")
        call = self.wait_for_report(lambda r: r.get("type") == "desktop", since=since)
        self.assertEqual((call["fn"], call["args"]), ("reply", ["room-1", 'hi "there"', None]))
        self.assertGreater(self.unique_colors(self.wait_for_painted()), 32)

    def test_nodesktop_flag_and_hidden_window(self):
        self.start_standin("https://velcargo.az/chat?nodesktop", "--hidden")
        load = self.wait_for_load(timeout=60)
        self.assertFalse(load["desktop"])
        self.assertEqual(self.run_in_page("typeof window.__vlDesktop")["value"], "undefined")
        self.assertFalse(self.window_visible())


class DemoPortal(harness.E2ETestCase):
    demo_portal = True

    def curl(self, *args):
        res = self.env.ns.exec_quiet(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                                      *args], check=False)
        return res.stdout.strip()

    def test_client_shows_the_demo_dashboard_and_the_portal_goes_down_and_back(self):
        since = self.portal.mark()
        client = self.start_client()
        self.wait_for_request(lambda r: r["path"] == "/dashboard", since=since, client=client)
        self.wait_for_window()
        self.wait_for_painted()
        self.screenshot("demo-dashboard")
        self.assertEqual(self.curl("https://velmora.com/meet/demo-room"), "200")
        self.assertEqual(self.curl("-X", "POST", "https://velmora.com/__demo/down?seconds=3"), "204")
        harness.wait_until(lambda: self.curl("https://velmora.com/dashboard") == "000", 5,
                           what="the portal to go down")
        harness.wait_until(lambda: self.curl("https://velmora.com/dashboard") == "200", 15,
                           what="the portal to come back")
        self.assertTrue(client.alive(), client.output())


if __name__ == "__main__":
    unittest.main()
