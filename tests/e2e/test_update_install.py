"""Self-update installed end to end: the client as its package installs it (the launcher
/usr/bin/velmora, the client and the install helper under /usr/libexec/velmora, the page module
under /usr/lib/velmora, pkexec), laid
over /usr in a mount namespace of the client's own, built with a release key made for the test
build. The portal announces a newer release signed with that key; the client downloads and
verifies it, hands it to the install helper through pkexec (a stand-in that runs the helper as
root on a dpkg database of the test's own, without any question) and starts the installed
program with --hidden once the deferral rule allows it.
"""

import base64
import json
import os
import shutil
import subprocess

import harness
from dpkg_root import build_deb, installed_version, make_root

MANIFEST = "/app/windows/latest.json"
NEW = "99.0.0"
PACKAGE = f"/app/packages/velmora_{NEW}_all.deb"
MEETING = "https://velmora.com/meet/room-7"
HELPER = "/usr/libexec/velmora/install-update"
INSTALLED = "/usr/bin/velmora"
CLIENT = "/usr/libexec/velmora/velmora-client"


def build_artifact(variable, relative):
    """A file of the test build: from the environment ctest sets, else from the client's build
    tree (a run by hand)."""
    path = os.environ.get(variable)
    if not path:
        build = os.path.dirname(os.path.dirname(os.path.abspath(harness.client_binary())))
        path = os.path.join(build, relative)
    return path


