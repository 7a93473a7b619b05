"""The client's own controls as keyboard and screen-reader users meet them: the client runs with
the toolkit's accessibility bridge on and an accessibility bus of the case's own, which the cases
read as a screen reader does (AT-SPI, atspi_tree.py): roles, names in the client's language,
descriptions, states. Keys are typed with xdotool; whether the page has the keyboard is asked of
the page itself, and the next key typed must reach it."""

import json
import os
import time
import unittest

import harness

DASHBOARD = "https://velmora.com/dashboard"
LOGIN = "https://velmora.com/login"
IDENT = harness.IDENTIFIER
PASSWORD = "s3cret-Pässwörd"
GET_USER_MEDIA = ("navigator.mediaDevices.getUserMedia({audio:true}).then("
                  "function(s){s.getTracks().forEach(function(t){t.stop()});return 'granted'},"
                  "function(e){return e.name})")
# Records the keys the page gets.
KEY_LOG = ("window.__keys = ''; if (!window.__keyLog) { window.__keyLog = true;"
           " document.addEventListener('keydown', function (e) { window.__keys += e.key; },"
           " true); } true")


def is_control(o):
    return o.get("role") in ("push button", "toggle button", "text", "entry", "menu item",
                             "check menu item", "list item", "progress bar")


class AccessibilityCase(harness.E2ETestCase):
    accessibility = True

    def launch(self, *args, path="/dashboard"):
        since = self.portal.mark()
        self.client = self.start_client(*args)
        self.wait_for_load(since=since, path=path, client=self.client)
        self.wid = self.wait_for_window()["id"]
        return self.client

    js = harness.E2ETestCase.page_value

    def english(self):
        self.js('window.__vlBridge.invoke("set_locale",{locale:"en"})')

    def objects(self):
        return self.accessible_objects(self.client)

    def wait_for_objects(self, found, what, timeout=20):
        """Reads the client's objects until `found(objects)` gives something; returns that."""
        return harness.wait_until(lambda: found(self.objects()), timeout, interval=0.5, what=what)

    def named(self, role, name, objects=None):
        """The shown objects of `role` named `name`."""
        return [o for o in (objects if objects is not None else self.objects())
                if o.get("role") == role and o.get("name") == name and "showing" in o["states"]]

    def focused(self, objects=None):
        return [o for o in (objects if objects is not None else self.objects())
                if "focused" in o.get("states", [])]

    def wait_for_focus_on(self, role, name):
        def on():
            focus = self.focused()
            return focus if [o for o in focus if (o["role"], o["name"]) == (role, name)] else None

        return harness.wait_until(on, 15, interval=0.3, what=f"the focus on {role} {name!r}")

    def keys(self, *keys):
        self.send_keys(self.wid, *keys)

    def assert_page_has_the_keys(self, match="", what="the page"):
        """The page has the keyboard: it says it has the focus, and the next key typed
        reaches it."""
        harness.wait_until(lambda: self.js("document.hasFocus()", match) is True, 10,
                           what=f"{what} to have the focus")
        self.js(KEY_LOG, match)
        self.keys("q")
        harness.wait_until(lambda: self.js("window.__keys", match) == "q", 10,
                           what=f"{what} to get the key typed next")

    def assert_named_controls(self, objects, where):
        """Every shown control among `objects` has a name."""
        unnamed = [o for o in objects if is_control(o) and "showing" in o["states"]
                   and not o["name"].strip()]
        self.assertEqual(unnamed, [], f"controls without a name in {where}")


