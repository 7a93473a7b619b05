"""The web profile and saved passwords: cookies that outlive a restart, owner-only profile
directories, an in-memory profile when the directory cannot be used, and sign-in passwords kept
in the desktop's secret store, offered, filled and scoped to their own origin's top frame."""

import json
import os
import stat
import time
import unittest
import urllib.parse

import harness

IDENT = harness.IDENTIFIER
PASSWORD = "s3cret-Пароль-7"
NEW_PASSWORD = "n3w-Пароль-8"
PROFILE_WARN = "профиль браузера не открыт, данные сайтов только в памяти: "
PASSWORD_WARN = "сохранение паролей не включилось: "


def portal_get(path):
    return lambda r: (r["method"] == "GET" and r["host"] == "velmora.com"
                      and r["path"].split("?")[0] == path)


class WebProfile(harness.E2ETestCase):
    def test_persistent_cookie_survives_restart_and_profile_is_private(self):
        since = self.portal.mark()
        client = self.start_client()
        self.wait_for_load(since=since, path="/dashboard", client=client)
        result = self.run_in_page("fetch('/__cookies').then(r => r.status)")
        self.assertEqual(result["value"], 204, result)
        mark = self.portal.mark()
        self.run_in_page("fetch('/__echo-cookies').then(r => r.status)")
        sent = self.wait_for_request(portal_get("/__echo-cookies"), since=mark)
        self.assertIn("vl_keep=kept", sent["headers"].get("Cookie", ""))
        self.assertIn("vl_session=live", sent["headers"].get("Cookie", ""))
        self.stop_client(client)

        # A new start in the tray: its very first request already sends the kept cookie, and
        # the session cookie is gone.
        since = self.portal.mark()
        client = self.start_client("--hidden")
        first = self.wait_for_request(portal_get("/dashboard"), since=since, client=client)
        cookies = first["headers"].get("Cookie", "")
        self.assertIn("vl_keep=kept", cookies)
        self.assertNotIn("vl_session", cookies)
        # The update check (its own https client, no cookies) may come first; the ended
        # client's page may still send its last report (it carries the session cookie, which
        # the new start does not have).
        earlier = [r for r in self.portal.requests()[since:]
                   if r["t"] < first["t"] and r["path"] != "/app/windows/latest.json"
                   and "vl_session" not in r["headers"].get("Cookie", "")]
        self.assertEqual(earlier, [], "nothing reaches the portal before the first page")

        data = os.path.join(self.profile.data, IDENT)
        cache = os.path.join(self.profile.cache, IDENT)
        for d in (data, cache):
            self.assertEqual(stat.S_IMODE(os.stat(d).st_mode), 0o700, d)
        cookie_db = os.path.join(data, "cookies.sqlite")
        self.assertTrue(os.path.isfile(cookie_db))
        self.assertEqual(os.stat(cookie_db).st_mode & 0o077, 0, "cookie database owner-only")
        self.assertNotIn(PROFILE_WARN, "\n".join(self.profile.log_lines()))

    def test_unusable_profile_falls_back_to_memory(self):
        def file_instead_of_directory(data):
            with open(data, "w") as f:
                f.write("not a directory")

        def cookie_database_that_is_a_directory(data):
            os.makedirs(os.path.join(data, "cookies.sqlite"), mode=0o700)

        for spoil in (file_instead_of_directory, cookie_database_that_is_a_directory):
            with self.subTest(spoil.__name__):
                profile = harness.Profile(os.path.join(self.workdir, spoil.__name__))
                spoil(os.path.join(profile.data, IDENT))
                since = self.portal.mark()
                client = self.start_client(profile=profile)
                self.wait_for_load(since=since, path="/dashboard", client=client)
                lines = [l for l in profile.log_lines() if PROFILE_WARN in l]
                self.assertEqual(len(lines), 1, profile.log_lines())
                self.assertIn("WARN", lines[0])
                # The run works on its in-memory profile: cookies still reach the portal.
                self.run_in_page("fetch('/__cookies').then(r => r.status)")
                mark = self.portal.mark()
                self.run_in_page("fetch('/__echo-cookies').then(r => r.status)")
                sent = self.wait_for_request(portal_get("/__echo-cookies"), since=mark)
                self.assertIn("vl_keep=kept", sent["headers"].get("Cookie", ""))
                self.stop_client(client)


    def test_damaged_cookie_database_is_moved_aside_and_a_new_one_kept(self):
        data = os.path.join(self.profile.data, IDENT)
        os.makedirs(data, mode=0o700)
        damaged = b"\x00garbage that is no database" * 64
        with open(os.path.join(data, "cookies.sqlite"), "wb") as f:
            f.write(damaged)
        since = self.portal.mark()
        client = self.start_client()
        self.wait_for_load(since=since, path="/dashboard", client=client)
        lines = [l for l in self.profile.log_lines() if "база cookies повреждена" in l]
        self.assertEqual(len(lines), 1, self.profile.log_lines())
        aside = [n for n in os.listdir(data) if n.startswith("cookies.sqlite.damaged-")]
        self.assertEqual(len(aside), 1, os.listdir(data))
        self.assertRegex(aside[0], r"^cookies\.sqlite\.damaged-\d{8}-\d{6}$")
        self.assertTrue(lines[0].endswith(
            f"[velmora_desktop][WARN] база cookies повреждена, она отложена как "
            f"{os.path.join(data, aside[0])}; начата новая"), lines[0])
        with open(os.path.join(data, aside[0]), "rb") as f:
            self.assertEqual(f.read(), damaged)
        self.assertNotIn(PROFILE_WARN, "\n".join(self.profile.log_lines()))

        # The next sign-in is kept on disk and survives a restart.
        self.assertEqual(self.run_in_page("fetch('/__cookies').then(r => r.status)")["value"], 204)
        self.stop_client(client)
        since = self.portal.mark()
        client = self.start_client("--hidden")
        first = self.wait_for_request(portal_get("/dashboard"), since=since, client=client)
        self.assertIn("vl_keep=kept", first["headers"].get("Cookie", ""))
        self.assertEqual(len([l for l in self.profile.log_lines()
                              if "база cookies повреждена" in l]), 1)


