"""Tray, notifications and the window's lifecycle end to end.

The client runs on a private session bus with the test peers of tests/dbus/: tray_host.py as the
StatusNotifierWatcher (it records the registered item, calls Activate and clicks menu entries)
and notification_server.py as org.freedesktop.Notifications (it records every Notify call and
plays the user's side: actions and inline replies). A window manager (openbox) runs on the
display, so that minimising, focus and the dialogs' stacking behave as on a desktop. Closing the
window is asked the way a window manager's close button asks: a WM_DELETE_WINDOW message
(close_window.py)."""

import json
import os
import re
import shutil
import time
import unittest

import harness

DASHBOARD = "https://velmora.com/dashboard"
MEETING = "https://velmora.com/meet/room-7"
WINDOW_MANAGER = "openbox"

# The client's texts in its default locale (Russian).
MENU_LABELS = ["Открыть Velmora", "Скопировать ссылку на страницу", "Запускать при входе в систему",
               "Упрощённая графика", "Отправить журнал в поддержку", "Выход"]
MENU_CHECKS = {"Запускать при входе в систему", "Упрощённая графика"}
OPEN = "Открыть"
SEND = "Отправить"
MARK_READ = "Прочитано"
TRAY_HINT = ("Velmora работает в трее",
             "Уведомления будут приходить. Закрыть совсем — правый клик по значку → «Выход».")
CALL_NOTICE = ("Звонок продолжается",
               "Окно свёрнуто, камера и микрофон работают. Выйти из звонка — «Выйти» в окне звонка.")
LINK_COPIED = "Ссылка на страницу скопирована"
REPLY_FAILED = "Ответ не отправлен — откройте чат"
QUIT_CONFIRMED = "выход при занятой странице или скачиваниях — подтверждён"


def log_info(message):
    """A pattern for one Info line of the client's log file with `message`."""
    return re.compile(r"^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[velmora_desktop\]\[INFO\] "
                      + re.escape(message) + "$")


# --------------------------------------------------------------------------------------------
# The desktop's side: close button, tray host, notification server

CLOSE_WINDOW = os.path.join(os.path.dirname(os.path.abspath(__file__)), "close_window.py")


class Tray(harness.TrayHost):
    """The test watcher, with the host's calls on the item itself."""

    def activate(self, item):
        """A left click on the icon: the host calls Activate(0, 0) on the item."""
        self._call("CallItem", harness._gvariant_string(item), "'Activate'")

    def activate_with_token(self, item, token):
        """ProvideXdgActivationToken(token) on the item, then Activate(0, 0)."""
        self._call("ActivateWithToken", harness._gvariant_string(item),
                   harness._gvariant_string(token))

    def entries(self, item):
        """The menu entries other than separators, top to bottom."""
        return [e for e in self.menu(item) if e["type"] != "separator"]

    def click_at(self, item, position):
        """Clicks the menu entry at `position` (0: the first entry that is not a separator)."""
        return self.click(item, self.entries(item)[position]["label"])


class Notifications(harness.NotificationServer):
    """The test notification server advertising inline replies, and the user's side of it."""

    CONTROL = "az.velmora.test.NotificationControl"

    def __init__(self, env):
        super().__init__(env, inline_reply=True)

    def _control(self, method, *args):
        self.env.bus_call(self.NAME, "/org/freedesktop/Notifications",
                          f"{self.CONTROL}.{method}", *args)

    def reply(self, nid, text):
        self._control("Reply", str(nid), harness._gvariant_string(text))

    def invoke_action(self, nid, key):
        self._control("InvokeAction", str(nid), harness._gvariant_string(key))

    def invoke_action_with_token(self, nid, key, token):
        """The server hands over an activation token (ActivationToken) before the action."""
        self._control("InvokeActionWithToken", str(nid), harness._gvariant_string(key),
                      harness._gvariant_string(token))

    def wait_for(self, summary, timeout=15, since=0, abort=None):
        """The first Notify call from the `since`-th on whose title is `summary`."""

        def found():
            for n in self.notifications()[since:]:
                if n["summary"] == summary:
                    return n
            if abort:
                abort()
            return None

        return harness.wait_until(found, timeout, interval=0.2,
                                  what=f"a notification titled {summary!r}")




