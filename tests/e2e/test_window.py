"""What the window offers beside the page: the browser keys (reload, find, print, zoom, history)
for keys the page does not take itself, downloads shown at the window's edge with Cancel, Open and
Show in folder, spell checking in the client's language, and the theme the page chooses."""

import json
import os
import re
import unittest
import urllib.parse

import harness

DASHBOARD = "https://velmora.com/dashboard"
CHAT = "https://velmora.com/chat"


class WindowCase(harness.E2ETestCase):
    def launch(self, *args, extra_env=None):
        since = self.portal.mark()
        self.client = self.start_client(*args, extra_env=extra_env)
        self.wait_for_load(since=since, path="/dashboard", client=self.client)
        if "--hidden" not in args:
            self.wid = self.wait_for_window()["id"]
        return self.client

    js = harness.E2ETestCase.page_value

    def keys(self, *keys):
        self.send_keys(self.wid, *keys)


class Keys(WindowCase):
    def press_and_load(self, key, href):
        since = self.portal.mark()
        self.keys(key)
        return self.wait_for_load(since=since, href=href, client=self.client)

    def press_and_arrive(self, key, href, button=None):
        """History moves may restore the page from the back-forward cache: no new load."""
        if button is None:
            self.keys(key)
        else:
            self.env.x(["xdotool", "click", str(button)], check=True)
        harness.wait_until(lambda: self.js("location.href", match="velmora.com") == href, 15,
                           what=f"{key} to reach {href}")

    def test_browser_keys_and_a_page_that_keeps_its_own(self):
        self.launch()
        # Reload.
        self.press_and_load("F5", DASHBOARD)
        self.press_and_load("ctrl+r", DASHBOARD)

        # Zoom for the run: fewer CSS pixels across the same window, and back.
        width = self.js("innerWidth")
        self.keys("ctrl+plus")
        harness.wait_until(lambda: self.js("innerWidth") < width, 10, what="zoom in")
        self.keys("ctrl+0")
        harness.wait_until(lambda: self.js("innerWidth") == width, 10, what="zoom reset")
        self.keys("ctrl+minus")
        harness.wait_until(lambda: self.js("innerWidth") > width, 10, what="zoom out")
        self.keys("ctrl+0")
        harness.wait_until(lambda: self.js("innerWidth") == width, 10, what="zoom reset")

        # Find in page: the bar's entry takes the focus from the page, the match is selected;
        # Escape closes the bar and gives the page the keys again. (English texts in the bar.)
        self.js('window.__vlBridge.invoke("set_locale",{locale:"en"})')
        self.js("window.__keysSeen = ''; document.addEventListener('keydown', "
                "function (e) { window.__keysSeen += e.key; }); true")
        self.keys("ctrl+f")
        harness.wait_until(lambda: self.js("document.hasFocus()") is False, 10,
                           what="the find bar to take the focus")
        self.js("window.__keysSeen = ''; true")  # the page sees Ctrl+F first: it may handle it
        self.send_keys(self.wid, "M", "e", "e", "t", "i", "n", "g", "Return")
        harness.wait_until(lambda: self.js("String(getSelection())") == "Meeting", 10,
                           what="the found text to be selected")
        # Return and Shift+Return move to the next and the previous match.
        where = ("(function(){var s=getSelection();if(!s.rangeCount)return '';"
                 "return String(s)+'@'+Math.round(s.getRangeAt(0).getBoundingClientRect().top)})()")

        def selected(want):
            return lambda: (lambda w: w if want(w) else None)(self.js(where))

        self.send_keys(self.wid, "ctrl+a", "C", "h", "a", "t")
        first = harness.wait_until(selected(lambda w: w.startswith("Chat@")), 10,
                                   what="a match of the new text to be selected")
        self.send_keys(self.wid, "Return")
        second = harness.wait_until(selected(lambda w: w.startswith("Chat@") and w != first), 10,
                                    what="the next match to be selected")
        self.send_keys(self.wid, "shift+Return")
        harness.wait_until(selected(lambda w: w == first), 10,
                           what=f"the previous match ({first}) to be selected again, not {second}")
        self.assertEqual(self.js("window.__keysSeen"), "", "the page saw keys typed into the bar")
        # The bar shows how many matches the page has, and that there are none.
        window = self.wait_for_window()
        label = (325, window["height"] - 42, 600, 42)  # right of the entry and its arrows

        def bar_says(text, shot):
            return lambda: re.search(rf"(^|\s){re.escape(text)}($|\s)",
                                     self.text_in(self.screenshot(shot), label))

        matches = self.js("document.body.innerText.match(/chat/gi).length")
        harness.wait_until(bar_says(f"Matches: {matches}", "find-bar"), 10,
                           what=f"the bar to count {matches} matches")
        self.send_keys(self.wid, "ctrl+a", "x", "y", "z", "z", "y")
        harness.wait_until(bar_says("Not found", "find-bar-none"), 10,
                           what="the bar to say nothing was found")
        self.keys("Escape")
        harness.wait_until(lambda: self.js("document.hasFocus()") is True, 10,
                           what="the page to have the focus again")
        self.send_keys(self.wid, "q")
        harness.wait_until(lambda: self.js("window.__keysSeen") == "q", 10,
                           what="the page to get the key typed after Escape")

        # History.
        since = self.portal.mark()
        self.js("location.assign('/chat'); true")
        self.wait_for_load(since=since, href=CHAT, client=self.client)
        self.press_and_arrive("alt+Left", DASHBOARD)
        self.press_and_arrive("alt+Right", CHAT)
        # The mouse's back and forward buttons (8 and 9), over the page.
        window = self.wait_for_window()
        self.env.x(["xdotool", "mousemove", str(window["x"] + 400), str(window["y"] + 300)],
                   check=True)
        self.press_and_arrive(None, DASHBOARD, button=8)
        self.press_and_arrive(None, CHAT, button=9)

        # Ctrl with the mouse wheel zooms too: up in, down out.
        width = self.js("innerWidth", match="velmora.com")
        for button, smaller in (("4", True), ("5", False)):
            self.env.x(["xdotool", "keydown", "ctrl", "click", button, "keyup", "ctrl"],
                       check=True)
            harness.wait_until(lambda: (self.js("innerWidth", match="velmora.com") < width)
                               == smaller and self.js("innerWidth", match="velmora.com") != width,
                               10, what=f"Ctrl+wheel button {button} to zoom")
            self.keys("ctrl+0")
            harness.wait_until(lambda: self.js("innerWidth", match="velmora.com") == width, 10,
                               what="zoom reset")

        # Print: the toolkit's print dialog, closed again.
        def print_dialogs():
            out = self.env.x(["xdotool", "search", "--onlyvisible", "--name", "^Print$"]).stdout
            return [int(w) for w in out.split()]

        self.keys("ctrl+p")
        dialogs = harness.wait_until(print_dialogs, 20, interval=0.3, what="the print dialog")
        self.screenshot("print-dialog", whole_screen=True)
        self.send_keys(dialogs[0], "Escape")
        harness.wait_until(lambda: not print_dialogs(), 10, what="the print dialog to close")

        # A page that handles Ctrl+F itself keeps it: no find bar takes the typing.
        since = self.portal.mark()
        self.js("location.assign('/chat?grabkeys'); true")
        self.wait_for_load(since=since, href=CHAT + "?grabkeys", client=self.client)
        self.js("window.__keysSeen = ''; document.addEventListener('keydown', function (e) {"
                " if (!e.ctrlKey && (e.key.length == 1 || e.key == 'Enter'))"
                " window.__keysSeen += e.key; }); true", match="grabkeys")
        since = self.portal.mark()
        self.keys("ctrl+f")
        self.wait_for_report(lambda r: r.get("type") == "key", since=since, client=self.client)
        # The typing reaches the page, Return last: no bar took it on the way.
        self.send_keys(self.wid, "C", "h", "a", "t", "Return")
        harness.wait_until(lambda: self.js("window.__keysSeen", match="grabkeys") == "ChatEnter",
                           10, what="the page to get the keys typed after its Ctrl+F")
        self.assertEqual(self.js("String(getSelection())", match="grabkeys"), "")