class Passwords(harness.E2ETestCase):
    def open_page(self, address, client, match=None):
        since = self.portal.mark()
        self.run_in_page(f"location.assign({json.dumps(address)}); true", match=match or "")
        return self.wait_for_load(since=since, href=address, client=client)

    def submit(self, match, user="bob", password=PASSWORD, typed=True):
        """Fills the sign-in form and submits it: after the user's key press in the password
        field (`typed`), or by script alone. (A field focused by a script offers no saved
        logins, so none are in the way of the keys.)"""
        since = self.portal.mark()
        js = ("(function(){document.getElementById('user').value = %s;"
              "var pass = document.getElementById('pass'); pass.value = %s;"
              "var submit = function(){document.getElementById('signin').requestSubmit()};"
              "if (%s) { pass.addEventListener('keydown', function(e){"
              "  if (e.key === 'End') submit()}); pass.focus(); }"
              "else setTimeout(submit, 50);"
              "return true})()" % (json.dumps(user), json.dumps(password),
                                   "true" if typed else "false"))
        self.run_in_page(js, match=match)
        posted = lambda: [r for r in self.portal.requests()[since:]
                          if r["method"] == "POST" and r["path"] == "/login"]
        if typed:
            # Pressed until the form is sent: a key that arrives while the window is still
            # taking the focus is lost.
            def pressed():
                self.send_keys(self.main_window()["id"], "End")
                try:
                    return harness.wait_until(posted, 1.5, what="the sign-in's post")
                except AssertionError:
                    return None

            return harness.wait_until(pressed, 20, interval=0.5, what="the typed sign-in")[0]
        return self.wait_for_request(lambda r: r["method"] == "POST" and r["path"] == "/login",
                                     since=since)

    def ask_for_logins(self, match, field="user"):
        """Focuses a field of the page's sign-in form and types Down in it, as a user asks for
        the saved logins: the client's list of them opens with the first one selected."""
        self.run_in_page(f"document.getElementById({json.dumps(field)}).focus(); true",
                         match=match)
        self.send_keys(self.main_window()["id"], "Down")
        harness.wait_until(lambda: self.login_menu(lists_only=True), 15,
                           what="the list of saved logins")

    def choose_login(self, match, field="user"):
        """Picks the first saved login in the list a field of the page's sign-in form offers."""
        self.ask_for_logins(match, field)
        self.env.x(["xdotool", "key", "Return"], check=True)

    def close_login_menu(self, match):
        """Opens the list of saved logins at the sign-in form and closes it again."""
        self.ask_for_logins(match)
        self.env.x(["xdotool", "key", "Escape"], check=True)
        harness.wait_until(lambda: not self.login_menu(), 10, what="the list to close")

    def login_menu(self, lists_only=False):
        """The client's shown offers of saved logins: the offer below the field (an
        override-redirect window of the combo type) and the list Down opens (a popup menu;
        only these with `lists_only`)."""
        found = []
        for wid in self.window_ids():
            info = self.window_info(wid)
            if not info or not info["viewable"]:
                continue
            res = self.env.x(["xprop", "-id", str(wid), "_NET_WM_WINDOW_TYPE"])
            if "_NET_WM_WINDOW_TYPE_POPUP_MENU" in res.stdout or \
                    (not lists_only and "_NET_WM_WINDOW_TYPE_COMBO" in res.stdout):
                found.append(info)
        return found

    def answer(self, key, done, what):
        """Presses `key` until `done()` holds: the question appears once the secret store has
        answered, and until then the key goes to the page, which ignores it."""

        def pressed():
            self.send_keys(self.main_window()["id"], key)
            return done()

        return harness.wait_until(pressed, 20, interval=0.5, what=what)

    def fields(self, match):
        return self.run_in_page("[document.getElementById('user').value, "
                                "document.getElementById('pass').value]", match=match)["value"]

    def assert_no_password_in_files(self):
        roots = [os.path.join(d, IDENT) for d in
                 (self.profile.data, self.profile.cache, self.profile.config, self.profile.state)]
        needle = PASSWORD.encode()
        for root in roots:
            for dirpath, _, files in os.walk(root):
                for name in files:
                    with open(os.path.join(dirpath, name), "rb") as f:
                        self.assertNotIn(needle, f.read(), os.path.join(dirpath, name))

    def start_at_sign_in(self):
        """A Secret Service and the client, shown, in English (the question's buttons are
        Alt+S for Save and Alt+N for Never), on the portal's sign-in page."""
        keyring = self.start_secret_service()
        since = self.portal.mark()
        client = self.start_client()
        self.wait_for_load(since=since, path="/dashboard", client=client)
        self.wait_for_window()
        self.run_in_page('window.__vlBridge.invoke("set_locale",{locale:"en"})')
        self.open_page("https://velmora.com/login", client)
        return keyring, client

    def test_save_fill_scope_and_never(self):
        keyring, client = self.start_at_sign_in()
        self.submit("velmora.com/login")
        saved = self.answer("alt+s", lambda: keyring.search(origin="https://velmora.com",
                                                            kind="login"),
                            "the credentials in the secret store")
        self.assertEqual(len(saved), 1, saved)
        self.assertEqual((saved[0]["username"], saved[0]["secret"]), ("bob", PASSWORD))

        # The same sign-in again asks nothing. The saved logins the user asks for next are looked
        # up after it: once their list is shown, a question would be there too, and the key for
        # "Never" would answer it.
        self.submit("velmora.com/login")
        self.close_login_menu("velmora.com/login")
        self.send_keys(self.main_window()["id"], "alt+n")

        # "Never for this site" on another origin is remembered and stores no password. (Saved
        # after the key above: a mark for the first origin would be stored by then.)
        self.open_page("https://www.velmora.com/login", client)
        self.submit("www.velmora.com/login", user="eve")
        self.answer("alt+n", lambda: keyring.search(origin="https://www.velmora.com", kind="never"),
                    "the site's 'never' mark")
        self.assertEqual(keyring.search(origin="https://www.velmora.com", kind="login"), [])
        self.assertEqual(keyring.search(origin="https://velmora.com", kind="never"), [])
        self.assertEqual([(i["username"], i["secret"]) for i in keyring.search(
            origin="https://velmora.com", kind="login")], [("bob", PASSWORD)])

        # A sign-in the page submits by script alone, without the user's input, is not offered
        # for saving: the question about the user's own sign-in before it stays.
        self.open_page("https://velcargo.az/login", client)
        mark = self.portal.mark()
        self.submit("velcargo.az/login", user="carol")
        self.wait_for_load(path="/login", since=mark, client=client)  # the answer to the post
        self.submit("velcargo.az/login", user="mallory", typed=False)
        saved = self.answer("alt+s", lambda: keyring.search(origin="https://velcargo.az",
                                                            kind="login"),
                            "the typed credentials in the secret store")
        self.assertEqual([i["username"] for i in saved], ["carol"])
        self.stop_client(client)

        # Next start: nothing is filled by itself, not even into an off-screen form placed
        # before the real one. The user picks the saved login at the sign-in form: the visible
        # form is filled, in the top frame only; the hidden form, a frame of the same origin
        # and a frame of a sign-in host stay empty.
        frames = ["https://velmora.com/login?in=frame", "https://login.live.com/login?in=other"]
        query = urllib.parse.urlencode([("frame", f) for f in frames])
        since = self.portal.mark()
        client = self.start_client(f"--open=/login?hiddenform&{query}")
        self.wait_for_load(since=since, path="/login", client=client)
        self.wait_for_window()
        hidden = ("[document.getElementById('huser').value,"
                  "document.getElementById('hpass').value]")
        self.run_in_page("document.getElementById('hpass').focus(); true", match="hiddenform")
        self.choose_login("hiddenform")
        harness.wait_until(lambda: self.fields("hiddenform") == ["bob", PASSWORD], 15,
                           what="the chosen credentials in the sign-in form")
        self.assertEqual(self.run_in_page(hidden, match="hiddenform")["value"], ["", ""])
        for match in ("in=frame", "in=other"):
            self.assertEqual(self.fields(match), ["", ""], match)

        # Another origin's page gets nothing, and a second sign-in there is not offered: the
        # keys that would answer the question reach no question. (The page leaves, not one of
        # its frames.)
        self.open_page("https://www.velmora.com/login", client, match="hiddenform")
        # The answer to a command of the page comes after anything the client sent the page
        # when it loaded: a fill would be in by then.
        busy = self.run_in_page('window.__vlBridge.invoke("set_busy",{busy:false})',
                                match="www.velmora.com/login")
        self.assertTrue(busy["ok"], busy)
        self.assertEqual(self.fields("www.velmora.com/login"), ["", ""])
        self.submit("www.velmora.com/login", user="eve")
        # The saved logins offered on the first origin are looked up after the submitted
        # sign-in was: once their menu is shown, a question about it would be there too (a
        # question outlives a navigation). The key that answers it goes to the window.
        self.open_page("https://velmora.com/login", client, match="www.velmora.com/login")
        self.close_login_menu("velmora.com/login")
        self.send_keys(self.main_window()["id"], "alt+s")
        # A sign-in that is asked about and saved next: the secret store gets the saves in
        # order, so one for the other origin would be stored first. It is a saved user's
        # changed password: the one login item of the user holds the new one.
        self.open_page("https://velcargo.az/login", client, match="velmora.com/login")
        self.submit("velcargo.az/login", user="carol", password=NEW_PASSWORD)
        saved = self.answer("alt+s", lambda: [i for i in keyring.search(
            origin="https://velcargo.az", kind="login") if i["secret"] == NEW_PASSWORD],
                            "the changed password in the secret store")
        self.assertEqual([(i["username"], i["secret"]) for i in keyring.search(
            origin="https://velcargo.az", kind="login")], [("carol", NEW_PASSWORD)])
        self.assertEqual(keyring.search(origin="https://www.velmora.com", kind="login"), [])

        self.assertNotIn(PASSWORD, "\n".join(self.profile.log_lines()))
        self.assertNotIn(PASSWORD, "".join(c.output(10**6) for c in self.clients))
        self.assert_no_password_in_files()
        self.assertFalse([l for l in self.profile.log_lines() if PASSWORD_WARN in l])

    def test_not_now_and_escape_store_nothing(self):
        keyring, client = self.start_at_sign_in()
        page = "velmora.com/login"
        height = lambda: self.run_in_page("window.innerHeight", match=page)["value"]
        full = height()

        def ask_and_leave_with(user, *keys):
            """Signs in as `user`, waits for the question (it takes its room above the page),
            moves the focus from the page's last control into the question and presses `keys`
            there; returns once the question has gone."""
            self.submit(page, user=user)
            harness.wait_until(lambda: height() < full, 15, what="the question above the page")
            self.run_in_page("document.getElementById('submit').focus(); true", match=page)
            self.send_keys(self.main_window()["id"], "Tab", *keys)
            harness.wait_until(lambda: height() == full, 15, what="the question to close")

        # Escape in the question, then the key that would have saved it: nothing to answer.
        ask_and_leave_with("bob", "Escape")
        self.send_keys(self.main_window()["id"], "alt+s")
        # "Not now": the last of the question's buttons before its close button (the Tab out
        # of the page lands on the first, Save).
        ask_and_leave_with("dave", "Tab", "Tab", "space")

        # A sign-in saved next: the store gets saves in order, so one of the answers above would
        # be there by the time this one is.
        self.submit(page, user="erin")
        saved = self.answer("alt+s", lambda: keyring.search(origin="https://velmora.com",
                                                            kind="login"),
                            "the saved sign-in in the secret store")
        self.assertEqual([i["username"] for i in saved], ["erin"])
        self.assertEqual(keyring.search(origin="https://velmora.com", kind="never"), [])

    def test_locked_keyring_prompts_only_for_the_chosen_login(self):
        # A keyring locked since the session began, with a saved login of the portal. The
        # client starts hidden (as at login) and pages load, the sign-in page among them:
        # nothing may ask to unlock the keyring. Only the user's choice of a saved login does,
        # once, and then fills the form.
        keyring = self.start_secret_service()
        keyring.store(PASSWORD, label="Velmora: https://velmora.com", origin="https://velmora.com",
                      username="bob", kind="login", **{"xdg:schema": f"{IDENT}.Password"})
        keyring.lock()
        prompter = self.start_keyring_prompter(password=harness.SecretService.PASSWORD)
        since = self.portal.mark()
        client = self.start_client("--hidden")
        self.wait_for_load(since=since, path="/dashboard", client=client)
        for address in ("https://velmora.com/login", "https://velmora.com/chat",
                        "https://velmora.com/login?again"):
            self.open_page(address, client)
        self.assertFalse(self.window_visible(), "the hidden start showed the window")

        # The user opens the window (a second launch hands over to the running client) and
        # asks for the saved logins in the sign-in form (Down): the list names the saved login
        # without unlocking anything (this later read of the keyring is the anchor: a prompt of
        # the page loads would have begun before it answered).
        second = self.start_client()
        self.assertEqual(second.wait_exit(30), 0, second.output())
        self.wait_for_window()
        self.ask_for_logins("again")
        self.assertEqual(prompter.prompts(), [], "a prompt before the user chose a login")
        self.assertTrue(keyring.locked())

        chosen_at = time.monotonic()
        self.env.x(["xdotool", "key", "Return"], check=True)
        harness.wait_until(lambda: self.fields("again") == ["bob", PASSWORD], 20,
                           what="the chosen login in the sign-in form")
        prompts = prompter.prompts()
        self.assertEqual(len(prompts), 1, prompts)
        self.assertEqual(prompts[0]["type"], "password")
        self.assertGreater(prompts[0]["t"], chosen_at)
        self.assertFalse(keyring.locked())


class WithoutSecretService(harness.E2ETestCase):
    bus_activation = False  # the machine's keyring could otherwise be started on demand

    def test_the_password_step_fails_and_the_rest_works(self):
        since = self.portal.mark()
        client = self.start_client("--open=/login")
        self.wait_for_load(since=since, path="/login", client=client)
        lines = [l for l in self.profile.log_lines() if PASSWORD_WARN in l]
        self.assertEqual(len(lines), 1, self.profile.log_lines())
        self.assertIn("org.freedesktop.secrets", lines[0])
        result = self.run_in_page('window.__vlBridge.invoke("set_unread",{count:2})')
        self.assertEqual((result["ok"], result["value"]), (True, None), result)


if __name__ == "__main__":
    unittest.main()