class InstallThroughHelper(harness.E2ETestCase):
    def setUp(self):
        super().setUp()
        self.test_client = build_artifact("VELMORA_TEST_RELEASE_CLIENT", "src/velmora-test-release")
        self.secret = build_artifact("VELMORA_TEST_RELEASE_KEY", "tests/release-key/test.key")
        self.probe = build_artifact("VELMORA_INSTALL_HELPER_PROBE",
                                    "tests/velmora_install_helper_probe")
        self.module = build_artifact("VELMORA_WEB_EXTENSION",
                                     "src/web-extensions/libvelmora-webext.so")
        self.next_module = build_artifact("VELMORA_NEXT_WEB_EXTENSION",
                                          "tests/e2e/libvelmora-webext-next.so")
        for path in (self.test_client, self.secret, self.probe, self.module, self.next_module):
            if not os.path.exists(path):
                self.skipTest(f"{path} is missing: build the test targets first")
        for tool in ("minisign", "dpkg-deb", "dpkg", "unshare", "mount"):
            if shutil.which(tool) is None:
                self.skipTest(f"{tool} is not installed (scripts/install-deps.sh)")
        with open(os.path.splitext(self.secret)[0] + ".pub", "rb") as f:
            self.public_key = base64.b64encode(f.read()).decode()

        self.base = os.path.join(self.workdir, "install")
        self.root = os.path.join(self.base, "system")
        os.makedirs(self.base)
        make_root(self.root, [self.deb("0.2.4")])
        self.assertEqual(self.installed(), "0.2.4")
        self.work = os.path.join(self.base, "helper-work")
        os.makedirs(self.work)

        package = self.deb(NEW)
        subprocess.run(["minisign", "-S", "-s", self.secret, "-m", package, "-x",
                        package + ".minisig", "-t", f"velmora {NEW}"], check=True,
                       stdout=subprocess.DEVNULL)
        with open(package, "rb") as f:
            self.portal.serve(PACKAGE, f.read())
        with open(package + ".minisig", "rb") as f:
            self.signature = base64.b64encode(f.read()).decode()
        self.announce(NEW)
        self.calls_log = os.path.join(self.base, "pkexec.log")
        self.gate = os.path.join(self.base, "gate")
        self.done = os.path.join(self.base, "helper-done")
        self.launcher = self.lay_out_installation()

    def deb(self, version):
        return build_deb(self.base, "velmora", version)

    def announce(self, version):
        self.portal.serve(MANIFEST, json.dumps({
            "version": version, "notes": "test release", "pub_date": "2026-12-01T10:00:00Z",
            "platforms": {"linux-x86_64-deb": {"url": "https://velmora.com" + PACKAGE,
                                               "signature": self.signature}}}).encode(),
            ctype="application/json")

    def installed(self):
        return installed_version(self.root)

    def lay_out_installation(self):
        """The package's files over /usr (an overlay in the client's own mount namespace), and
        the script that starts the client from there."""
        upper = os.path.join(self.base, "usr")
        for sub in ("bin", "lib/velmora/web-extensions", "libexec/velmora"):
            os.makedirs(os.path.join(upper, sub))
        shutil.copy2(harness.client_binary(), os.path.join(upper, "bin/velmora"))
        shutil.copy2(self.test_client, os.path.join(upper, "libexec/velmora/velmora-client"))
        shutil.copy2(self.module, os.path.join(upper, "lib/velmora/web-extensions"))
        # The helper as the package installs it, with the test's key and system root.
        self.script(os.path.join(upper, "libexec/velmora/install-update"),
                    f'exec {self.probe} {self.public_key} {self.work} {self.root} "$@"\n')
        # pkexec as an active local session's polkit answers: runs the program at once. It
        # waits for the test's gate when there is one.
        # polkit's answer for the active session's user: allowed, without a question.
        self.script(os.path.join(upper, "bin/pkcheck"), f'echo "$@" >> {self.calls_log}.pkcheck\n'
                    'exit 0\n')
        self.script(os.path.join(upper, "bin/pkexec"),
                    f'echo "$@" >> {self.calls_log}\n'
                    f'while [ -e {self.gate} ]; do sleep 0.1; done\n'
                    f'"$@"\ncode=$?\necho $code > {self.done}\nexit $code\n')
        os.makedirs(os.path.join(self.base, "overlay-work"))
        return self.script(os.path.join(self.base, "start"),
                           "exec unshare --mount --propagation private /bin/sh -c '"
                           f"mount -t overlay velmora -o lowerdir=/usr,upperdir={upper},"
                           f"workdir={self.base}/overlay-work /usr && "
                           f'exec {INSTALLED} "$@"\' velmora "$@"\n')

    @staticmethod
    def script(path, body):
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)
        return path

    def calls(self):
        try:
            with open(self.calls_log) as f:
                return [line.split() for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def start_installed(self, *args):
        client = harness.Client(self.env, self.launcher, self.profile, args,
                                tag=f"client{len(self.clients) + 1}")
        self.clients.append(client)
        return client

    def restarted(self, old):
        """The pid of the installed program started again with --hidden (not `old`), or None:
        the launcher, or the client it has become."""
        for pid in self.env.ns.pids():
            if pid == old.pid:
                continue
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    argv = f.read().split(b"\0")[:-1]
            except OSError:
                continue
            if argv[1:] == [b"--hidden"] and argv[0] in (INSTALLED.encode(), CLIENT.encode()):
                return pid
        return None

    def wait_for_install(self, client):
        def finished():
            if not os.path.exists(self.done):
                return None
            with open(self.done) as f:
                return f.read().strip()

        def running():
            # The client may end right after the helper: it restarts at once when it can.
            done = finished()
            if done is None and not client.alive():
                raise AssertionError("the client ended before the install:\n" + client.output())
            return done

        self.assertEqual(harness.wait_until(running, 60, what="the install helper to finish"),
                         "0", client.output())
        self.assertEqual(self.installed(), NEW)
        self.assertEqual(self.calls(), [[HELPER, *self.handed_over()]])

    def handed_over(self):
        """The package and signature paths the client gave the helper: its private copies."""
        package, signature = self.calls()[0][1:]
        self.assertTrue(package.endswith(f"velmora_{NEW}_all.deb"), package)
        self.assertEqual(signature, package + ".minisig")
        return [package, signature]

    def wait_for_restart(self, client, since):
        """The old client ends (0), and the installed program, started with --hidden, runs: its
        own update check reaches the portal."""
        self.assertEqual(client.wait_exit(30), 0, client.output())
        harness.wait_until(lambda: self.restarted(client), 30,
                           what="the installed client to start with --hidden")
        self.wait_for_request(lambda r: r["method"] == "GET" and r["path"] == MANIFEST,
                              since=since, what="the restarted client's update check")

    def test_hidden_client_installs_without_a_question_and_restarts(self):
        since = self.portal.mark()
        client = self.start_installed("--hidden")
        self.wait_for_request(lambda r: r["method"] == "GET" and r["path"] == PACKAGE,
                              since=since, client=client, what="the package download")
        # The new version is current once installed: the restarted client finds nothing.
        self.announce("0.2.4")
        self.wait_for_install(client)
        self.wait_for_restart(client, self.portal.mark())
        lines = [l for l in self.profile.log_lines() if "обновление 0.2.4 → " in l]
        self.assertEqual(len(lines), 1, self.profile.log_lines())
        self.assertFalse(os.listdir(self.work), "the helper's copies were left behind")

    def test_busy_meeting_keeps_the_old_client_until_it_ends(self):
        open(self.gate, "w").close()
        client = self.start_installed("--hidden", "--open=" + MEETING)
        harness.wait_until(self.calls, 60, what="the client to call the install helper")
        # The helper is held at the gate: the meeting starts meanwhile.
        self.assertEqual(self.run_in_page("window.__vlBridge.invoke('set_busy',{busy:true})",
                                          "room-7")["ok"], True)
        self.announce("0.2.4")
        os.unlink(self.gate)
        self.wait_for_install(client)
        since = self.portal.mark()
        # The restart is tried at once after the install and then every 5 s: once the update
        # thread sleeps that pause, a try has found the meeting busy and kept its client.
        self.wait_for_thread_sleep(client, 5, what="the update thread's pause between restart "
                                   "tries")
        self.assertTrue(client.alive(), client.output())
        self.assertIsNone(self.restarted(client))
        self.assertEqual(self.run_in_page("window.__vlBridge.invoke('set_busy',{busy:false})",
                                          "room-7")["ok"], True)
        self.wait_for_restart(client, since)

    def test_newer_page_module_under_the_old_client_restarts_it(self):
        """The files on disk are replaced under a running client (as a package update does: the
        program and its page module of a newer version), then the page's process ends and a new
        one loads the module from disk: the module does not take part with the old client, the
        client logs the mismatch once and restarts into the program on disk as soon as nothing
        is busy."""
        self.announce("0.2.4")  # no update: the files change by another way
        since = self.portal.mark()
        client = self.start_installed("--hidden")
        self.wait_for_load(since=since, client=client)
        # Replaced through the client's own view of /usr (its mount namespace), as dpkg does:
        # a new file renamed over the old one.
        ext = "/usr/lib/velmora/web-extensions/libvelmora-webext.so"
        subprocess.run(["nsenter", "-t", str(client.pid), "-m", "/bin/sh", "-c",
                        f"cp {self.next_module} {ext}.new && mv -f {ext}.new {ext} && "
                        f"cp {self.test_client} {CLIENT}.new && mv -f {CLIENT}.new {CLIENT}"],
                       check=True)
        since = self.portal.mark()
        for pid in harness.wait_until(lambda: harness.web_processes(client.pid), 15,
                                      what="a web process of the client"):
            os.kill(pid, 9)
        mismatch = ("[velmora_desktop][ERROR] модуль страницы 99.0.0 не подходит клиенту "
                    f"{self.client_version()}: страница работает без него до перезапуска; "
                    "клиент перезапустится, когда страница будет свободна")
        said = lambda: sum(line.endswith(mismatch) for line in self.profile.log_lines())
        harness.wait_until(said, 30, what="the client's line about the page module")
        self.assertIn("velmora page module 99.0.0: the client is " + self.client_version(),
                      client.output())
        self.wait_for_restart(client, since)
        self.assertEqual(said(), 1)
        self.assertEqual(self.calls(), [])

    @staticmethod
    def client_version():
        """The build's version: the newest entry of the package's changelog."""
        changelog = os.path.join(os.path.dirname(__file__), "../../packaging/debian/changelog")
        with open(changelog) as f:
            return f.readline().split("(")[1].split(")")[0]

