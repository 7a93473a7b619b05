"""Webview features end to end: the offline screen, simplified graphics from the tray, camera and
microphone grants, the download count behind the quit question, and sending the log.

The tray is driven through the test tray host (tests/dbus/tray_host.py) clicking the client's
dbusmenu entries, notices are caught by the test notification server, and the microphone is a
sine-wave source of a PulseAudio server in the test profile. There is no camera: a request for
video fails in WebKit before the client is asked, so the grants are checked with audio."""

import json
import os
import re
import time
import unittest

import harness

DASHBOARD = "https://velmora.com/dashboard"
VERSION_HEADER = "Velmora 0.2.4 · lite={} · locale={}\n"

OFFLINE_BACKGROUND = "#0b1220"
LOG_OFFLINE_RU = "Нет связи с порталом — журнал не отправлен. Повторите, когда портал откроется."
TRAY_LITE_RU = "Упрощённая графика"
TRAY_SEND_LOG_RU = "Отправить журнал в поддержку"
TRAY_QUIT_RU = "Выход"
LITE_CSS = ("*,*::before,*::after{-webkit-backdrop-filter:none!important;"
            "backdrop-filter:none!important}.app-orbs{display:none!important}")

# One Warn line of the offline screen in the client's log file.
OFFLINE_WARN = re.compile(
    r"^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[velmora_desktop::offline\]\[WARN\] "
    r"нет связи с порталом \(COREWEBVIEW2_WEB_ERROR_STATUS\((\d+)\), HTTP (\d+)\) "
    r"— экран ожидания$")
CANNOT_CONNECT = 12
# The screen's probe: the icon with the page's clock in milliseconds as the whole query.
PROBE = re.compile(r"^/brand/icon-32\.png\?(\d+)$")
PROBE_INTERVAL = 5.0


GET_USER_MEDIA = (
    "navigator.mediaDevices.getUserMedia({audio:true}).then("
    "function(s){var t=s.getTracks();t.forEach(function(x){setTimeout(function(){x.stop()},500)});"
    "return {tracks:t.map(function(x){return x.kind+':'+x.readyState})}},"
    "function(e){return {error:e.name}})")


def is_probe(r):
    return r["method"] == "GET" and r["host"] == "velmora.com" and bool(PROBE.match(r["path"]))


class WebviewCase(harness.E2ETestCase):
    def setUp(self):
        super().setUp()
        self.client = None
        self.tray = None
        self.tray_item = None
        self.notes = None

    # Client and pages
    def launch(self, tray=False, notifications=False, audio=False):
        """Starts the desktop peers asked for, then the client; returns the dashboard's load."""
        if tray:
            self.tray = self.start_tray_host()
        if notifications:
            self.notes = self.start_notification_server()
        if audio:
            self.start_audio_source()
        since = self.portal.mark()
        self.client = self.start_client()
        try:
            load = self.wait_for_load(timeout=90, since=since, href=DASHBOARD, client=self.client)
            self.wait_for_window()
            if tray:
                self.tray_item = self.tray.wait_for_item(abort=self._abort_if_exited(self.client))
        except AssertionError as e:
            raise AssertionError(f"{e}\n{self.failure_context()}") from None
        return load

    def js(self, js, match="", timeout=20):
        try:
            return self.run_in_page(js, match, timeout)
        except AssertionError as e:
            raise AssertionError(f"{e}\n{self.failure_context()}") from None

    def value(self, js, match=""):
        result = self.js(js, match)
        self.assertTrue(result["ok"], result)
        return result["value"]

    def go(self, path, match="", timeout=30):
        """Has the page whose address contains `match` open `path`; returns the new load."""
        since = self.portal.mark()
        self.js(f"setTimeout(function(){{location.assign({json.dumps(path)})}},50),null", match)
        return self.wait_for_load(timeout=timeout, since=since, path=path, client=self.client)

    def reload(self, match=""):
        since = self.portal.mark()
        self.js("setTimeout(function(){location.reload()},50),null", match)
        return self.wait_for_load(timeout=30, since=since, client=self.client)

    def click_tray(self, label):
        return self.tray.click(self.tray_item, label)

    def tray_entry(self, label):
        return next(e for e in self.tray.menu(self.tray_item) if e["label"] == label)

    # Offline screen
    def offline_warnings(self):
        return [m for m in map(OFFLINE_WARN.match, self.profile.log_lines()) if m]

    def wait_for_offline_warning(self, count, timeout=30):
        """Waits for the `count`-th Warn line of the screen; returns (web status, HTTP status)."""
        def found():
            if not self.client.alive():
                raise AssertionError("the client ended:\n" + self.client.output(3000))
            w = self.offline_warnings()
            return w[count - 1] if len(w) >= count else None

        try:
            m = harness.wait_until(found, timeout, what=f"offline-screen Warn line {count}")
        except AssertionError as e:
            raise AssertionError(f"{e}\n{self.failure_context()}") from None
        return int(m.group(1)), int(m.group(2))

    def wait_for_screen(self, name, timeout=20):
        """Waits until the window shows the offline screen (its dark background fills most of
        the window); keeps the screenshot as `name`.png. Its texts cannot be read back: WebKit
        copies nothing from a data: document, so the screenshot is there to look at."""
        last = {}

        def shown():
            if not self.window_visible():
                return False
            last["share"] = self.color_share(self.screenshot(name), OFFLINE_BACKGROUND)
            return last["share"] > 0.8

        try:
            harness.wait_until(shown, timeout, interval=1.0, what="the offline screen")
        except AssertionError as e:
            raise AssertionError(f"{e}; background share {last.get('share')}") from None

    def lose_connection_on_next_navigation(self, target="/chat", match=""):
        """Pauses the portal after arming the page to open `target` once it is unreachable."""
        self.js(harness.leave_when_unreachable(target), match)
        self.portal.pause()

    def probes(self, since=0):
        return [r for r in self.portal.requests()[since:] if is_probe(r)]