def action_pairs(notification):
    """The Notify call's actions as (key, label) pairs."""
    actions = notification["actions"]
    return list(zip(actions[0::2], actions[1::2]))


# --------------------------------------------------------------------------------------------


class TrayNotify(harness.E2ETestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if shutil.which(WINDOW_MANAGER, path=harness.BASE_PATH) is None:
            raise unittest.SkipTest(f"these tests need the window manager '{WINDOW_MANAGER}' "
                                    "(scripts/install-deps.sh)")
        if not os.path.exists(harness.PEER_PYTHON):
            raise unittest.SkipTest(f"the D-Bus test peers need {harness.PEER_PYTHON}")

    def setUp(self):
        super().setUp()
        self.start_window_manager()
        self.tray = Tray(self.env)
        self.notes = Notifications(self.env)
        self.client = None

    def start_window_manager(self, timeout=15):
        home = os.path.join(self.workdir, "wm-home")
        os.makedirs(home, exist_ok=True)
        env = self.env.base_env()
        env.update({"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, "config"),
                    "XDG_CACHE_HOME": os.path.join(home, "cache")})
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        proc = self.env.ns.popen([WINDOW_MANAGER, "--sm-disable"], env,
                                 os.path.join(self.workdir, "window-manager.out"))
        self.env.procs.append(proc)

        def managing():
            if proc.poll() is not None:
                raise harness.HarnessError("the window manager exited at start "
                                           "(see window-manager.out)")
            res = self.env.x(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"])
            return "window id #" in res.stdout

        harness.wait_until(managing, timeout, interval=0.2, what="the window manager to start")

    # Client
    def launch(self, *args, href=DASHBOARD, profile=None):
        """Starts the client; waits for its first page and for its tray item."""
        since = self.portal.mark()
        earlier = set(self.tray.items())  # items of clients that ended may still be listed
        self.client = self.start_client(*args, profile=profile)
        try:
            load = self.wait_for_load(timeout=90, since=since, href=href, client=self.client)
            alive = self.alive_check()

            def new_item():
                alive()
                return [i for i in self.tray.items() if i not in earlier]

            self.item = harness.wait_until(new_item, 30, interval=0.3,
                                           what="the client's tray item")[0]
        except AssertionError as e:
            raise AssertionError(f"{e}\n{self.failure_context()}") from None
        return load

    def alive_check(self):
        return self._abort_if_exited(self.client)

    def invoke(self, name, args, match=""):
        js = f"window.__vlBridge.invoke({json.dumps(name)},{json.dumps(args)})"
        result = self.run_in_page(js, match, timeout=20)
        self.assertTrue(result["ok"], f"{name} {args}: {result}")
        return result

    # Window
    def wm_state(self):
        """The main window's ICCCM state set by the window manager: "Normal", "Iconic", or
        "Withdrawn" (also when the window manager keeps no state for it)."""
        w = self.main_window()
        if w is None:
            return "Withdrawn"
        res = self.env.x(["xprop", "-id", str(w["id"]), "WM_STATE"])
        m = re.search(r"window state: (\w+)", res.stdout)
        return m.group(1) if m else "Withdrawn"

    def wait_for_state(self, state, timeout=10):
        return harness.wait_until(lambda: self.wm_state() == state, timeout, interval=0.2,
                                  what=f"the window to be {state}")

    def close_window(self):
        w = self.main_window()
        self.assertIsNotNone(w, "no window titled Velmora")
        # The display is reachable inside the namespace only: the sender runs there.
        self.env.x([harness.PEER_PYTHON, CLOSE_WINDOW, str(w["id"])], check=True)

    def offline_screens(self):
        """How many times the client has logged that it shows the offline screen."""
        return sum("[velmora_desktop::offline][WARN]" in l for l in self.profile.log_lines())

    def assert_only_next_notification(self, count, title, match=""):
        """Has the page ask for a notification titled `title` and requires it to be the only
        Notify call from the `count`-th on: the calls reach the server in order, so one that the
        client should not have made before it would be there by then."""
        self.invoke("notify", {"title": title}, match=match)
        self.notes.wait_for(title, since=count, abort=self.alive_check())
        self.assertEqual([n["summary"] for n in self.notes.notifications()[count:]], [title])

    # ----------------------------------------------------------------------------------------

    def test_notifications_of_a_hidden_window_and_tray_activate(self):
        self.launch("--hidden")
        self.assertFalse(self.window_visible(), "--hidden showed the window")

        # The item's menu, top to bottom, with the two check entries.
        menu = self.tray.menu(self.item)
        self.assertEqual([e["type"] for e in menu].count("separator"), 3, menu)
        entries = self.tray.entries(self.item)
        self.assertEqual([e["label"] for e in entries], MENU_LABELS)
        self.assertEqual({e["label"] for e in entries if e["toggle-type"] == "checkmark"},
                         MENU_CHECKS)

        # A chat message: title and body, Send (inline reply) and Open.
        self.invoke("notify", {"title": "Anna", "body": "Are you there?", "kind": "chat",
                               "roomId": "room-1", "threadRootId": "root-9", "link": "/chat"})
        chat = self.notes.wait_for("Anna", abort=self.alive_check())
        self.assertEqual(chat["app_name"], harness.IDENTIFIER)
        self.assertEqual(chat["body"], "Are you there?")
        self.assertEqual(chat["hints"].get("desktop-entry"), harness.IDENTIFIER)
        self.assertEqual(action_pairs(chat),
                         [("default", OPEN), ("inline-reply", SEND), ("open", OPEN)])

        # The reply reaches the page's reply function trimmed; the window stays in the tray.
        since = self.portal.mark()
        self.notes.reply(chat["id"], "  hi  ")
        reply = self.wait_for_report(lambda r: r.get("type") == "desktop", since=since,
                                     what="the page's __vlDesktop.reply", client=self.client)
        self.assertEqual((reply["fn"], reply["args"]), ("reply", ["room-1", "hi", "root-9"]))

        # A bell event: title only, Mark as read and Open; "read" reaches markRead with the id.
        self.invoke("notify", {"title": "Task 42 changed", "body": "not shown", "kind": "bell",
                               "id": "n-42", "link": "/tasks/42"})
        bell = self.notes.wait_for("Task 42 changed", abort=self.alive_check())
        self.assertEqual(bell["body"], "")
        self.assertEqual(action_pairs(bell),
                         [("default", OPEN), ("read", MARK_READ), ("open", OPEN)])
        since = self.portal.mark()
        self.notes.invoke_action(bell["id"], "read")
        read = self.wait_for_report(lambda r: r.get("type") == "desktop", since=since,
                                    what="the page's __vlDesktop.markRead", client=self.client)
        self.assertEqual((read["fn"], read["args"]), ("markRead", ["n-42"]))
        # A second bell answered the same way: a stray call or a navigation from the first
        # answer would reach the page before this one's markRead.
        self.invoke("notify", {"title": "Task 43 changed", "kind": "bell", "id": "n-43",
                               "link": "/tasks/43"})
        later = self.notes.wait_for("Task 43 changed", abort=self.alive_check())
        self.notes.invoke_action(later["id"], "read")
        self.wait_for_report(lambda r: r.get("type") == "desktop" and r.get("args") == ["n-43"],
                             since=since, what="the second markRead", client=self.client)
        self.assertEqual([(r["type"], r.get("fn"), r.get("args")) for r in self.reports(since)
                          if r.get("type") in ("desktop", "load")],
                         [("desktop", "markRead", ["n-42"]), ("desktop", "markRead", ["n-43"])])
        self.assertFalse(self.window_visible(), "an answer in a notification showed the window")

        # A click on the notification itself, or a blank reply, opens its link in the page and
        # brings the window forward; closing puts the window back into the tray.
        # With the server's activation token (ActivationToken before the action) the window
        # comes forward for it: GDK gives it the token as its startup id.
        token = "velmora-notification-token-1"
        answers = [("a click", lambda nid: self.notes.invoke_action(nid, "default"), None),
                   ("a click with a token",
                    lambda nid: self.notes.invoke_action_with_token(nid, "default", token), token),
                   ("a blank reply", lambda nid: self.notes.reply(nid, "   "), None)]
        for what, answer, startup_id in answers:
            with self.subTest(answer=what):
                self.invoke("notify", {"title": f"Maria: {what}", "body": "See the task",
                                       "kind": "chat", "roomId": "room-2",
                                       "link": "/tasks/42?x=1#c3"})
                chat = self.notes.wait_for(f"Maria: {what}", abort=self.alive_check())
                since = self.portal.mark()
                answer(chat["id"])
                opened = self.wait_for_report(lambda r: r.get("type") == "desktop", since=since,
                                              what="the page's __vlDesktop.open",
                                              client=self.client)
                self.assertEqual((opened["fn"], opened["args"]),
                                 ("open", ["/tasks/42?x=1#c3", None]))
                self.wait_for_window(timeout=15)
                if startup_id:
                    self.assertEqual(self.startup_id(), startup_id)
                self.close_window()
                self.wait_for_state("Withdrawn")
                self.assertEqual([r.get("fn") for r in self.reports(since)
                                  if r.get("type") == "desktop"], ["open"])

        # A left click on the icon brings the window forward again.
        self.tray.activate(self.item)
        window = self.wait_for_window(timeout=15)
        harness.wait_until(lambda: self.env.x(["xdotool", "getactivewindow"]).stdout.strip()
                           == str(window["id"]), 10, what="the window to have the focus")
        # A host that hands the item an activation token first (ProvideXdgActivationToken, as
        # KDE's does): the window comes forward for that token.
        self.close_window()
        self.wait_for_state("Withdrawn")
        self.tray.activate_with_token(self.item, "velmora-tray-token-1")
        window = self.wait_for_window(timeout=15)
        self.assertEqual(self.startup_id(), "velmora-tray-token-1")

        # Now that the user looks at the portal, a notification is dropped.
        count = len(self.notes.notifications())
        self.invoke("notify", {"title": "Seen in the window", "kind": "chat", "roomId": "room-1"})
        # Back in the tray, the next one is shown: it is the only one since.
        self.close_window()
        self.wait_for_state("Withdrawn")
        self.assert_only_next_notification(count, "Back in the tray")
        self.assertTrue(self.client.alive(), self.client.output())

    def test_sign_out_clears_the_notifications_of_an_earlier_run_too(self):
        self.launch("--hidden")
        self.invoke("notify", {"title": "Earlier run"})
        earlier = self.notes.wait_for("Earlier run", abort=self.alive_check())
        # The client starts again (same user, same session): its earlier notification stays.
        self.stop_client(self.client)
        self.launch("--hidden")
        self.invoke("notify", {"title": "This run"})
        this = self.notes.wait_for("This run", abort=self.alive_check())

        # Signed out: set_unread 0 on the portal's sign-in page closes both.
        since = self.portal.mark()
        self.run_in_page("location.assign('/login'),null")
        self.wait_for_load(since=since, path="/login", client=self.client)
        self.invoke("set_unread", {"count": 0}, match="/login")

        def closed():
            return {r["id"] for r in self.notes.records()
                    if r.get("method") == "CloseNotification"} >= {earlier["id"], this["id"]}

        harness.wait_until(closed, 15, interval=0.2, what="both notifications to be closed")
        harness.wait_until(
            lambda: any("[velmora_desktop][INFO] выход из портала — уведомления убраны" in line
                        for line in self.profile.log_lines()), 10, what="the Info line")

    def test_first_close_hides_to_the_tray_with_a_hint_once(self):
        self.launch()
        self.wait_for_window()
        self.assertEqual(self.wm_state(), "Normal")

        self.close_window()
        self.wait_for_state("Withdrawn")
        self.assertFalse(self.window_visible())
        hint = self.notes.wait_for(TRAY_HINT[0], abort=self.alive_check())
        self.assertEqual((hint["app_name"], hint["body"]), (harness.IDENTIFIER, TRAY_HINT[1]))
        self.assertEqual(action_pairs(hint), [("default", OPEN)])

        # A click on the hint brings the window back; closed again, it hides without a hint.
        self.notes.invoke_action(hint["id"], "default")
        self.wait_for_window(timeout=15)
        count = len(self.notes.notifications())
        self.close_window()
        self.wait_for_state("Withdrawn")
        self.assert_only_next_notification(count, "After the close")

        # Quit with nothing in progress ends the client at once, without a question.
        self.tray.click_at(self.item, 5)
        self.assertEqual(self.client.wait_exit(15), 0, self.client.output())
        self.assertFalse(any(QUIT_CONFIRMED in line for line in self.profile.log_lines()))

        # The hint is shown the first time ever: not after a restart either.
        self.launch()
        self.wait_for_window()
        count = len(self.notes.notifications())
        self.close_window()
        self.wait_for_state("Withdrawn")
        self.assert_only_next_notification(count, "After the close")

    def test_close_during_a_call_minimises_with_the_notice_once(self):
        load = self.launch(f"--open={MEETING}", href=MEETING)
        self.wait_for_window()

        # On the meeting page without a call in progress, closing only minimises.
        self.close_window()
        self.wait_for_state("Iconic")
        self.assert_only_next_notification(0, "Minimised without a call", match="/meet/")

        # During the call: minimised, with the call notice (and not the tray hint).
        self.tray.activate(self.item)
        self.wait_for_window(timeout=15)
        self.assertEqual(self.wm_state(), "Normal")
        self.invoke("set_busy", {"busy": True}, match="/meet/")
        self.close_window()
        self.wait_for_state("Iconic")
        notice = self.notes.wait_for(CALL_NOTICE[0], abort=self.alive_check())
        self.assertEqual((notice["app_name"], notice["body"]), (harness.IDENTIFIER, CALL_NOTICE[1]))
        self.assertEqual(action_pairs(notice), [("default", OPEN)])

        # The notice is shown once per run. (Back through the menu's Open entry this time.)
        self.tray.click_at(self.item, 0)
        self.wait_for_window(timeout=15)
        count = len(self.notes.notifications())
        self.close_window()
        self.wait_for_state("Iconic")
        self.assert_only_next_notification(count, "Minimised again", match="/meet/")
        self.assertEqual([n["summary"] for n in self.notes.notifications()],
                         ["Minimised without a call", CALL_NOTICE[0], "Minimised again"])

        # A chat message during the call: its Open only brings the window back, the call's page
        # is neither asked to open the chat nor replaced.
        self.invoke("notify", {"title": "Anna", "kind": "chat", "roomId": "room-1",
                               "link": "/chat"}, match="/meet/")
        chat = self.notes.wait_for("Anna", abort=self.alive_check())
        since = self.portal.mark()
        self.notes.invoke_action(chat["id"], "open")
        self.wait_for_window(timeout=15)
        self.assertEqual(self.wm_state(), "Normal")
        self.assertEqual(self.run_in_page("location.href", "/meet/")["page"], load["page"],
                         "the meeting page was reloaded or replaced")
        self.assertEqual([r for r in self.reports(since) if r.get("type") in ("desktop", "load")],
                         [])

        # A reload ends the page's busy report: Quit now ends the client without a question.
        since = self.portal.mark()
        self.run_in_page("setTimeout(function(){location.reload()},50),null", "/meet/")
        self.wait_for_load(since=since, href=MEETING, client=self.client)
        self.tray.click_at(self.item, 5)
        self.assertEqual(self.client.wait_exit(15), 0, self.client.output())
        self.assertFalse(any(QUIT_CONFIRMED in line for line in self.profile.log_lines()))

    def test_quit_while_busy_asks_once_and_yes_exits(self):
        self.launch("--hidden")
        self.invoke("set_busy", {"busy": True})

        # The question comes with the window brought forward from the tray.
        self.tray.click_at(self.item, 5)
        dialog = harness.wait_until(self.dialog_windows, 10, interval=0.2,
                                    what="the quit confirmation")[0]
        self.wait_for_window(timeout=10)
        # A second Quit while the question is open asks nothing more. Every window mapped from
        # here on is recorded; the question asked again further down is mapped after anything
        # this click could have shown, so by then it must be the only new one.
        watch = self.watch_maps()
        self.tray.click_at(self.item, 5)

        # No is the default: Enter keeps the client running.
        self.send_keys(dialog["id"], "Return")
        harness.wait_until(lambda: not self.dialog_windows(), 10, interval=0.2,
                           what="the confirmation to close")
        self.assertTrue(self.window_visible())

        # Asked again: the client is still there to ask, and this is the only window shown since
        # the second Quit.
        self.tray.click_at(self.item, 5)
        dialog = harness.wait_until(self.dialog_windows, 10, interval=0.2,
                                    what="the quit confirmation")[0]
        watch.fence()
        self.assertEqual(len(watch.shown()), 1,
                         f"a second Quit changed the number of confirmations: {watch.shown()}")
        self.assertTrue(self.client.alive(), "the client ended after No")
        self.assertFalse(any(QUIT_CONFIRMED in line for line in self.profile.log_lines()))

        # Yes ends the client with status 0 and the Info line.
        self.send_keys(dialog["id"], "alt+y")
        self.assertEqual(self.client.wait_exit(15), 0, self.client.output())
        lines = [l for l in self.profile.log_lines() if QUIT_CONFIRMED in l]
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], log_info(QUIT_CONFIRMED))

    def test_tray_item_comes_back_to_a_restarted_watcher(self):
        # The panel restarts while the client runs in the tray: the watcher leaves the bus and a
        # new one takes its name; the item registers with it and still answers.
        self.launch("--hidden")
        host = next(p for p in self.env.procs if "tray_host.py" in " ".join(p.args))
        host.terminate()
        host.wait(10)
        harness.wait_until(lambda: not self.env.bus_name_owned(Tray.NAME), 10, interval=0.2,
                           what="the watcher to leave the bus")
        self.tray = Tray(self.env)
        item = harness.wait_until(self.tray.items, 15, interval=0.3,
                                  what="the item to register with the new watcher")[0]
        self.assertEqual(item, self.item)
        self.assertEqual([e["label"] for e in self.tray.entries(item)], MENU_LABELS)
        self.tray.activate(item)
        self.wait_for_window(timeout=15)

    def test_menu_copies_the_page_link_and_switches_autostart(self):
        task = "https://velmora.com/tasks/42?x=1#c3"
        entry = os.path.join(self.profile.config, "autostart", f"{harness.IDENTIFIER}.desktop")
        self.launch("--hidden", f"--open={task}", href=task)
        copy_link, autostart = 1, 2

        # In the tray: the address goes to the clipboard, a notice tells it, the page is not asked.
        since = self.portal.mark()
        self.tray.click_at(self.item, copy_link)
        notice = self.notes.wait_for(LINK_COPIED, abort=self.alive_check())
        self.assertEqual(notice["body"], task)
        self.assertEqual(self.clipboard_text(), task)
        self.assertEqual([r for r in self.reports(since) if r.get("type") == "desktop"], [])

        # With the window shown, the page confirms the copy itself; a meeting address loses its
        # fragment.
        self.tray.activate(self.item)
        self.wait_for_window(timeout=15)
        meeting = "https://velmora.com/meet/room-7?x=1#c9"
        since = self.portal.mark()
        self.run_in_page(f"setTimeout(function(){{location.assign({json.dumps(meeting)})}},50),null",
                         "/tasks/42")
        self.wait_for_load(since=since, href=meeting, client=self.client)
        count = len(self.notes.notifications())
        since = self.portal.mark()
        self.tray.click_at(self.item, copy_link)
        confirmed = self.wait_for_report(lambda r: r.get("type") == "desktop", since=since,
                                         what="the page's __vlDesktop.linkCopied",
                                         client=self.client)
        self.assertEqual((confirmed["fn"], confirmed["args"]), ("linkCopied", []))
        self.assertEqual(self.clipboard_text(), "https://velmora.com/meet/room-7?x=1")
        self.assertEqual(self.notes.notifications()[count:], [])

        # Start at sign-in, registered by the first start, is switched off and on again.
        def state():
            return self.tray.entries(self.item)[autostart]["toggle-state"]

        self.assertTrue(os.path.exists(entry))
        self.assertEqual(state(), 1)
        for checked in (0, 1):
            with self.subTest(checked=checked):
                self.tray.click_at(self.item, autostart)
                harness.wait_until(lambda: state() == checked, 10, interval=0.2,
                                   what=f"the autostart mark to read {checked}")
                harness.wait_until(lambda: os.path.exists(entry) == bool(checked), 10,
                                   interval=0.2, what=f"{entry} to follow the mark")
        with open(entry, encoding="utf-8") as f:
            exec_lines = [l for l in f.read().splitlines() if l.startswith("Exec=")]
        self.assertEqual(len(exec_lines), 1, exec_lines)
        self.assertTrue(exec_lines[0].endswith(" --hidden"), exec_lines[0])

    def test_answers_on_the_offline_screen_fall_back_to_the_address(self):
        # The answers reach no page while the offline screen is shown: the window comes forward
        # with the notification's address instead, and a failed reply says so.
        self.launch("--hidden")
        self.invoke("notify", {"title": "Anna", "body": "x", "kind": "chat", "roomId": "room-1",
                               "link": "/chat"})
        chat = self.notes.wait_for("Anna", abort=self.alive_check())
        self.invoke("notify", {"title": "Bell", "kind": "bell", "id": "n-1", "link": "/tasks/42"})
        bell = self.notes.wait_for("Bell", abort=self.alive_check())

        def go_offline(then, match):
            shown = self.offline_screens()
            self.run_in_page(harness.leave_when_unreachable(then), match)
            self.portal.pause()
            harness.wait_until(lambda: self.offline_screens() > shown, 30, interval=0.3,
                               what="the offline screen")
            self.portal.resume()

        cases = [(chat, lambda: self.notes.reply(chat["id"], "hi"), "/dashboard",
                  "https://velmora.com/chat", [REPLY_FAILED]),
                 (bell, lambda: self.notes.invoke_action(bell["id"], "read"), "/chat",
                  "https://velmora.com/tasks/42", [])]
        for note, answer, leave_to, href, notices in cases:
            with self.subTest(notification=note["summary"]):
                if self.window_visible():  # back to the tray, past the first close's hint
                    self.close_window()
                    self.wait_for_state("Withdrawn")
                    self.notes.wait_for(TRAY_HINT[0], abort=self.alive_check())
                go_offline(leave_to, "")
                count = len(self.notes.notifications())
                since = self.portal.mark()
                answer()
                self.wait_for_load(since=since, href=href, client=self.client)
                self.wait_for_window(timeout=15)
                for title in notices:
                    failed = self.notes.wait_for(title, since=count, abort=self.alive_check())
                    self.assertEqual((failed["body"], action_pairs(failed)), ("", [("default", OPEN)]))
                # Back in the tray, a notification from the page comes after any other notice
                # the answer would have caused, and after any call into the page.
                self.close_window()
                self.wait_for_state("Withdrawn")
                self.notes.wait_for(TRAY_HINT[0], abort=self.alive_check())
                probe = f"After {note['summary']}"
                self.invoke("notify", {"title": probe})
                self.notes.wait_for(probe, since=count, abort=self.alive_check())
                self.assertEqual([n["summary"] for n in self.notes.notifications()[count:]
                                  if n["summary"] != TRAY_HINT[0]], notices + [probe])
                self.assertEqual([r for r in self.reports(since) if r.get("type") == "desktop"],
                                 [], "a page was asked to take the answer")
