"""The page's web process ending under the client (a crash, the out-of-memory killer): the client
notices it, says so once in its log, and loads the page again; a process that ends again right
after that does not make the client reload in a loop, and while no page process runs the client's
own scripts are not posted (their callers fall back, as when no portal page is shown).

The web process runs in the engine's sandbox: a mount namespace of its own, in which the user's
home folder and the client's profile do not exist and the page module's folder does; where the
sandbox cannot start (switched off by the environment, bwrap refused) the client says so once and
shows the page without it."""

import os
import re
import shutil
import signal
import tempfile
import unittest

import harness
from test_webview import DASHBOARD, LOG_OFFLINE_RU, TRAY_SEND_LOG_RU, WebviewCase

ENDED = re.compile(r"^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[velmora_desktop\]\[WARN\] "
                   r"процесс страницы завершился \((.+)\): (.+)$")
RELOADING = "страница загружается снова"
NOT_RELOADING = "страница не загружается снова"
SANDBOX_WARN = ("[velmora_desktop][WARN] песочница страниц не запущена, страницы работают без "
                "неё: ")
MODULE = "libvelmora-webext.so"
NOT_POSTED = ("[velmora_desktop][WARN] страница не выполнила команду: "
              "the page process has ended")


class PageProcess(WebviewCase):
    def ended_lines(self):
        return [m for m in map(ENDED.match, self.profile.log_lines()) if m]

    def kill_page_process(self):
        pids = harness.wait_until(lambda: harness.web_processes(self.client.pid), 15,
                                  what="a web process of the client")
        for pid in pids:
            os.kill(pid, signal.SIGKILL)

    def wait_ended(self, count):
        lines = harness.wait_until(
            lambda: (lambda l: l if len(l) >= count else None)(self.ended_lines()), 15,
            what=f"Warn line {count} about the ended page process")
        return lines[count - 1]

    def test_ended_page_process_reloads_the_page_once(self):
        first = self.launch(tray=True, notifications=True)
        since = self.portal.mark()
        self.kill_page_process()
        line = self.wait_ended(1)
        self.assertEqual((line.group(1), line.group(2)), ("сбой", RELOADING))
        back = self.wait_for_load(timeout=20, since=since, href=DASHBOARD, client=self.client)
        self.assertNotEqual(back["page"], first["page"])
        result = self.js("window.__vlBridge.invoke('set_unread',{count:2})", DASHBOARD)
        self.assertEqual((result["ok"], result["page"]), (True, back["page"]), result)
        self.assertEqual(len(self.ended_lines()), 1)

        # Ended again right after: said once more, and no reload this time.
        since = self.portal.mark()
        self.kill_page_process()
        line = self.wait_ended(2)
        self.assertEqual((line.group(1), line.group(2)), ("сбой", NOT_RELOADING))

        # No page process: sending the log cannot reach a page, and says so with a notice.
        before = len(self.notes.notifications())
        self.click_tray(TRAY_SEND_LOG_RU)
        notes = harness.wait_until(lambda: self.notes.notifications()[before:], 15,
                                   what="a notice from send_log")
        self.assertEqual([n["summary"] for n in notes], [LOG_OFFLINE_RU])
        self.assertEqual(sum(1 for l in self.profile.log_lines() if l.endswith(NOT_POSTED)), 1)
        self.assertTrue(self.client.alive(), self.client.output())
        # The menu click was handled after the end was: a reload asked for then would have
        # started a new page process (WebKit spawns it as the load is asked for).
        self.assertEqual(harness.web_processes(self.client.pid), [], "the page is loaded again")

        # A launch handed over now loads its address: the first load since the second end. A
        # reload would have been asked for before it, and its request would be there too.
        later = "https://velmora.com/tasks/9"
        handed = self.start_client(f"--open={later}")
        self.assertEqual(handed.wait_exit(60), 0, handed.output())
        self.wait_for_load(since=since, href=later, client=self.client)
        self.assertEqual([r["href"] for r in self.reports(since) if r.get("type") == "load"],
                         [later])
        self.assertEqual([r["path"] for r in self.portal.requests()[since:]
                          if r["method"] == "GET" and r["path"].startswith("/dashboard")], [])
        self.assertEqual(len(self.ended_lines()), 2)