class OfflineScreen(WebviewCase):
    def test_lost_connection_shows_screen_that_returns_by_itself(self):
        self.launch()
        self.lose_connection_on_next_navigation("/chat")
        self.assertEqual(self.wait_for_offline_warning(1), (CANNOT_CONNECT, 0))
        self.wait_for_screen("offline-ru")
        w = self.main_window()
        self.assertEqual(len([i for i in map(self.window_info, self.window_ids())
                              if i and i["viewable"]]), 1, "one window titled Velmora")
        self.assertTrue(w["viewable"])

        # The portal answers again: the next probe finds the icon and the screen goes back to
        # the address that failed.
        since = self.portal.mark()
        resumed = time.time()
        self.portal.resume()
        back = self.wait_for_request(
            lambda r: r["method"] == "GET" and r["host"] == "velmora.com" and r["path"] == "/chat",
            timeout=PROBE_INTERVAL + 15, since=since, what="the failed address to be requested",
            client=self.client)
        probes = self.probes(since)
        self.assertTrue(probes, "the screen returned without probing the portal")
        self.assertLessEqual(probes[0]["t"], back["t"])
        stamp = int(PROBE.match(probes[0]["path"]).group(1)) / 1000
        self.assertLess(abs(stamp - probes[0]["t"]), 60, "the probe's query is the page's clock")
        self.assertLess(back["t"] - resumed, PROBE_INTERVAL + 5,
                        "the screen took longer than a probe interval to return")
        load = self.wait_for_load(since=since, href="https://velmora.com/chat", client=self.client)
        # location.replace: the screen is not left in the history.
        self.assertEqual(self.value("history.length"), 2, load)
        self.assertEqual(len(self.offline_warnings()), 1)

    def test_retry_returns_at_once(self):
        self.launch()
        # No probe ever gets its answer (the portal holds the icon far longer than this test
        # runs): only Retry can bring the page back, and a Retry that waited for a probe, the
        # next scheduled one or one of its own, would never return.
        self.portal.set_delay("/brand/icon-32.png", 600)
        self.lose_connection_on_next_navigation("/tasks/42")
        self.assertEqual(self.wait_for_offline_warning(1), (CANNOT_CONNECT, 0))
        self.portal.resume()
        self.wait_for_screen("offline-retry")

        since = self.portal.mark()
        self.send_keys(self.main_window()["id"], "Tab", "Return")
        self.wait_for_request(
            lambda r: r["method"] == "GET" and r["path"] == "/tasks/42", timeout=10, since=since,
            what="Retry to open the failed address", client=self.client)
        self.wait_for_load(since=since, href="https://velmora.com/tasks/42", client=self.client)

    def test_gateway_errors_outside_the_api(self):
        self.launch()
        # (path, status, whether the screen replaces the answer)
        cases = [
            ("/api/x", 503, False),
            ("/dashboard", 503, True),
            ("/", 502, True),
            ("/api/reports/7", 504, False),
        ]
        shown = 0
        current = "/dashboard"
        for path, status, screen in cases:
            with self.subTest(path=path, status=status):
                # The error page is a fixture page where the screen is not expected, so that the
                # test can tell it stayed; otherwise a bare error page.
                self.portal.set_status(path, status, page=not screen)
                since = self.portal.mark()
                self.js(f"setTimeout(function(){{location.assign({json.dumps(path)})}},50),null",
                        current)
                if not screen:
                    load = self.wait_for_load(since=since, path=path, client=self.client)
                    # The page then asks for an address the client refuses with a Warn line:
                    # that is decided after the page's own load has finished, and with it
                    # whether the screen replaces the page.
                    refused = "не открыта ссылка со схемой «velmora-end»"
                    before = sum(refused in l for l in self.profile.log_lines())
                    self.js("setTimeout(function(){location.href='velmora-end:probe'},50),null",
                            path)
                    harness.wait_until(
                        lambda: sum(refused in l for l in self.profile.log_lines()) > before,
                        15, what="the refused address's Warn line")
                    self.assertEqual(len(self.offline_warnings()), shown)
                    self.assertEqual(self.probes(since), [])
                    again = self.js("location.href", path)
                    self.assertEqual(again["page"], load["page"], "the error page was replaced")
                else:
                    shown += 1
                    self.assertEqual(self.wait_for_offline_warning(shown)[1], status)
                    # The portal is up, so the probe loads and the screen tries the address again,
                    # which fails again and shows a fresh screen.
                    self.wait_for_request(is_probe, timeout=PROBE_INTERVAL + 15, since=since,
                                          what="a probe of the icon", client=self.client)
                    shown += 1
                    self.assertEqual(self.wait_for_offline_warning(shown)[1], status)
                    self.portal.clear_route(path)
                    self.wait_for_load(timeout=PROBE_INTERVAL + 20, since=since, path=path,
                                       client=self.client)
                self.portal.clear_route(path)
                current = path