class Bars(harness.DownloadsFolder, AccessibilityCase):
    SIZE = 400000

    def start_download(self, hold):
        since = self.portal.mark()
        path = f"/files/report.pdf?size={self.SIZE}&hold={hold}"
        self.js("(function(){var a=document.createElement('a');a.href=%s;a.download='';"
                "document.body.appendChild(a);a.click();a.remove()})(),null" % json.dumps(path))
        self.wait_for_request(lambda r: r["path"] == path, since=since, client=self.client)
        harness.wait_until(self.files, 15, what="the partial file")

    def test_find_and_download_bars_are_named_and_give_the_keyboard_back(self):
        self.launch()

        # The find bar in the client's first language: the entry is named by the client, the
        # match count is its description, the buttons are reached with Tab and named.
        self.keys("ctrl+f")
        self.wait_for_focus_on("text", "Найти на странице")
        self.send_keys(self.wid, "C", "h", "a", "t")
        matches = self.js("document.body.innerText.match(/chat/gi).length")
        entry = self.wait_for_objects(
            lambda objs: [o for o in self.named("text", "Найти на странице", objs)
                          if o["description"] == f"Совпадений: {matches}"],
            f"the entry described by its {matches} matches")
        self.assertIn("focused", entry[0]["states"])
        objects = self.objects()
        bar = [o for o in objects if o["parent"] == entry[0]["parent"]]
        self.assert_named_controls(bar, "the find bar")
        for name in ("Предыдущее совпадение", "Следующее совпадение", "Закрыть поиск"):
            buttons = self.named("push button", name, objects)
            self.assertEqual(len(buttons), 1, f"{name}: {bar}")
            self.assertTrue(buttons[0]["description"], f"{name} has no description")
            self.assertIn("focusable", buttons[0]["states"], name)
        self.keys("Tab")
        self.wait_for_focus_on("push button", "Предыдущее совпадение")
        self.keys("Escape")
        self.assert_page_has_the_keys(what="the page after the find bar")

        # A download's bar, in English: its controls are named, the progress by the file.
        self.english()
        self.start_download("a")
        objects = self.wait_for_objects(
            lambda objs: objs if self.named("progress bar", "report.pdf", objs) else None,
            "the download's progress named by its file")
        self.assert_named_controls(objects, "the download bar")
        close = self.named("push button", "Close", objects)
        self.assertEqual(len(close), 1, [o for o in objects if o["role"] == "push button"])
        self.assertEqual(close[0]["description"], "Close and cancel the download")
        self.assertEqual(len(self.named("push button", "Cancel", objects)), 1)

        # F6 moves from the page into the bar, Tab to its close button; closing it from the
        # keyboard cancels the download and the keys go back to the page.
        self.keys("F6")
        self.wait_for_focus_on("push button", "Cancel")
        self.keys("Tab")
        self.wait_for_focus_on("push button", "Close")
        self.keys("space")
        harness.wait_until(lambda: not self.files(), 15, what="the partial file to be removed")
        self.wait_for_objects(lambda objs: not self.named("progress bar", "report.pdf", objs)
                              or None, "the bar to go")
        self.assert_page_has_the_keys(what="the page after the bar was closed")
        self.portal.release("a")

        # Cancel from the keyboard: the status is a notification, and the keys go back to the
        # page.
        self.start_download("b")
        self.wait_for_objects(lambda objs: self.named("progress bar", "report.pdf", objs),
                              "the second download's bar")
        # Shift+Tab from the bar's first control re-enters the page, which has the keys; F6
        # goes back to the bar.
        self.keys("F6")
        self.wait_for_focus_on("push button", "Cancel")
        self.keys("shift+Tab")
        self.assert_page_has_the_keys(what="the page re-entered from the bar")
        self.keys("F6")
        self.wait_for_focus_on("push button", "Cancel")
        self.keys("space")
        harness.wait_until(lambda: not self.files(), 15, what="the partial file to be removed")
        self.wait_for_objects(lambda objs: self.named("notification", "Download cancelled", objs),
                              "the cancelled status as a notification")
        self.assert_page_has_the_keys(what="the page after Cancel")
        self.portal.release("b")


