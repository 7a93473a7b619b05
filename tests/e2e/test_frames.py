"""Frames of another site inside portal pages (a widget, an ad, a compromised embed): what they can
start by themselves and what needs the user's click in them.

The hostile frame is a fixture page of outside.example inside a portal page; the tests run scripts
in it like in any fixture page, and click in it with xdotool where the user's input is wanted."""

import json
import os
import re
import unittest
import urllib.parse

import harness
from test_bridge import DASHBOARD, BridgeCase, log_warn

FRAME = "https://outside.example/embed"
MEETING_WITH_FRAME = "https://velmora.com/meet/room-7?frame=" + urllib.parse.quote(FRAME, safe="")
WINDOW_REFUSED = "окно из фрейма без действия пользователя не открыто: {}"
DOWNLOAD_REFUSED = "скачивание без действия пользователя отклонено: {}"


def log_warn_downloads(message):
    return re.compile(r"^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[velmora_desktop::downloads\]"
                      r"\[WARN\] " + re.escape(message) + "$")


class FrameCase(BridgeCase):
    def open_framed(self, top_href, top_match):
        """Has the current page open `top_href`, which embeds FRAME; returns the top page's load
        once the frame's document runs too."""
        since = self.portal.mark()
        self.later(f"location.assign({json.dumps(top_href)})", top_match)
        full = urllib.parse.urljoin(DASHBOARD, top_href)
        load = self.wait_for_load(timeout=30, since=since, href=full, client=self.client)
        self.wait_for_load(timeout=30, since=since, href=FRAME, client=self.client)
        return load

    def add_button(self, onclick):
        """A button at the top of the frame's document that runs `onclick` when clicked."""
        js = ("(function(){var b=document.createElement('button');b.id='act';"
              "b.textContent='Act';b.style.cssText='display:block;width:200px;height:40px';"
              "b.onclick=function(){%s};document.body.insertBefore(b,document.body.firstChild);"
              "return null})()" % onclick)
        self.run_js(js, FRAME)

    def click_in_frame(self, element_js, top_match):
        """Clicks the middle of the element `element_js` (an expression in the frame) as the user
        does, through the X server."""
        inner = self.run_js("(function(){var e=%s;e.scrollIntoView();var r=e.getBoundingClientRect();"
                            "return [r.left+r.width/2,r.top+r.height/2];})()" % element_js,
                            FRAME)["value"]
        outer = self.run_js("(function(){var f=document.getElementById('frame');"
                            "f.scrollIntoView();var r=f.getBoundingClientRect();"
                            "return [r.left+f.clientLeft,r.top+f.clientTop];})()",
                            top_match)["value"]
        window = self.wait_for_window()
        self.env.x(["xdotool", "mousemove", str(window["x"] + int(outer[0] + inner[0])),
                    str(window["y"] + int(outer[1] + inner[1])), "click", "1"], check=True)

    def wait_warned(self, pattern, what):
        harness.wait_until(lambda: any(pattern.match(l) for l in self.profile.log_lines()), 20,
                           what=what)

    def desktop_calls(self, since):
        return [r for r in self.reports(since) if r.get("type") == "desktop"]