class SimplifiedGraphics(WebviewCase):
    def state(self):
        return self.value("(function(){var el=document.getElementById('vl-lite');"
                          "var orbs=getComputedStyle(document.querySelector('.app-orbs')).display;"
                          "return {css: el ? el.textContent : null, orbs: orbs,"
                          " stored: localStorage.getItem('vl-lite')}})()")

    def test_tray_item_toggles_the_style_and_reloads_keep_it(self):
        self.launch(tray=True)
        pref = os.path.join(self.profile.app_config, "lite-graphics")
        start = self.state()
        self.assertEqual((start["css"], start["orbs"]), (None, "block"), start)
        self.assertEqual(self.tray_entry(TRAY_LITE_RU)["toggle-state"], 0)

        for on in (True, False):
            with self.subTest(on=on):
                self.click_tray(TRAY_LITE_RU)
                want_css, want_orbs = (LITE_CSS, "none") if on else (None, "block")
                now = harness.wait_until(
                    lambda: (lambda s: s if s["css"] == want_css else None)(self.state()), 10,
                    what=f"the style element vl-lite to be {'added' if on else 'removed'}")
                self.assertEqual(now["orbs"], want_orbs)
                self.assertTrue(now["stored"].endswith(":1" if on else ":0"), now)
                self.assertEqual(self.tray_entry(TRAY_LITE_RU)["toggle-state"], int(on))
                with open(pref, encoding="utf-8") as f:
                    self.assertEqual(f.read(), "on" if on else "off")

                # A reload within the run keeps the state (the page's local storage).
                before = self.js("1")["page"]
                reloaded = self.reload()
                self.assertNotEqual(reloaded["page"], before, "the page was not reloaded")
                after = self.state()
                self.assertEqual((after["css"], after["orbs"]), (want_css, want_orbs), after)