class Passwords(AccessibilityCase):
    def fields(self):
        return self.js("[document.getElementById('user').value, "
                       "document.getElementById('pass').value]", "velmora.com/login")

    def offer_windows(self):
        """The client's shown popups: the offer (a combo popup) and the menu."""
        found = []
        for wid in self.window_ids():
            info = self.window_info(wid)
            if not info or not info["viewable"]:
                continue
            kind = self.env.x(["xprop", "-id", str(wid), "_NET_WM_WINDOW_TYPE"]).stdout
            if "_NET_WM_WINDOW_TYPE_COMBO" in kind or "_NET_WM_WINDOW_TYPE_POPUP_MENU" in kind:
                found.append(info)
        return found

    def click_field(self, field):
        """Clicks in the middle of a field of the sign-in page, as the user does."""
        r = self.js("(function(){var r=document.getElementById(%s).getBoundingClientRect();"
                    "return [r.left+r.width/2, r.top+r.height/2]})()" % json.dumps(field),
                    "velmora.com/login")
        window = self.main_window()
        self.env.x(["xdotool", "mousemove", str(window["x"] + int(r[0])),
                    str(window["y"] + int(r[1])), "click", "1"], check=True)

    def test_the_offer_leaves_typing_in_the_field_and_the_question_is_named(self):
        keyring = self.start_secret_service()
        keyring.store(PASSWORD, label="Velmora: alice @ https://velmora.com",
                      origin="https://velmora.com", username="alice", kind="login",
                      **{"xdg:schema": f"{IDENT}.Password"})
        watch = self.watch_maps()
        self.launch("--open=/login", path="/login")
        self.english()
        self.js(KEY_LOG, "velmora.com/login")

        # A field a script focuses (a page could put one under the pointer) is offered nothing;
        # the user's own click in the user-name field is. (The secret store answers in order:
        # an offer for the first would be shown before the second.)
        watch.fence()
        self.js("document.getElementById('pass').focus(); true", "velmora.com/login")
        self.click_field("user")
        harness.wait_until(self.offer_windows, 15, what="the offer of saved logins")
        watch.fence()
        lines = watch.lines()
        fences = [i for i, line in enumerate(lines) if line == "fence"]
        popups = [line for line in lines[fences[-2]:fences[-1]]
                  if line.startswith("map ") and "override-redirect=1" in line]
        self.assertEqual(len(popups), 1, popups)

        # The focused field keeps the keyboard while the saved logins are offered, and the
        # offer says how to reach them.
        objects = self.wait_for_objects(
            lambda objs: objs if self.named("notification", "Saved logins: press Down to choose",
                                            objs) else None, "the offer's notification")
        offered = [o for o in objects if o["role"] == "list box" and o["name"] == "Saved logins"]
        self.assertEqual(len(offered), 1, [o for o in objects if "list" in o["role"]])
        rows = [o for o in objects if o["parent"] == offered[0]["path"]]
        self.assertEqual(len(rows), 1, rows)
        self.keys("a", "l")
        harness.wait_until(lambda: self.fields() == ["al", ""], 10,
                           what="the typed text in the field")
        self.assertTrue(self.offer_windows(), "typing closed the offer")
        # Escape withdraws the offer and is not the page's; a click offers again.
        self.keys("Escape")
        harness.wait_until(lambda: not self.offer_windows(), 10, what="Escape to withdraw it")
        self.click_field("user")
        harness.wait_until(self.offer_windows, 15, what="the offer once more")
        # Down moves into the list; Return takes the login.
        self.keys("Down")
        self.wait_for_objects(
            lambda objs: [o for o in self.named("menu item", "alice", objs)
                          if "selected" in o["states"]], "the login selected in the list")
        self.keys("Return")
        harness.wait_until(lambda: self.fields() == ["alice", PASSWORD], 15,
                           what="the chosen login in the form")
        self.assertEqual(self.js("window.__keys", "velmora.com/login"), "al",
                         "the page got the keys of the list")

        # A new sign-in asks to save it: the question's buttons are named; answered from the
        # keyboard, the keys go back to the page.
        since = self.portal.mark()
        self.js("(function(){document.getElementById('user').value = 'bob';"
                "var pass = document.getElementById('pass'); pass.value = 'other';"
                "pass.addEventListener('keydown', function (e) {"
                "  if (e.key === 'End') document.getElementById('signin').requestSubmit()});"
                "pass.focus(); return true})()", "velmora.com/login")
        self.keys("End")
        self.wait_for_request(lambda r: r["method"] == "POST" and r["path"] == "/login",
                              since=since, client=self.client)
        objects = self.wait_for_objects(
            lambda objs: objs if self.named("push button", "Never for this site", objs) else None,
            "the question to save the password")
        question = [o for o in objects if o["role"] == "info bar"]
        self.assertTrue(question, "no info bar")
        inside = [o for o in objects if o["path"].startswith(question[0]["path"] + ".")]
        self.assert_named_controls(inside, "the password question")
        for name in ("Save", "Not now", "Close"):
            self.assertEqual(len(self.named("push button", name, inside)), 1, name)
        self.wait_for_load(since=since, path="/login", client=self.client)
        # Tab out of the page's last control lands on the question's first, and the first
        # key typed in the page once the question is answered reaches the page.
        self.js("document.getElementById('submit').focus(); true", "velmora.com/login")
        self.keys("Tab")
        self.wait_for_focus_on("push button", "Save")
        self.keys("Tab", "Tab")
        self.wait_for_focus_on("push button", "Not now")
        self.keys("space")
        self.wait_for_objects(lambda objs: not [o for o in objs if o["role"] == "info bar"]
                              or None, "the question to go")
        self.assert_page_has_the_keys("velmora.com/login", "the sign-in page after the question")
        self.assertEqual(keyring.search(origin="https://velmora.com", username="bob"), [])

        # A click on a login of the offer takes it, once the offer has been on screen for half
        # a second.
        self.js("document.getElementById('user').value = '';"
                "document.getElementById('pass').value = ''; true", "velmora.com/login")
        self.click_field("user")
        offer = harness.wait_until(self.offer_windows, 15, what="the offer")[0]
        shown = time.monotonic()
        harness.wait_until(lambda: time.monotonic() - shown > 0.6, 5, what="half a second")
        self.env.x(["xdotool", "mousemove", str(offer["x"] + offer["width"] // 2),
                    str(offer["y"] + offer["height"] - 8), "click", "1"], check=True)
        harness.wait_until(lambda: self.fields() == ["alice", PASSWORD], 15,
                           what="the clicked login in the form")


class Questions(AccessibilityCase):
    def test_quit_question_and_tray_toggles(self):
        tray = self.start_tray_host()
        self.launch()
        item = tray.wait_for_item(abort=self._abort_if_exited(self.client))
        self.english()

        # The tray menu's switches are check marks with their state, named for this desktop.
        def entries():
            return {e["label"]: e for e in tray.menu(item)}

        toggles = harness.wait_until(
            lambda: (lambda e: e if "Start at login" in e else None)(entries()), 10,
            what="the menu in English")
        self.assertNotIn("Start with Windows", toggles)
        for label in ("Start at login", "Simplified graphics"):
            self.assertEqual(toggles[label]["toggle-type"], "checkmark", label)
            self.assertIn(toggles[label]["toggle-state"], (0, 1), label)
        # The mark is the state: it follows the registration, both ways.
        entry = os.path.join(self.profile.config, "autostart", f"{IDENT}.desktop")
        was = toggles["Start at login"]["toggle-state"]
        self.assertEqual(was, int(os.path.exists(entry)))
        tray.click(item, "Start at login")
        harness.wait_until(lambda: entries()["Start at login"]["toggle-state"] == 1 - was, 10,
                           what="the start-at-login mark to change")
        self.assertEqual(os.path.exists(entry), not was)

        # The quit question while the page is busy: its buttons are named, No has the focus;
        # Escape answers it and the keys go back to the page, also after a Tab out of the page.
        self.js('window.__vlBridge.invoke("set_busy",{busy:true})')
        self.js(KEY_LOG)
        self.js("document.querySelector('a').focus(); true")
        self.keys("shift+Tab")
        harness.wait_until(lambda: self.js("document.hasFocus()") is False, 10,
                           what="Shift+Tab to leave the page")
        tray.click(item, "Quit")
        dialogs = harness.wait_until(self.dialog_windows, 15, interval=0.3,
                                     what="the quit question")
        objects = self.wait_for_objects(
            lambda objs: objs if self.named("push button", "No", objs) else None,
            "the question's buttons")
        dialog = [o for o in objects if o["role"] in ("dialog", "alert")
                  and "showing" in o["states"]]
        self.assertEqual(len(dialog), 1, [o["role"] for o in objects if o["parent"] == ""])
        inside = [o for o in objects if o["path"].startswith(dialog[0]["path"] + ".")]
        self.assert_named_controls(inside, "the quit question")
        # Given the keyboard (as a window manager would), No has it.
        self.env.x(["xdotool", "windowfocus", "--sync", str(dialogs[0]["id"])], check=True)
        self.wait_for_focus_on("push button", "No")
        self.send_keys(dialogs[0]["id"], "Escape")
        harness.wait_until(lambda: not self.dialog_windows(), 10, what="the question to close")
        self.assertTrue(self.client.alive())
        self.js(KEY_LOG)
        self.keys("q")
        harness.wait_until(lambda: self.js("window.__keys") == "q", 10,
                           what="the page to get the first key after the question")


class MediaQuestion(AccessibilityCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        harness.require_microphone()

    def test_allow_and_block_are_named_and_have_their_alt_keys(self):
        self.start_audio_source()
        self.launch("--open=/chat", path="/chat")
        self.english()
        since = self.portal.mark()
        cid = self.portal.queue_script(GET_USER_MEDIA, "/chat")
        dialogs = harness.wait_until(self.dialog_windows, 30, interval=0.3,
                                     what="the microphone question")
        objects = self.wait_for_objects(
            lambda objs: objs if self.named("push button", "Block", objs) else None,
            "the question's buttons")
        self.assertEqual(len(self.named("push button", "Allow", objects)), 1)
        self.assertIn("is default", self.named("push button", "Block", objects)[0]["states"])
        # Alt+B is Block's key: the call is refused without Escape or a click.
        self.send_keys(dialogs[0]["id"], "alt+b")
        answer = self.wait_for_report(lambda r: r.get("type") == "result" and r.get("id") == cid,
                                      since=since, client=self.client)
        self.assertEqual(answer["value"], "NotAllowedError")
        harness.wait_until(lambda: not self.dialog_windows(), 10, what="the question to close")


if __name__ == "__main__":
    unittest.main()
