#!/usr/bin/python3
"""The update hand-over to PackageKit, against the test peer (packagekit_peer.py) on a private
bus that stands in for the system bus (DBUS_SYSTEM_BUS_ADDRESS).

The probe (velmora_update_probe) runs one update attempt of a package signed with Debian's
minisign and a key made here. Accepted: the Info line, InstallFiles with the verified file, the
probe exits 0 and the "installed" executable (a script recording its arguments and its parent)
starts with --hidden once the probe has ended. Refused: the Warn line, the back-off pause, no
start. A client that does not run from its installed path hands nothing over.

Exit 77 (skipped) without dbus-daemon, minisign or python3-gi."""

import argparse
import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PROBE = None
PACKAGE_NAME = "velmora_0.3.0_amd64.deb"


def wait_until(fn, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = fn()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.05)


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
            f.write("#!/usr/bin/python3\nimport json, os, sys\n"
                    f"json.dump({{'args': sys.argv[1:], 'ppid': os.getppid()}}, "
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

    def run_probe(self, running=None):
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)
        proc = subprocess.Popen([PROBE, self.served, self.public_key, self.installed,
                                 running or self.installed], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        out, _ = proc.communicate(timeout=60)
        return proc.pid, proc.returncode, out

    def test_accepted_transaction_restarts_the_installed_client(self):
        self.start_peer("accept")
        pid, code, out = self.run_probe()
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
        self.assertNotEqual(started["ppid"], pid, "started before the old process ended")

    def test_refused_transaction_is_the_attempts_error(self):
        self.start_peer("refuse")
        _, code, out = self.run_probe()
        self.assertEqual(code, 3, out)
        self.assertIn("[velmora_desktop][INFO] обновление 0.2.4 → 0.3.0", out)
        self.assertIn("[velmora_desktop][WARN] проверка обновлений: PackageKit did not install the "
                      "update: Failed to obtain authentication. (failed)", out)
        self.assertIn("pause 60", out)
        self.assertEqual([c["method"] for c in self.calls()],
                         ["CreateTransaction", "SetHints", "InstallFiles"])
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