class FrameWindows(FrameCase):
    def test_a_frame_opens_windows_only_with_the_users_click(self):
        self.launch()
        framed = self.open_framed("/__framed?src=" + urllib.parse.quote(FRAME, safe=""),
                                  DASHBOARD)
        top = "/__framed"
        since = self.portal.mark()
        # From a timer, without any input: another site, a mail address, a portal section, the
        # portal on another port and a sign-in page. Nothing reaches the desktop or the page.
        targets = ("https://example.com/popup-from-frame", "mailto:frame@example.com?attach=/etc/passwd",
                   "https://velmora.com/tasks/5", "https://velmora.com:8443/chat",
                   "https://login.microsoftonline.com/common/oauth2")
        for target in targets:
            with self.subTest(target=target):
                self.run_js(f"setTimeout(function(){{window.open({json.dumps(target)})}},10),null",
                            FRAME)
                self.wait_warned(log_warn(WINDOW_REFUSED.format(target)),
                                 f"the refusal of {target}")
        self.assertEqual(self.opened(), [])
        self.assertEqual(self.desktop_calls(since), [])
        self.assert_page_stayed(framed, top)
        self.assertEqual([r for r in self.reports(since) if r.get("type") == "load"], [])

        # The same with the user's click in the frame: routed as for the page itself.
        self.add_button("window.open('https://example.com/clicked');"
                        "window.open('https://velmora.com/tasks/9')")
        since = self.portal.mark()
        self.click_in_frame("document.getElementById('act')", top)
        self.assertEqual(self.wait_opened(1), ["https://example.com/clicked"])
        rep = self.wait_for_report(lambda r: r.get("type") == "desktop", since=since,
                                   what="the page's open for the frame's click",
                                   client=self.client)
        self.assertEqual((rep["fn"], rep["args"], rep["page"]), ("open", ["/tasks/9", None],
                                                                 framed["page"]))

    def test_a_frame_cannot_replace_a_busy_meeting(self):
        self.launch()
        meeting = self.open_framed(MEETING_WITH_FRAME, DASHBOARD)
        top = "/meet/room-7"
        self.assertTrue(self.invoke("set_busy", {"busy": True}, top)["ok"])
        # With the user's click, so that only the meeting's guard stands in the way: a sign-in
        # page, the portal on another port, a portal file and a portal section; the address for
        # the desktop last, as the sign that the others have been decided.
        self.add_button("window.open('https://login.microsoftonline.com/common/oauth2');"
                        "window.open('https://velmora.com:8443/chat');"
                        "window.open('https://velmora.com/guide.html');"
                        "window.open('https://velmora.com/tasks/3');"
                        "window.open('https://example.com/after-meeting')")
        since = self.portal.mark()
        self.click_in_frame("document.getElementById('act')", top)
        self.assertEqual(self.wait_opened(1), ["https://example.com/after-meeting"])
        self.assert_page_stayed(meeting, top)
        self.assertEqual([r for r in self.reports(since) if r.get("type") in ("load", "desktop")],
                         [])
        self.assertEqual([r["path"] for r in self.portal.requests()[since:]
                          if r["path"].startswith(("/guide.html", "/chat", "/common"))], [])
        self.assertEqual([l for l in self.profile.log_lines() if "окно из фрейма" in l], [])
        # Still busy and still the meeting: its own commands are its own.
        result = self.invoke("set_unread", {"count": 1}, top)
        self.assertEqual((result["ok"], result["page"]), (True, meeting["page"]), result)


class FrameDownloads(FrameCase):
    def folder(self):
        try:
            return sorted(os.listdir(os.path.join(self.profile.home, "Downloads")))
        except FileNotFoundError:
            return []

    def test_frames_of_other_sites_save_nothing_by_themselves(self):
        self.launch()
        framed = self.open_framed("/__framed?src=" + urllib.parse.quote(FRAME, safe=""),
                                  DASHBOARD)
        top = "/__framed"
        # A frame whose document is an attachment, and a link with download clicked by script.
        attachment = "https://outside.example/files/report.pdf?n=1"
        self.run_js("(function(){var f=document.createElement('iframe');f.src=%s;"
                    "document.body.appendChild(f);return null})()" % json.dumps(attachment), FRAME)
        self.wait_warned(log_warn_downloads(DOWNLOAD_REFUSED.format(attachment)),
                         "the refusal of the frame's attachment")
        clicked = "https://outside.example/files/report.pdf?n=2"
        self.run_js("(function(){var a=document.createElement('a');a.href=%s;a.download='';"
                    "document.body.appendChild(a);a.click();return null})()" % json.dumps(clicked),
                    FRAME)
        # Refused too, but not written down again: one line a minute for the frame's site (the
        # page's own download below, asked for later, is then the only file).
        self.assertEqual(self.folder(), [])

        # The page's own download, started by its script, goes ahead.
        self.run_js("(function(){var a=document.createElement('a');a.href='/api/export?n=3';"
                    "a.download='';document.body.appendChild(a);a.click();return null})()", top)
        harness.wait_until(lambda: self.folder() == ["export.csv"], 30,
                           what=f"the page's download (folder: {self.folder()})")
        self.assertFalse([l for l in self.profile.log_lines()
                          if log_warn_downloads(DOWNLOAD_REFUSED.format(clicked)).match(l)])

        # A download the user starts with a click in the frame goes ahead too.
        self.add_button("var a=document.createElement('a');a.href='/files/report.pdf?n=4';"
                        "a.download='';document.body.appendChild(a);a.click()")
        self.click_in_frame("document.getElementById('act')", top)
        harness.wait_until(lambda: self.folder() == ["export.csv", "report.pdf"], 30,
                           what=f"the clicked download (folder: {self.folder()})")
        self.assert_page_stayed(framed, top)
        refused = [l for l in self.profile.log_lines() if "скачивание без действия" in l]
        self.assertEqual(len(refused), 1, refused)  # the frame's site, once a minute


if __name__ == "__main__":
    unittest.main()
