"""The page bridge end to end: host commands called by portal pages, and where the main webview's
links, new-window requests and navigations go.

Addresses handed to the desktop are caught by a recorder that the test profile makes the default
handler of mailto, tel, http and https (Profile.install_url_recorder)."""

import json
import os
import re
import unittest

import harness

DASHBOARD = "https://velmora.com/dashboard"
MEETING = "https://velmora.com/meet/room-7"
EXTERNAL_SCHEMES = ("mailto", "tel", "http", "https")

# One well-formed call of each host command.
VALID_CALLS = [
    ("notify", {"title": "Bridge check", "body": None, "kind": "bell"}),
    ("set_unread", {"count": 3}),
    ("set_locale", {"locale": "en"}),
    ("set_busy", {"busy": False}),
    ("set_theme", {"theme": "light"}),
]


def not_allowed(name):
    return f"Command {name} not allowed by ACL"


def log_warn(message):
    """A pattern for one Warn line of the client's log file with `message`."""
    return re.compile(r"^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[velmora_desktop\]\[WARN\] "
                      + re.escape(message) + "$")


class BridgeCase(harness.E2ETestCase):
    def setUp(self):
        super().setUp()
        self.opened_file = os.path.join(self.workdir, "opened.txt")
        self.profile.install_url_recorder(EXTERNAL_SCHEMES, self.opened_file)
        self.client = None

    # Client and pages
    def launch(self):
        """Starts the client; returns the load report of the dashboard it lands on."""
        since = self.portal.mark()
        self.client = self.start_client()
        try:
            return self.wait_for_load(timeout=90, since=since, href=DASHBOARD, client=self.client)
        except AssertionError as e:
            raise AssertionError(f"{e}\n{self.failure_context()}") from None

    def run_js(self, js, match):
        """Runs `js` in the page whose address contains `match`; the page's result report."""
        try:
            return self.run_in_page(js, match, timeout=20)
        except AssertionError as e:
            raise AssertionError(f"{e}\n{self.failure_context()}") from None

    def later(self, js, match):
        """Runs `js` in the page after its result is reported (for scripts that leave the page)."""
        self.run_js(f"setTimeout(function(){{{js}}},50),null", match)

    def go(self, href, match):
        """Has the page whose address contains `match` navigate to `href`; the new load report."""
        since = self.portal.mark()
        self.later(f"location.assign({json.dumps(href)})", match)
        return self.wait_for_load(timeout=30, since=since, href=href, client=self.client)

    def invoke(self, name, args, match):
        js = f"window.__vlBridge.invoke({json.dumps(name)},{json.dumps(args)})"
        return self.run_js(js, match)

    def assert_page_stayed(self, load, match):
        """The page of the load report `load` is still the one shown (not reloaded or replaced)."""
        now = self.run_js("location.href", match)
        self.assertEqual(now["page"], load["page"], f"the page was replaced: now {now['href']}")

    # The desktop's default handler
    def opened(self):
        try:
            with open(self.opened_file, encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_opened(self, count, timeout=20):
        return harness.wait_until(lambda: (lambda o: o if len(o) >= count else None)(self.opened()),
                                  timeout, what=f"{count} address(es) handed to the desktop "
                                  f"(so far {self.opened()})")


class HostCommands(BridgeCase):
    def assert_rejected(self, result, text):
        self.assertFalse(result["ok"], result)
        self.assertEqual(result["error"], text)
        # The promise rejects with the text itself.
        self.assertEqual(result["errorType"], "string", result)

    def test_commands_by_page_address(self):
        self.launch()

        # Both forms of the portal domain: every command resolves with null.
        for href in (DASHBOARD, "https://www.velmora.com/chat"):
            if href != DASHBOARD:
                self.go(href, DASHBOARD)
            for name, args in VALID_CALLS:
                with self.subTest(page=href, command=name):
                    result = self.invoke(name, args, href)
                    self.assertEqual((result["ok"], result["value"], result["href"]),
                                     (True, None, href), result)

        # The sister organisation's domain, a sign-in provider and the portal domain on another
        # port are shown in the window but may call nothing. (Plain http pages are never shown:
        # see Links.test_links_leave_for_the_default_handler.)
        previous = "https://www.velmora.com/chat"
        for href in ("https://velcargo.az/dashboard",
                     "https://login.microsoftonline.com/common/oauth2",
                     "https://velmora.com:8443/chat"):
            self.go(href, previous)
            previous = href
            for name, args in VALID_CALLS:
                with self.subTest(page=href, command=name):
                    self.assert_rejected(self.invoke(name, args, href), not_allowed(name))

    def test_names_and_argument_rules(self):
        self.launch()
        invalid = "invalid args `count` for command `set_unread`: {}"
        cases = [
            ("set_unread", {"count": 0}, None),
            ("set_unread", {"count": 1}, None),
            ("set_unread", {"count": 4294967295}, None),
            ("set_unread", {"count": -1},
             invalid.format("invalid value: integer `-1`, expected u32")),
            ("set_unread", {"count": 4294967296},
             invalid.format("invalid value: integer `4294967296`, expected u32")),
            ("set_unread", {"count": 2.5},
             invalid.format("invalid type: floating point `2.5`, expected u32")),
            ("set_unread", {"count": "3"},
             invalid.format('invalid type: string "3", expected u32')),
            ("set_unread", {}, "command set_unread missing required key count"),
            ("notify", {"body": "no title"}, "command notify missing required key title"),
            ("set_busy", {"busy": 1},
             "invalid args `busy` for command `set_busy`: invalid type: integer `1`, "
             "expected a boolean"),
            ("set_theme", {"theme": "Dark"}, None),
            ("set_title", {"title": "x"}, not_allowed("set_title")),
            ("Notify", {"title": "x"}, not_allowed("Notify")),
        ]
        for name, args, rejection in cases:
            with self.subTest(command=name, args=args):
                result = self.invoke(name, args, DASHBOARD)
                if rejection is None:
                    self.assertEqual((result["ok"], result["value"]), (True, None), result)
                else:
                    self.assert_rejected(result, rejection)
        self.assertTrue(self.client.alive(), self.client.output())

    def test_embedded_frames_cannot_call_commands(self):
        # Only the page itself gets the bridge: a frame inside a portal page, whatever its
        # address, reaches neither the page-side object nor the host behind it.
        tray = self.start_tray_host()
        self.launch()
        item = tray.wait_for_item(abort=self._abort_if_exited(self.client))
        for count, src in enumerate( ("https://velcargo.az/frame-probe", "https://www.velmora.com/frame-probe"), 2):
            with self.subTest(frame=src):
                since = self.portal.mark()
                framed = f"'/__framed?src='+encodeURIComponent({json.dumps(src)})"
                self.later(f"location.assign({framed})", "https://velmora.com/")
                self.wait_for_load(timeout=30, since=since, href=src, client=self.client)
                probe = self.run_js("typeof window.__vlBridge", src)
                self.assertEqual(probe["value"], "undefined")
                # The page around the frame keeps its rights.
                outer = self.invoke("set_unread", {"count": count}, "/__framed?src=")
                self.assertEqual((outer["ok"], outer["value"]), (True, None), outer)
                harness.wait_until(lambda: tray.tooltip_title(item).endswith(f": {count}"), 15,
                                   what=f"the tooltip to count {count}")
                # No script message channel to the host exists in any document.
                raw = self.run_js("window.webkit.messageHandlers.velmora.postMessage("
                                  "{cmd:'set_unread',args:{count:7}})", src)
                self.assertFalse(raw["ok"], f"a frame on {src} called set_unread: {raw}")
                # Nor does a channel that takes the frame's call and merely answers with a
                # refusal: the page's next command comes after it, and the count it shows
                # again in new words is still the page's own.
                locale = "en" if count == 2 else "az"
                self.assertTrue(self.invoke("set_locale", {"locale": locale}, "/__framed?src=")["ok"])
                words = {"en": "Velmora — unread: ", "az": "Velmora — oxunmamış: "}[locale]
                harness.wait_until(lambda: tray.tooltip_title(item).startswith(words), 15,
                                   what=f"the tooltip in {locale}")
                self.assertEqual(tray.tooltip_title(item), f"{words}{count}")


class NewWindows(BridgeCase):
    def test_window_open_is_routed_and_never_opens_a_window(self):
        load = self.launch()
        here = "https://velmora.com/"

        # Portal sections go to the page's own router.
        for target, path in (("/tasks/42", "/tasks/42"),
                             ("https://velmora.com/tasks/42?x=1#c3", "/tasks/42?x=1#c3")):
            with self.subTest(target=target):
                since = self.portal.mark()
                self.run_js(f"window.open({json.dumps(target)}),null", here)
                rep = self.wait_for_report(lambda r: r.get("type") == "desktop", timeout=15,
                                           since=since, what=f"the page's open for {target}",
                                           client=self.client)
                self.assertEqual((rep["fn"], rep["args"]), ("open", [path, None]))
                self.assertEqual(rep["page"], load["page"])

        # Files and the API are loaded by the main webview itself (both are downloads here, so
        # the page stays).
        for target in ("/files/report.pdf", "/api/export"):
            with self.subTest(target=target):
                since = self.portal.mark()
                self.run_js(f"window.open({json.dumps(target)}),null", here)
                req = self.wait_for_request(
                    lambda r: r["method"] == "GET" and r["path"] == target, timeout=20,
                    since=since, what=f"GET {target}", client=self.client)
                self.assertEqual((req["scheme"], req["host"], req["port"]),
                                 ("https", "velmora.com", 443))
                self.assertTrue(req["ua"].endswith(" " + harness.USER_AGENT_MARK), req["ua"])
                self.assert_page_stayed(load, here)
        self.assertEqual(self.opened(), [])

        # A link with target=_blank clicked by the user takes the same route.
        rect = self.run_js("(function(){var e=document.getElementById('l-popup');"
                           "e.scrollIntoView();var r=e.getBoundingClientRect();"
                           "return [r.left+r.width/2,r.top+r.height/2];})()", here)["value"]
        window = self.wait_for_window()
        windows = sorted(self.window_ids())
        since = self.portal.mark()
        self.env.x(["xdotool", "mousemove", str(window["x"] + int(rect[0])),
                    str(window["y"] + int(rect[1])), "click", "1"], check=True)
        rep = self.wait_for_report(lambda r: r.get("type") == "desktop", timeout=15, since=since,
                                   what="the page's open for the clicked link", client=self.client)
        self.assertEqual((rep["fn"], rep["args"]), ("open", ["/tasks/7", None]))

        # Another site goes to the desktop.
        self.run_js("window.open('https://example.com/popup?a=1'),null", here)
        self.assertEqual(self.wait_opened(1), ["https://example.com/popup?a=1"])
        self.assert_page_stayed(load, here)

        # The portal on another port and a sign-in provider replace the page in the window.
        since = self.portal.mark()
        self.run_js("window.open('https://velmora.com:8443/chat'),null", here)
        self.wait_for_load(since=since, href="https://velmora.com:8443/chat", client=self.client)
        since = self.portal.mark()
        self.run_js("window.open('https://login.microsoftonline.com/common/oauth2'),null",
                    "https://velmora.com:8443/chat")
        self.wait_for_load(since=since, href="https://login.microsoftonline.com/common/oauth2",
                           client=self.client)

        self.assertEqual(sorted(self.window_ids()), windows, "a window was created")
        self.assertEqual(len([w for w in map(self.window_info, windows) if w and w["viewable"]]),
                         1)
        self.assertEqual(self.opened(), ["https://example.com/popup?a=1"])


class Links(BridgeCase):
    def test_links_leave_for_the_default_handler(self):
        load = self.launch()
        here = "https://velmora.com/dashboard"
        cases = [
            ("l-mail", "mailto:a@b.c"),
            ("l-outside", "https://example.com/"),
            ("l-http", "http://velmora.com/chat"),
            ("l-tel", "tel:+994120000000"),
        ]
        for n, (link, address) in enumerate(cases, 1):
            with self.subTest(link=link):
                self.later(f"document.getElementById({json.dumps(link)}).click()", here)
                self.assertEqual(self.wait_opened(n)[-1], address)
                self.assert_page_stayed(load, here)

        # The handler runs in the environment the client was started with: what the client set
        # for its own toolkit, engine and spell checker stays with the client.
        with open(self.opened_file + ".env", encoding="utf-8") as f:
            names = {line.split("=", 1)[0] for line in f.read().splitlines()}
        self.assertEqual(names & {"GDK_GL", "WEBKIT_DISABLE_DMABUF_RENDERER", "ENCHANT_CONFIG_DIR",
                                  "__EGL_VENDOR_LIBRARY_FILENAMES"}, set())
        self.assertIn("DISPLAY", names)

        # A redirect to plain http is a navigation like any other.
        since = self.portal.mark()
        self.later("location.assign('/__redirect?to=http://velmora.com/chat')", here)
        self.assertEqual(self.wait_opened(len(cases) + 1)[-1], "http://velmora.com/chat")
        self.wait_for_request(lambda r: r["path"].startswith("/__redirect"), since=since)
        self.assert_page_stayed(load, here)
        self.assertEqual([r for r in self.portal.requests()[since:] if r["scheme"] == "http"], [])

        # Schemes the desktop is not given: refused, logged once each, nothing opened.
        for address, scheme in (("data:text/html,<p>data page</p>", "data"),
                                ("velmora-test:probe", "velmora-test")):
            with self.subTest(address=address):
                pattern = log_warn(f"не открыта ссылка со схемой «{scheme}»")
                self.later(f"location.href={json.dumps(address)}", here)
                harness.wait_until(
                    lambda: any(pattern.match(l) for l in self.profile.log_lines()), 15,
                    what=f"the Warn line for {scheme}")
                # The next refusal is logged after anything this one would add: a second
                # line, or the line of a late navigation's own refusal.
                last = log_warn("не открыта ссылка со схемой «velmora-end»")
                ends = sum(1 for l in self.profile.log_lines() if last.match(l))
                self.later("location.href='velmora-end:probe'", here)
                harness.wait_until(
                    lambda: sum(1 for l in self.profile.log_lines() if last.match(l)) > ends, 15,
                    what="the Warn line for velmora-end")
                self.assertEqual(sum(1 for l in self.profile.log_lines() if pattern.match(l)), 1)
                self.assertEqual(sum(1 for l in self.profile.log_lines() if last.match(l)),
                                 ends + 1)
                self.assert_page_stayed(load, here)

        self.assertEqual(self.opened(), [a for _, a in cases] + ["http://velmora.com/chat"])
        loads = [r["href"] for r in self.reports() if r.get("type") == "load"]
        self.assertEqual(loads, [DASHBOARD])

    # WebKitGTK asks its navigation policy about the loads of frames as well; a frame of another
    # site inside a portal page stays in its page and is not handed to the desktop.
    def test_frame_of_another_site_is_not_handed_to_the_desktop(self):
        self.launch()
        since = self.portal.mark()
        self.later("location.assign('/__framed?src='+encodeURIComponent("
                   "'https://outside.example/embed'))", DASHBOARD)
        self.wait_for_load(since=since, path="/__framed", client=self.client)
        # The other site answers: once its document runs in the frame, the load has passed
        # every decision, also the one taken when the response arrives.
        self.wait_for_report(lambda r: r.get("type") == "load"
                             and r.get("href") == "https://outside.example/embed",
                             since=since, what="the frame's document", client=self.client)
        self.assertEqual(self.opened(), [])


class PageBoundary(BridgeCase):
    """What a page can start by itself: navigations of the main frame are judged before any
    request of theirs leaves, frames keep to their page, and host commands go by the document
    that calls."""

    def leaked(self, since):
        """Requests since `since` that a refused navigation would have made."""
        return [f"{r['scheme']}://{r['host']}{r['path']}" for r in self.portal.requests()[since:]
                if r["scheme"] == "http" or r["host"] in harness.OUTSIDE_HOSTS]

    def test_page_started_navigations_are_judged_before_they_leave(self):
        self.launch()
        load = self.go(MEETING, DASHBOARD)
        self.assertEqual(self.invoke("set_busy", {"busy": True}, MEETING)["ok"], True)
        refresh = ("document.head.insertAdjacentHTML('beforeend','<meta http-equiv=\"refresh\" "
                   "content=\"0;url=https://outside.example/refreshed\">')")
        cases = [
            ("location.href='http://velmora.com/chat?q=1'", "http://velmora.com/chat?q=1"),
            ("location.href='https://outside.example/signin?token=once'",
             "https://outside.example/signin?token=once"),
            ("location.href='mailto:a@b.c'", "mailto:a@b.c"),
            (refresh, "https://outside.example/refreshed"),
        ]
        since = self.portal.mark()
        for n, (js, address) in enumerate(cases, 1):
            with self.subTest(address=address):
                self.later(js, MEETING)
                self.assertEqual(self.wait_opened(n)[-1], address)
                self.assert_page_stayed(load, MEETING)
                # The page is still the one shown: its commands are its own.
                result = self.invoke("set_unread", {"count": n}, MEETING)
                self.assertEqual((result["ok"], result["href"]), (True, MEETING), result)
        self.assertEqual(self.leaked(since), [])
        # One more address handed over: a second hand-over of an earlier one would be there
        # before it.
        self.later("location.href='mailto:last@b.c'", MEETING)
        self.assertEqual(self.wait_opened(len(cases) + 1)[-1], "mailto:last@b.c")
        self.assertEqual(self.opened(), [a for _, a in cases] + ["mailto:last@b.c"])

        # The busy report survived: while the meeting is busy a portal section asked for only
        # brings the window forward; once it is not busy, the page's router gets it.
        since = self.portal.mark()
        self.run_js("window.open('/tasks/41'),null", MEETING)
        self.invoke("set_busy", {"busy": False}, MEETING)
        self.run_js("window.open('/tasks/42'),null", MEETING)
        rep = self.wait_for_report(lambda r: r.get("type") == "desktop", since=since,
                                   what="the page's open", client=self.client)
        self.assertEqual((rep["fn"], rep["args"]), ("open", ["/tasks/42", None]))

    def test_pages_that_may_not_call_stay_refused_on_their_way_to_the_portal(self):
        self.launch()
        previous = DASHBOARD
        for href in ("https://velcargo.az/dashboard",
                     "https://login.microsoftonline.com/common/oauth2"):
            with self.subTest(page=href):
                self.go(href, previous)
                since = self.portal.mark()
                result = self.run_js(
                    "(function(){location.assign('https://velmora.com/chat');"
                    "return window.__vlBridge.invoke('set_theme',{theme:'dark'});})()", href)
                self.assertFalse(result["ok"], result)
                self.assertEqual(result["error"], not_allowed("set_theme"))
                self.assertEqual(result["href"], href)
                self.wait_for_load(since=since, href="https://velmora.com/chat",
                                   client=self.client)
                previous = "https://velmora.com/chat"

    def test_frames_keep_to_their_page(self):
        load = self.launch()
        here = DASHBOARD
        # Previews and generated documents in frames, and frames sent to mail and phone
        # addresses: none of them is the page's navigation.
        frames = ("['data:text/html,<p>preview</p>',"
                  "URL.createObjectURL(new Blob(['<p>generated</p>'],{type:'text/html'})),"
                  "'mailto:frame@b.c','about:blank']")
        self.run_js("(function(){var moved;%s.forEach(function(src,i){"
                    "var f=document.createElement('iframe');f.src=src;document.body.appendChild(f);"
                    "if(i==3)moved=f;});"
                    "setTimeout(function(){moved.contentWindow.location='tel:+994120000001';"
                    "setTimeout(function(){location.href='mailto:page@b.c'},0)},300);"
                    "return null})()" % frames, here)
        # The page itself then hands an address to the desktop: its navigation is decided
        # after every frame's, so by the time it is handed over, a frame's would have been too
        # (or refused with a Warn line).
        self.assertEqual(self.wait_opened(1), ["mailto:page@b.c"])
        warned = [l for l in self.profile.log_lines() if "не открыта ссылка" in l]
        self.assertEqual(warned, [])
        self.assert_page_stayed(load, here)

        # A link inside a frame of another site navigates that frame.
        since = self.portal.mark()
        self.later("location.assign('/__framed?src='+encodeURIComponent("
                   "'https://outside.example/frame-probe'))", here)
        framed = self.wait_for_load(since=since, path="/__framed", client=self.client)
        self.wait_for_load(since=since, href="https://outside.example/frame-probe",
                           client=self.client)
        since = self.portal.mark()
        self.later("document.getElementById('l-task').click()", "outside.example/frame-probe")
        self.wait_for_load(since=since, href="https://outside.example/tasks/42?x=1#c3",
                           client=self.client)
        self.assert_page_stayed(framed, "/__framed")
        self.assertEqual(self.opened(), ["mailto:page@b.c"])

        # The offline screen's one-time permit is still there for the screen: it shows, and
        # returns to the failed address by itself once the portal answers.
        self.run_js(harness.leave_when_unreachable("/chat"), "/__framed")
        self.portal.pause()
        harness.wait_until(
            lambda: any("экран ожидания" in l for l in self.profile.log_lines()), 30,
            what="the offline screen's Warn line")
        since = self.portal.mark()
        self.portal.resume()
        self.wait_for_load(timeout=30, since=since, href="https://velmora.com/chat",
                           client=self.client)
        self.assertEqual([l for l in self.profile.log_lines() if "не открыта ссылка" in l], [])
        self.assertEqual(self.opened(), ["mailto:page@b.c"])


if __name__ == "__main__":
    unittest.main()