class Downloads(harness.DownloadsFolder, WindowCase):
    SIZE = 400000

    def start_download(self, query):
        since = self.portal.mark()
        path = "/files/report.pdf?" + query
        self.js("(function(){var a=document.createElement('a');a.href=%s;a.download='';"
                "document.body.appendChild(a);a.click();a.remove()})(),null" % json.dumps(path))
        self.wait_for_request(lambda r: r["path"] == path, since=since, client=self.client)

    def test_bar_cancel_and_show_in_folder(self):
        log = os.path.join(self.workdir, "file-manager.jsonl")
        self.env.start_peer([harness.PEER_PYTHON, os.path.join(harness.HERE, "file_manager.py"),
                             "--log", log], "org.freedesktop.FileManager1", "file-manager")
        self.launch()
        self.js('window.__vlBridge.invoke("set_locale",{locale:"en"})')

        # Cancel a running download: nothing of it stays in the download folder.
        self.start_download(f"size={self.SIZE}&hold=a")
        harness.wait_until(self.files, 15, what="the partial file")
        self.screenshot("download-running")
        self.keys("alt+c")
        harness.wait_until(lambda: not self.files(), 15, what="the partial file to be removed")
        self.portal.release("a")

        # A finished download: Show in folder hands its address to the file manager.
        self.start_download(f"size={self.SIZE}")
        harness.wait_until(lambda: self.files() == ["report.pdf"]
                           and os.path.getsize(os.path.join(self.folder(), "report.pdf"))
                           == self.SIZE, 15, what="the download to finish")
        target = "file://" + os.path.join(self.folder(), "report.pdf")

        def shown():
            self.keys("alt+s")
            try:
                with open(log) as f:
                    return [json.loads(line) for line in f]
            except FileNotFoundError:
                return []

        calls = harness.wait_until(shown, 20, interval=1.0, what="ShowItems at the file manager")
        self.screenshot("download-finished")
        self.assertEqual(calls[0]["method"], "ShowItems")
        self.assertEqual(calls[0]["uris"], [target])

    def test_server_names_failed_transfers_and_open(self):
        opened_file = os.path.join(self.workdir, "opened.txt")
        self.profile.install_url_recorder((), opened_file, mime_types=("application/pdf",))
        self.launch()
        self.js('window.__vlBridge.invoke("set_locale",{locale:"en"})')

        # Open hands the finished file to the desktop's application for its type. (First: the
        # bars of later downloads would share its Alt key, which then only moves the focus.)
        self.start_download("size=1000")
        harness.wait_until(lambda: "report.pdf" in self.files(), 15,
                           what="the download to finish")

        def opened():
            self.keys("alt+o")
            try:
                with open(opened_file) as f:
                    return f.read().splitlines()
            except FileNotFoundError:
                return []

        got = harness.wait_until(opened, 20, interval=1.0, what="the file handed to its application")
        self.assertEqual(got, [os.path.join(self.folder(), "report.pdf")])

        # A transfer that fails halfway: its partial file goes.
        self.start_download(f"size={self.SIZE}&hold=drop&drop=1&name=partial.pdf")
        harness.wait_until(lambda: "partial.pdf" in self.files(), 15, what="the partial file")
        self.portal.release("drop")
        harness.wait_until(lambda: self.files() == ["report.pdf"], 15,
                           what="the failed transfer's partial file to be removed")

        # Names the server suggests land in the download folder, cleaned: no way out of it, no
        # hidden file, no control or direction characters (the file's type adds its extension).
        home_before = sorted(os.listdir(self.profile.home))
        cases = [("../../.bashrc", "bashrc.pdf"),
                 ("a\x01b\u202ec.pdf", "a_b_c.pdf"),
                 # longer than a file name may be: shortened, the extension kept, with room
                 # for the engine's ".wkdownload" while it writes and a " (n)" for a name taken
                 ("x" * 300 + ".pdf", "x" * 234 + ".pdf")]
        for name, cleaned in cases:
            with self.subTest(name=name):
                self.start_download("size=1000&" + urllib.parse.urlencode({"name": name}))
                harness.wait_until(lambda: cleaned in self.files(), 15,
                                   what=f"{cleaned[:40]} in the download folder "
                                   f"(now {self.files()})")
        self.assertEqual(self.files(), sorted([c for _, c in cases] + ["report.pdf"]))
        self.assertEqual(sorted(os.listdir(self.profile.home)), home_before)

    def test_finished_download_while_hidden_is_announced(self):
        server = self.start_notification_server()
        self.launch("--hidden")
        self.start_download("size=1000")
        notes = harness.wait_until(
            lambda: [n for n in server.notifications() if n.get("summary") == "Файл скачан"], 20,
            what="the download-finished notification")
        self.assertEqual(notes[0].get("body"), "report.pdf")