class Sandbox(WebviewCase):
    def setUp(self):
        # A home outside /tmp (which the sandbox replaces with an empty one anyway), as users'
        # homes are; removed after the harness has kept the log.
        root = tempfile.mkdtemp(prefix="velmora-e2e-", dir="/home")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        super().setUp()
        self.profile = harness.Profile(root)
        self.secret = os.path.join(self.profile.home, "Documents", "salary.txt")
        os.makedirs(os.path.dirname(self.secret))
        with open(self.secret, "w") as f:
            f.write("not for pages\n")

    def web_process(self):
        return harness.wait_until(lambda: harness.web_processes(self.client.pid), 15,
                                  what="a web process of the client")[0]

    def module_path(self, pid):
        """The page module's file as the web process `pid` mapped it."""
        with open(f"/proc/{pid}/maps") as f:
            paths = {line.split()[-1] for line in f if line.rstrip().endswith("/" + MODULE)}
        self.assertEqual(len(paths), 1, f"the page module in the web process: {paths}")
        return paths.pop()

    def seen_from(self, pid, path):
        """Whether `path` exists in the web process's view of the file system (its root, as
        root outside may look at it)."""
        return os.path.exists(f"/proc/{pid}/root{path}")

    def sandbox_warnings(self):
        return [l for l in self.profile.log_lines() if SANDBOX_WARN in l]

    def test_web_process_sees_no_user_files(self):
        self.launch()
        # The bridge answers: the page module runs in the sandboxed process.
        result = self.js("window.__vlBridge.invoke('set_unread',{count:1})", DASHBOARD)
        self.assertTrue(result["ok"], result)
        pid = self.web_process()
        self.assertNotEqual(os.readlink(f"/proc/{pid}/ns/mnt"),
                            os.readlink(f"/proc/{self.client.pid}/ns/mnt"),
                            "the web process has a mount namespace of its own")
        cookies = os.path.join(self.profile.data, harness.IDENTIFIER, "cookies.sqlite")
        harness.wait_until(lambda: os.path.exists(cookies), 10, what="the cookie database")
        # Seen from the client, everything is there; from the web process only the module.
        module = self.module_path(pid)
        for path in (self.secret, cookies, module):
            self.assertTrue(self.seen_from(self.client.pid, path), path)
        self.assertFalse(self.seen_from(pid, self.secret), "the user's file, from the page")
        self.assertFalse(self.seen_from(pid, self.profile.home), "the user's home, from the page")
        self.assertFalse(self.seen_from(pid, cookies), "the cookie database, from the page")
        self.assertTrue(self.seen_from(pid, module), "the page module, from the page")
        self.assertEqual(self.sandbox_warnings(), [])

    def test_without_the_sandbox_said_once_and_the_page_shown(self):
        # A bwrap that the system refuses, as where unprivileged user namespaces are not allowed,
        # and the engine's own switch: each leaves the page without the sandbox and says why.
        refusing = os.path.join(self.workdir, "bwrap")
        with open(refusing, "w") as f:
            f.write("#!/bin/sh\necho 'bwrap: setting up uid map: Permission denied' >&2\n"
                    "exit 1\n")
        os.chmod(refusing, 0o755)
        cases = [
            ("bwrap refused", {},
             ["sh", "-c", 'mount --bind "$0" /usr/bin/bwrap && exec "$@"', refusing],
             "система не даёт её запустить: bwrap: setting up uid map: Permission denied"),
            ("switched off", {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1"}, None,
             "отключена переменной окружения WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"),
        ]
        for name, extra_env, wrapper, reason in cases:
            with self.subTest(name):
                os.makedirs(os.path.dirname(self.profile.log_file), exist_ok=True)
                open(self.profile.log_file, "w").close()
                since = self.portal.mark()
                self.client = self.start_client(extra_env=extra_env, wrapper=wrapper)
                self.wait_for_load(timeout=90, since=since, href=DASHBOARD, client=self.client)
                pid = self.web_process()
                self.assertEqual(os.readlink(f"/proc/{pid}/ns/mnt"),
                                 os.readlink(f"/proc/{self.client.pid}/ns/mnt"))
                self.assertTrue(self.seen_from(pid, self.secret))
                self.assertEqual([l.split(SANDBOX_WARN, 1)[1] for l in self.sandbox_warnings()],
                                 [reason])
                self.stop_client(self.client)


if __name__ == "__main__":
    unittest.main()
