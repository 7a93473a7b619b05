#!/usr/bin/python3
"""The update hand-over to PackageKit, against the test peer (packagekit_peer.py) on a private
bus that stands in for the system bus (DBUS_SYSTEM_BUS_ADDRESS).

The probe (velmora_update_probe) runs update attempts of a package signed with Debian's
minisign and a key made here. Accepted: the Info line, InstallFiles with the verified file, the
probe exits 0 and the "installed" executable (a script recording its arguments and its parent)
starts with --hidden once the probe has ended. Not authorised or cancelled: one Info line, and the
next attempt does not ask again for that version. Failed: the Warn line, the back-off pause, no
start. Signals that only look like the transaction's (from another connection) change nothing;
a transaction that outlives the time limit is cancelled. A client that does not run from its
installed path hands nothing over.

Exit 77 (skipped) without dbus-daemon, minisign or python3-gi."""

import argparse
import base64
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from waiting import wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
PROBE = None
PACKAGE_NAME = "velmora_0.3.0_amd64.deb"



class PackageKitHandOver(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="velmora-pk-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.procs = []
        self.addCleanup(self.stop_all)
        # The private "system" bus.
        socket = os.path.join(self.dir, "system_bus")
        self.address = "unix:path=" + socket
        self.procs.append(subprocess.Popen(
            ["dbus-daemon", "--config-file=" + os.path.join(HERE, "session.conf"), "--nofork",
             "--nopidfile", "--address=" + self.address],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_until(lambda: os.path.exists(socket), 10, "the private system bus")
        # Keys, package and manifest.
        keys = os.path.join(self.dir, "keys")
        os.makedirs(keys)
        subprocess.run(["minisign", "-G", "-W", "-p", f"{keys}/t.pub", "-s", f"{keys}/t.key"],
                       check=True, stdout=subprocess.DEVNULL)
        with open(f"{keys}/t.pub", "rb") as f:
            self.public_key = base64.b64encode(f.read()).decode()
        self.served = os.path.join(self.dir, "served")
        os.makedirs(self.served)
        self.package = bytes((i * 131 + 3) & 0xFF for i in range(100_000))
        package_path = os.path.join(self.served, PACKAGE_NAME)
        with open(package_path, "wb") as f:
            f.write(self.package)
        subprocess.run(["minisign", "-S", "-s", f"{keys}/t.key", "-m", package_path, "-x",
                        f"{keys}/p.minisig"], check=True, stdout=subprocess.DEVNULL)
        with open(f"{keys}/p.minisig", "rb") as f:
            signature = base64.b64encode(f.read()).decode()
        with open(os.path.join(self.served, "latest.json"), "w") as f:
            json.dump({"version": "0.3.0", "platforms": {"linux-x86_64-deb": {
                "url": "https://velmora.com/app/packages/" + PACKAGE_NAME,
                "signature": signature}}}, f)
        # The "installed client": records its arguments and parent.
        self.record = os.path.join(self.dir, "restarted.json")
        self.installed = os.path.join(self.dir, "installed-velmora")
        with open(self.installed, "w") as f:
            f.write("#!/usr/bin/python3\nimport json, os, sys, time\n"
                    "started = time.monotonic()\n"
                    f"json.dump({{'args': sys.argv[1:], 'ppid': os.getppid(), 't': started}}, "
                    f"open({self.record!r} + '.tmp', 'w'))\n"
                    f"os.rename({self.record!r} + '.tmp', {self.record!r})\n")
        os.chmod(self.installed, 0o755)
        self.peer_log = os.path.join(self.dir, "packagekit.jsonl")

    def stop_all(self):
        for p in reversed(self.procs):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()

    def start_peer(self, mode):
        open(self.peer_log, "a").close()
        self.procs.append(subprocess.Popen(
            [sys.executable, os.path.join(HERE, "packagekit_peer.py"), "--address", self.address,
             "--log", self.peer_log, "--mode", mode]))

        def owned():
            res = subprocess.run(
                ["gdbus", "call", "--address", self.address, "--dest", "org.freedesktop.DBus",
                 "--object-path", "/org/freedesktop/DBus", "--method",
                 "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.PackageKit"],
                capture_output=True, text=True)
            return "true" in res.stdout

        wait_until(owned, 15, "the PackageKit peer")

    def calls(self):
        with open(self.peer_log) as f:
            return [json.loads(line) for line in f if line.strip()]

    def probe_command(self, running=None, patience=3600, attempts=1, helper=()):
        return [PROBE, self.served, self.public_key, self.installed, running or self.installed,
                str(patience), str(attempts), *helper]

    def run_probe(self, running=None, patience=3600, attempts=1, helper=()):
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)
        proc = subprocess.Popen(self.probe_command(running, patience, attempts, helper), env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        out, _ = proc.communicate(timeout=60)
        return proc.pid, proc.returncode, out

    def start_probe(self, patience=3600):
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)
        proc = subprocess.Popen(self.probe_command(patience=patience), env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.procs.append(proc)
        return proc

    def wait_for_call(self, method):
        return wait_until(lambda: [c for c in self.calls() if c["method"] == method], 15,
                          f"the call {method}")[0]

    def gdbus(self, *args):
        subprocess.run(["gdbus", *args, "--address", self.address], check=True,
                       stdout=subprocess.DEVNULL)

    def test_accepted_transaction_restarts_the_installed_client(self):
        """Where the install helper is not installed, the update goes to PackageKit."""
        self.start_peer("accept")
        missing = os.path.join(self.dir, "not-installed")
        pid, code, out = self.run_probe(helper=(os.path.join(missing, "install-update"),
                                                os.path.join(missing, "pkexec"),
                                                os.path.join(missing, "pkcheck")))
        self.assertEqual(code, 0, out)
        self.assertIn("[velmora_desktop][INFO] обновление 0.2.4 → 0.3.0", out)
        self.assertNotIn("pause", out)
        calls = self.calls()
        self.assertEqual([c["method"] for c in calls],
                         ["CreateTransaction", "SetHints", "InstallFiles"])
        self.assertEqual(calls[1]["args"], [["interactive=true"]])
        flags, paths = calls[2]["args"]
        self.assertEqual(flags, 0)
        self.assertEqual([os.path.basename(p) for p in paths], [PACKAGE_NAME])
        self.assertEqual(calls[2]["sha256"], [hashlib.sha256(self.package).hexdigest()])
        self.assertEqual(calls[2]["path"], calls[0]["transaction"])
        def record():
            if not os.path.exists(self.record):
                return None
            with open(self.record) as f:
                return json.load(f)

        started = wait_until(record, 15, "the installed client to start")
        self.assertEqual(started["args"], ["--hidden"])
        # The probe stays a second after asking for the start, and says when it ends.
        ended = float(re.search(r"^exiting at (\d+\.\d+)$", out, re.M).group(1))
        self.assertGreater(started["t"], ended, "started before the old process ended")
        self.assertNotEqual(started["ppid"], pid, "started before the old process ended")

    def test_refusal_is_not_asked_again_for_the_same_version(self):
        """Not authorised or cancelled at the system's question: one Info line, the next attempt
        (in the same run) finds the same release and asks nothing."""
        cases = [
            ("refuse", "Failed to obtain authentication. (failed)"),
            ("cancel", "The task was stopped successfully (cancelled)"),
        ]
        for mode, detail in cases:
            with self.subTest(mode=mode):
                if os.path.exists(self.peer_log):
                    os.remove(self.peer_log)
                peer_count = len(self.procs)
                self.start_peer(mode)
                try:
                    self.check_refusal(detail)
                finally:
                    peer = self.procs.pop(peer_count)
                    peer.terminate()
                    peer.wait(5)

    def check_refusal(self, detail):
        _, code, out = self.run_probe(attempts=2)
        self.assertEqual(code, 3, out)
        self.assertIn("[velmora_desktop][INFO] обновление 0.2.4 → 0.3.0", out)
        info = ("[velmora_desktop][INFO] обновление 0.3.0 не установлено: PackageKit did "
                f"not install the update: {detail}; в этом запуске оно больше не "
                "предлагается")
        self.assertEqual(out.count(info), 1, out)
        self.assertNotIn("WARN", out)
        self.assertEqual(out.count("pause 21600"), 2, out)
        self.assertEqual([c["method"] for c in self.calls()],
                         ["CreateTransaction", "SetHints", "InstallFiles"])
        self.assertFalse(os.path.exists(self.record))

    def test_failed_transaction_is_the_attempts_error(self):
        """Any other failure is an error of the attempt: Warn, back-off, and the next attempt
        tries again."""
        self.start_peer("fail")
        _, code, out = self.run_probe(attempts=2)
        self.assertEqual(code, 3, out)
        warn = ("[velmora_desktop][WARN] проверка обновлений: PackageKit did not install the "
                "update: dpkg returned an error (failed)")
        self.assertEqual(out.count(warn), 2, out)
        self.assertEqual([l for l in out.splitlines() if l.startswith("pause")],
                         ["pause 60", "pause 120"])
        self.assertEqual([c["method"] for c in self.calls()].count("InstallFiles"), 2)
        self.assertFalse(os.path.exists(self.record))

    def test_signals_from_another_connection_are_ignored(self):
        """A forged Finished(success) and Destroy, broadcast and sent to the client directly,
        from a connection that is not PackageKit's: the client keeps waiting and takes the real
        answer (a failure)."""
        self.start_peer("hold")
        probe = self.start_probe()
        install = self.wait_for_call("InstallFiles")
        client = install["sender"]
        path = install["path"]
        for dest in ([], ["--dest", client]):
            self.gdbus("emit", "--object-path", path, "--signal",
                       "org.freedesktop.PackageKit.Transaction.Finished", "uint32 1", "uint32 5",
                       *dest)
            self.gdbus("emit", "--object-path", path, "--signal",
                       "org.freedesktop.PackageKit.Transaction.Destroy", *dest)
        self.gdbus("call", "--dest", "org.freedesktop.PackageKit", "--object-path", "/",
                   "--method", "org.velmora.Test.Finish", "uint32 2")
        out, _ = probe.communicate(timeout=30)
        self.assertEqual(probe.returncode, 3, out)
        self.assertIn("[velmora_desktop][WARN] проверка обновлений: PackageKit did not install the "
                      "update: dpkg returned an error (failed)", out)
        self.assertFalse(os.path.exists(self.record))

    def test_abandoned_transaction_is_cancelled(self):
        self.start_peer("hold")
        _, code, out = self.run_probe(patience=2)
        self.assertEqual(code, 3, out)
        self.assertIn("[velmora_desktop][WARN] проверка обновлений: PackageKit did not finish the "
                      "installation within 2 s; the transaction was cancelled", out)
        calls = self.calls()
        self.assertEqual([c["method"] for c in calls],
                         ["CreateTransaction", "SetHints", "InstallFiles", "Cancel"])
        self.assertEqual(calls[3]["path"], calls[0]["transaction"])
        self.assertEqual(calls[3]["sender"], calls[0]["sender"])
        self.assertFalse(os.path.exists(self.record))

    def test_client_outside_its_package_hands_nothing_over(self):
        self.start_peer("accept")
        _, code, out = self.run_probe(running=os.path.join(self.dir, "build", "velmora"))
        self.assertEqual(code, 3, out)
        self.assertIn("проверка обновлений: this client runs from", out)
        self.assertEqual(self.calls(), [])
        self.assertFalse(os.path.exists(self.record))


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--probe", required=True)
    args, rest = ap.parse_known_args()
    PROBE = args.probe
    for tool in ("dbus-daemon", "gdbus", "minisign"):
        if shutil.which(tool) is None:
            print(f"skipped: the tool {tool} is missing")
            sys.exit(77)
    try:
        import gi  # noqa: F401
    except ImportError:
        print("skipped: python3-gi is missing")
        sys.exit(77)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