class SpellChecking(WindowCase):
    FIELD = ("(function(){var t=document.createElement('textarea');t.id='spell';"
             "t.spellcheck=true;t.style.cssText='position:fixed;left:20px;top:20px;width:700px;"
             "height:120px;font:28px sans-serif;background:#fff;color:#000;z-index:9';"
             "document.body.appendChild(t);t.focus();return true})()")

    def red_marks(self, name):
        png = self.screenshot(name)
        out = harness._run(["convert", png, "-crop", "700x120+20+20", "-fx",
                            "(r>0.7&&g<0.35&&b<0.35)?1:0", "-format", "%[fx:mean*w*h]", "info:"],
                           timeout=30)
        return float(out.stdout.strip() or 0)

    def red_marks_split(self, name, x):
        """The red mark pixels of the field left and right of the page's x coordinate `x`."""
        png = self.screenshot(name)
        cut = int(round(x)) - 20
        counts = []
        for crop in (f"{cut}x120+20+20", f"{700 - cut}x120+{20 + cut}+20"):
            out = harness._run(["convert", png, "-crop", crop, "+repage", "-fx",
                                "(r>0.7&&g<0.35&&b<0.35)?1:0", "-format", "%[fx:mean*w*h]",
                                "info:"], timeout=30)
            counts.append(float(out.stdout.strip() or 0))
        return counts

    def type_fresh(self, text):
        # xdotool types Cyrillic through a keycode it remaps on the fly, and now
        # and then the first key arrives before the new mapping: "превет" became
        # the correct "ревет". Typed again until the field holds the text.
        typed = None
        for _ in range(3):
            self.js("(function(){var t=document.getElementById('spell');t.value='';t.focus();"
                    "return true})()")
            self.env.x(["xdotool", "windowfocus", "--sync", str(self.wid)], check=True)
            harness._run(self.env.ns.command(["xdotool", "type", "--delay", "60", text],
                                             {"PATH": harness.BASE_PATH, "LANG": "C.UTF-8",
                                              "DISPLAY": self.env.display_name}))
            typed = self.js("document.getElementById('spell').value")
            if typed == text:
                return
        self.fail(f"typed {typed!r} instead of {text!r}")

    def test_misspelt_words_marked_in_the_client_language(self):
        self.launch()
        self.js(self.FIELD)

        self.type_fresh("превет ")
        harness.wait_until(lambda: self.red_marks("ru-misspelt") > 0, 40,
                           what="the Russian misspelling to be marked")
        # Read once the page showed a caret: Aspell's Russian word list, mapped from disk.
        with open(f"/proc/{self.client.pid}/maps") as f:
            self.assertIn("/var/lib/aspell/ru.rws", {line.split()[-1] for line in f})

        # An English word is wrong in Russian.
        self.type_fresh("hello ")
        harness.wait_until(lambda: self.red_marks("ru-latin") > 0, 40,
                           what="the English word to be marked in Russian")

        # In English, the same word stays unmarked while a misspelling after it is marked: both
        # are checked together, so once the second is marked the first has been judged.
        self.js('window.__vlBridge.invoke("set_locale",{locale:"en"})')
        self.type_fresh("hello wrold ")
        split = self.js("(function(){var t=document.getElementById('spell'),"
                        "s=getComputedStyle(t),c=document.createElement('canvas').getContext('2d');"
                        "c.font=s.font;return t.getBoundingClientRect().left+t.clientLeft+"
                        "parseFloat(s.paddingLeft)+c.measureText('hello ').width})()")
        marks = harness.wait_until(
            lambda: (lambda m: m if m[1] > 0 else None)(self.red_marks_split("en", split)), 40,
            what="the English misspelling to be marked")
        self.assertEqual(marks[0], 0, f"the correct English word was marked ({marks})")