class MediaPermissions(WebviewCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        harness.require_microphone()

    def ask_media(self, match, timeout=30):
        """Starts getUserMedia in the page; returns (script id, mark, dialogs seen meanwhile):
        waits until either the page answered or a dialog appeared."""
        since = self.portal.mark()
        cid = self.portal.queue_script(GET_USER_MEDIA, match)

        def settled():
            if not self.client.alive():
                raise AssertionError("the client ended:\n" + self.client.output(3000))
            dialogs = self.dialog_windows()
            done = [r for r in self.reports(since) if r.get("type") == "result"
                    and r.get("id") == cid]
            return (dialogs, done) if dialogs or done else None

        dialogs, done = harness.wait_until(settled, timeout, interval=0.3,
                                           what=f"getUserMedia on {match} to settle or ask")
        return cid, since, dialogs, done[0] if done else None

    def answer_of(self, cid, since):
        return self.wait_for_report(lambda r: r.get("type") == "result" and r.get("id") == cid,
                                    timeout=20, since=since, client=self.client)["value"]

    def assert_asked_and_blocked(self, match, name):
        """getUserMedia in the document at `match` brings up the question before any answer;
        the user closes it (Escape) and the call fails as blocked."""
        cid, since, dialogs, done = self.ask_media(match)
        if dialogs:
            self.screenshot(f"asks-{name}")
        self.assertIsNone(done, f"{name} got an answer without the user: {done}")
        self.assertEqual(len(dialogs), 1, dialogs)
        self.send_keys(dialogs[0]["id"], "Escape")
        self.assertEqual(self.answer_of(cid, since), {"error": "NotAllowedError"})
        harness.wait_until(lambda: not self.dialog_windows(), 10, what="the question to close")

    def test_meeting_pages_get_the_microphone_and_other_pages_ask(self):
        self.launch(audio=True)
        self.go("/chat")
        self.assert_asked_and_blocked("/chat", "chat")

        for path in ("/meet/room-7", "/meet"):
            with self.subTest(path=path):
                self.go(path)
                cid, since, dialogs, done = self.ask_media(path)
                self.assertEqual(dialogs, [], "a meeting page was asked")
                self.assertEqual(done["value"], {"tracks": ["audio:live"]}, done)

        # A frame of another site inside a meeting page asks for itself: the user is asked.
        since = self.portal.mark()
        self.js("setTimeout(function(){location.assign('/meet/room-9?frame='+"
                "encodeURIComponent('https://outside.example/embed'))},50),null", "/meet")
        self.wait_for_load(since=since, href="https://outside.example/embed", client=self.client)
        self.assert_asked_and_blocked("outside.example/embed", "frame")
        # The meeting page around it is still granted by itself.
        cid, since, dialogs, done = self.ask_media("/meet/room-9")
        self.assertEqual(dialogs, [], "the meeting page was asked")
        self.assertEqual(done["value"], {"tracks": ["audio:live"]}, done)

    # A frame's call that fails before anyone is asked leaves nothing behind: the meeting's own
    # call right after it is still granted silently, and not judged as the frame's.
    def test_a_frames_failed_call_does_not_take_the_meetings_grant(self):
        self.launch(audio=True)
        since = self.portal.mark()
        self.js("setTimeout(function(){location.assign('/meet/room-9?frame='+"
                "encodeURIComponent('https://outside.example/embed'))},50),null")
        self.wait_for_load(since=since, href="https://outside.example/embed", client=self.client)
        failed = self.value("navigator.mediaDevices.getUserMedia({}).then("
                            "function(){return 'granted'},function(e){return e.name})",
                            "outside.example/embed")
        self.assertEqual(failed, "TypeError")
        cid, since, dialogs, done = self.ask_media("/meet/room-9")
        if dialogs:
            self.send_keys(dialogs[0]["id"], "Escape")
        self.assertEqual(dialogs, [], "the meeting page was asked")
        self.assertEqual(done["value"], {"tracks": ["audio:live"]}, done)

    # A grant is for the request that got it: a later page of the same origin, reached by the
    # page's own navigation, is asked again.
    def test_a_meeting_grant_does_not_carry_over_to_other_pages(self):
        self.launch(audio=True)
        self.go("/meet/room-7")
        cid, since, dialogs, done = self.ask_media("/meet/room-7")
        self.assertEqual(done["value"], {"tracks": ["audio:live"]}, done)
        self.go("/chat")
        self.assert_asked_and_blocked("/chat", "chat-after-the-meeting")


class Downloads(WebviewCase):
    SIZE = 200000

    def folder_entries(self):
        try:
            return os.listdir(os.path.join(self.profile.home, "Downloads"))
        except FileNotFoundError:
            return []

    def start_download(self, hold):
        before = len(self.folder_entries())
        path = f"/files/report.pdf?size={self.SIZE}&hold={hold}"
        self.js("(function(){var a=document.createElement('a');a.href=%s;a.download='';"
                "document.body.appendChild(a);a.click();a.remove()})(),null" % json.dumps(path))
        # The portal logs the request before it answers; the download has started in the
        # client once WebKit has created its file.
        harness.wait_until(lambda: len(self.folder_entries()) > before, 30,
                           what=f"download {hold} to start ({self.folder_entries()})")

    def downloaded(self):
        """Names of the files in the download folder with their full size."""
        folder = os.path.join(self.profile.home, "Downloads")
        try:
            names = os.listdir(folder)
        except FileNotFoundError:
            return []
        def size(name):  # WebKit renames its partial file when the download ends
            try:
                return os.path.getsize(os.path.join(folder, name))
            except FileNotFoundError:
                return -1

        return sorted(n for n in names if size(n) == self.SIZE)

    def ask_quit(self, expect_question):
        self.tray.click(self.tray_item, TRAY_QUIT_RU)
        if expect_question:
            dialogs = harness.wait_until(self.dialog_windows, 15, interval=0.3,
                                         what="the quit question")
            self.screenshot(f"quit-question-{len(self.downloaded())}")
            self.send_keys(dialogs[0]["id"], "Escape")  # No
            harness.wait_until(lambda: not self.dialog_windows(), 10, what="the question to close")
            self.assertTrue(self.client.alive(), "the client quit although the user said no")
        else:
            code = self.client.wait_exit(15)
            self.assertEqual(code, 0, f"the client did not quit at once\n{self.failure_context()}")

    def quit_once_idle(self, timeout=20):
        """Quit after the last download: WebKit reports its end a moment after the file is
        complete, so a question meanwhile is answered No and Quit clicked again, within
        `timeout`; then the client must exit with 0 without a question."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.tray.click(self.tray_item, TRAY_QUIT_RU)
            except harness.HarnessError:
                # A client that quits at once may leave before it answers the click.
                if self.client.alive():
                    raise
            outcome = harness.wait_until(
                lambda: "exited" if not self.client.alive() else
                ("asked" if self.dialog_windows() else None), 15, interval=0.2,
                what="the client to quit or ask")
            if outcome == "exited":
                self.assertEqual(self.client.wait_exit(5), 0, self.failure_context())
                return
            self.assertLess(time.monotonic(), deadline,
                            "Quit still asks although no download runs")
            self.send_keys(self.dialog_windows()[0]["id"], "Escape")
            harness.wait_until(lambda: not self.dialog_windows(), 10, what="the question to close")

    def test_running_downloads_make_quit_ask(self):
        self.launch(tray=True)
        self.start_download("a")
        self.start_download("b")
        self.ask_quit(expect_question=True)  # two downloads run

        self.portal.release("a")
        harness.wait_until(lambda: len(self.downloaded()) == 1, 30, what="one download to end")
        self.ask_quit(expect_question=True)  # one still runs

        self.portal.release("b")
        harness.wait_until(lambda: len(self.downloaded()) == 2, 30, what="both downloads to end")
        self.assertEqual(self.downloaded(), ["report (1).pdf", "report.pdf"])
        self.quit_once_idle()  # nothing runs: Quit exits


class SendLog(WebviewCase):
    def test_log_goes_to_the_page_or_a_notice_when_offline(self):
        self.launch(tray=True, notifications=True)
        # A start without trouble leaves the log empty: a refused link writes a line into it.
        self.js("setTimeout(function(){location.href='velmora-test:log-line'},50),null")
        harness.wait_until(lambda: self.profile.log_lines(), 15, what="a line in the log file")
        since = self.portal.mark()
        self.click_tray(TRAY_SEND_LOG_RU)
        call = self.wait_for_report(lambda r: r.get("type") == "desktop", since=since,
                                    what="the page's sendLog to be called", client=self.client)
        self.assertEqual(call["fn"], "sendLog")
        self.assertEqual(len(call["args"]), 1, call)
        text = call["args"][0]
        header = VERSION_HEADER.format("false", "ru")
        self.assertTrue(text.startswith(header), text[:200])
        with open(self.profile.log_file, encoding="utf-8", errors="replace") as f:
            current = f.read()
        tail = text[len(header):]
        self.assertTrue(tail, "no log text after the header")
        self.assertTrue(current.startswith(tail), "the text is not the log file's content")

        # On the offline screen no page can take it: a notice says so.
        self.lose_connection_on_next_navigation("/chat")
        self.wait_for_offline_warning(1)
        self.wait_for_screen("offline")
        before = len(self.notes.notifications())
        self.click_tray(TRAY_SEND_LOG_RU)
        notes = harness.wait_until(
            lambda: self.notes.notifications()[before:], 15, what="a notice from send_log")
        self.assertEqual([(n["summary"], n["body"]) for n in notes], [(LOG_OFFLINE_RU, "")])


if __name__ == "__main__":
    unittest.main()
