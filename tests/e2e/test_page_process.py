"""The page's web process ending under the client (a crash, the out-of-memory killer): the client
notices it, says so once in its log, and loads the page again; a process that ends again right
after that does not make the client reload in a loop, and while no page process runs the client's
own scripts are not posted (their callers fall back, as when no portal page is shown)."""

import os
import re
import signal
import unittest

import harness
from test_webview import DASHBOARD, LOG_OFFLINE_RU, TRAY_SEND_LOG_RU, WebviewCase

ENDED = re.compile(r"^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[velmora_desktop\]\[WARN\] "
                   r"процесс страницы завершился \((.+)\): (.+)$")
RELOADING = "страница загружается снова"
NOT_RELOADING = "страница не загружается снова"
NOT_POSTED = ("[velmora_desktop][WARN] страница не выполнила команду: "
              "the page process has ended")


def web_processes(parent):
    """Process ids of WebKit's web processes started by the process `parent`."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if ppid == parent and comm.startswith("WebKitWebProces"):
            found.append(int(name))
    return found


class PageProcess(WebviewCase):
    def ended_lines(self):
        return [m for m in map(ENDED.match, self.profile.log_lines()) if m]

    def kill_page_process(self):
        pids = harness.wait_until(lambda: web_processes(self.client.pid), 15,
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
        self.assertEqual(web_processes(self.client.pid), [], "the page is loaded again")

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


if __name__ == "__main__":
    unittest.main()