class Theme(WindowCase):
    """"dark" and "light" force the window and the page's colour scheme whatever the desktop
    uses; with nothing chosen the client follows the desktop."""

    DARK_DESKTOP = {"GTK_THEME": "Adwaita:dark"}
    LIGHT_DESKTOP = {"GTK_THEME": ""}

    def set_theme(self, theme):
        result = self.run_in_page(f"window.__vlBridge.invoke('set_theme',{{theme:'{theme}'}})")
        self.assertEqual((result["ok"], result["value"]), (True, None), result)

    def page_is_dark(self):
        return self.js("matchMedia('(prefers-color-scheme: dark)').matches")

    def frame_variant(self):
        """The theme variant the window announces to the window manager for its frame."""
        # As bytes: xprop shows UTF8_STRING values only in a UTF-8 locale.
        out = self.env.x(["xprop", "-id", str(self.wid), "-f", "_GTK_THEME_VARIANT", "8c",
                          "_GTK_THEME_VARIANT"]).stdout
        m = re.search(r"=\s*([0-9, ]+)$", out.strip())
        if not m:
            return None
        return bytes(int(b) for b in m.group(1).split(",")).decode()

    def appearance_lines(self):
        """What the client logged of its window's theme: ("тёмное"|"светлое", theme name)."""
        pattern = re.compile(r"\[velmora_desktop\]\[INFO\] оформление окна: (\S+) \((.*)\)$")
        return [m.groups() for m in map(pattern.search, self.profile.log_lines()) if m]

    def assert_theme(self, dark, what):
        """Page, frame variant and the theme GTK loaded all agree on `dark`."""
        harness.wait_until(lambda: self.page_is_dark() == dark, 15,
                           what=f"prefers-color-scheme dark={dark} {what}")
        self.assertEqual(self.frame_variant(), "dark" if dark else None, what)
        lines = self.appearance_lines()
        self.assertTrue(lines, f"no theme line in the log {what}")
        self.assertEqual(lines[-1][0], "тёмное" if dark else "светлое", f"{lines} {what}")

    def restart(self, extra_env):
        self.stop_client(self.client)
        self.launch(extra_env=extra_env)

    def test_dark_desktop(self):
        pref = os.path.join(self.profile.app_config, "theme")
        self.launch(extra_env=self.DARK_DESKTOP)
        self.assert_theme(True, "at start on a dark desktop with nothing chosen")

        self.set_theme("light")
        self.assert_theme(False, "after set_theme light")
        self.assertEqual(self.appearance_lines()[-1][1], "Adwaita")
        self.set_theme("dark")
        self.assert_theme(True, "after set_theme dark")
        # Only "dark" and "light" are choices: anything else changes nothing.
        self.set_theme("system")
        self.set_theme("Light")
        self.assert_theme(True, "after set_theme system and Light")
        self.set_theme("light")
        self.assert_theme(False, "after set_theme light again")

        # The choice is kept: the next start is light on the dark desktop too.
        self.restart(self.DARK_DESKTOP)
        self.assert_theme(False, "at a start with light chosen")
        # Nothing chosen: the desktop's dark theme again.
        os.remove(pref)
        self.restart(self.DARK_DESKTOP)
        self.assert_theme(True, "at a start with the choice removed")

    def test_light_desktop(self):
        self.launch(extra_env=self.LIGHT_DESKTOP)
        self.assert_theme(False, "at start on a light desktop with nothing chosen")
        self.set_theme("dark")
        self.assert_theme(True, "after set_theme dark")
        self.set_theme("light")
        self.assert_theme(False, "after set_theme light")


if __name__ == "__main__":
    unittest.main()
