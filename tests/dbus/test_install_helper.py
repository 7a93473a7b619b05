#!/usr/bin/python3
"""The privileged install helper of updates, run as root on a system root of the test's own (a
dpkg database with velmora 0.2.4 installed), with release keys made here by Debian's minisign.

The helper installs only a velmora package signed with its release key and newer than the
installed version; everything else is refused with its message and exit code, and nothing is
installed. The caller's files are copied first: a symbolic link is refused, and what the caller
does to its files after the copy changes nothing. The shipped helper has the deployment key
built in (packages signed by any other key are refused) and refuses to run without root. The
client hands a verified update to the helper through pkexec (a stand-in here) and restarts into
the new version; a dismissed authorisation is not asked again for that version. The polkit
action validates against polkit's DTD and has the expected defaults.

Exit 77 (skipped) when not root or without dpkg-deb or minisign."""

import argparse
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from dpkg_root import build_deb, installed_version, make_root
from waiting import wait_until
import xml.etree.ElementTree as ET

ARGS = None
INSTALLED, BAD_SIGNATURE, NOT_OURS, NOT_NEWER, UNREADABLE, NOT_PRIVILEGED = 0, 5, 6, 7, 4, 3



class SystemRoot(unittest.TestCase):
    """A dpkg database of the test's own with velmora 0.2.4 installed, and release keys."""

    @classmethod
    def setUpClass(cls):
        cls.base = tempfile.mkdtemp(prefix="velmora-helper-")
        cls.keys = os.path.join(cls.base, "keys")
        os.makedirs(cls.keys)
        for name in ("release", "other"):
            subprocess.run(["minisign", "-G", "-W", "-p", f"{cls.keys}/{name}.pub", "-s",
                            f"{cls.keys}/{name}.key"], check=True, stdout=subprocess.DEVNULL)
        with open(f"{cls.keys}/release.pub", "rb") as f:
            cls.key = base64.b64encode(f.read()).decode()
        with open(f"{cls.keys}/other.pub", "rb") as f:
            cls.other_key = base64.b64encode(f.read()).decode()
        cls.debs = os.path.join(cls.base, "debs")
        os.makedirs(cls.debs)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.base, True)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="case-", dir=self.base)
        self.root = os.path.join(self.dir, "root")
        self.work = os.path.join(self.dir, "work")
        make_root(self.root, [self.deb("velmora", "0.2.4")])
        self.assertEqual(self.installed(), ("0.2.4", "0.2.4"))

    def deb(self, name, version, marker=None):
        """A package `name` `version` whose file /usr/share/velmora-test/version holds `marker`."""
        return build_deb(self.debs, name, version, marker)

    def sign(self, package, key="release"):
        sig = os.path.join(self.dir, os.path.basename(package) + f".{key}.minisig")
        subprocess.run(["minisign", "-S", "-s", f"{self.keys}/{key}.key", "-m", package, "-x",
                        sig], check=True, stdout=subprocess.DEVNULL)
        return sig

    def copy(self, path, name):
        target = os.path.join(self.dir, name)
        shutil.copyfile(path, target)
        return target

    def installed(self):
        """(dpkg's version of velmora, the installed file's marker)."""
        try:
            with open(os.path.join(self.root, "usr/share/velmora-test/version")) as f:
                marker = f.read().strip()
        except FileNotFoundError:
            marker = None
        return installed_version(self.root), marker

    def helper(self, package, signature, pause=False, **kw):
        cmd = [ARGS.probe, self.key, self.work, self.root, package, signature]
        if pause:
            cmd.append("pause")
            return subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)
        return subprocess.run(cmd, capture_output=True, text=True, timeout=60, **kw)

    def assert_refused(self, res, code, message):
        self.assertEqual(res.returncode, code, res.stdout + res.stderr)
        self.assertIn("install-update: " + message, res.stderr)
        self.assertEqual(self.installed(), ("0.2.4", "0.2.4"), "something was installed")

    def assert_no_leftovers(self):
        self.assertEqual(os.listdir(self.work), [], "the helper's copies were left behind")


class Helper(SystemRoot):
    def test_signed_newer_release_is_installed(self):
        package = self.copy(self.deb("velmora", "0.3.0"), "velmora.deb")
        res = self.helper(package, self.sign(package))
        self.assertEqual(res.returncode, INSTALLED, res.stdout + res.stderr)
        self.assertEqual(res.stdout, "install-update: velmora 0.3.0 installed\n")
        self.assertEqual(self.installed(), ("0.3.0", "0.3.0"))
        self.assert_no_leftovers()
        st = os.stat(self.work)
        self.assertEqual((st.st_uid, st.st_mode & 0o777), (0, 0o700))

    def test_everything_else_is_refused(self):
        good = self.copy(self.deb("velmora", "0.3.0"), "velmora.deb")
        good_sig = self.sign(good)

        def tampered():
            p = self.copy(good, "tampered.deb")
            sig = self.sign(p)
            with open(p, "r+b") as f:
                f.seek(200)
                byte = f.read(1)
                f.seek(200)
                f.write(bytes([byte[0] ^ 1]))
            return p, sig

        def link():
            p = os.path.join(self.dir, "link.deb")
            os.symlink(good, p)
            return p, good_sig

        def signed(name, version):
            p = self.copy(self.deb(name, version), f"{name}-{version}.deb")
            return p, self.sign(p)

        def empty_signature():
            p = os.path.join(self.dir, "empty.minisig")
            open(p, "w").close()
            return good, p

        def fifo():
            p = os.path.join(self.dir, "fifo.deb")
            os.mkfifo(p)
            return p, good_sig

        cases = [
            ("other key", lambda: (good, self.sign(good, "other")), BAD_SIGNATURE,
             "the package is not a signed release: the signature was made with another key"),
            ("unsigned", lambda: (good, os.path.join(self.dir, "missing.minisig")), UNREADABLE,
             "the signature could not be read: "),
            ("empty signature", empty_signature, BAD_SIGNATURE,
             "the signature could not be read: a signature file has four lines"),
            ("tampered", tampered, BAD_SIGNATURE,
             "the package is not a signed release: the signature does not match the content"),
            ("another package", lambda: signed("velmora-tools", "0.3.0"), NOT_OURS,
             "the package is velmora-tools, not velmora"),
            ("older", lambda: signed("velmora", "0.2.3"), NOT_NEWER,
             "version 0.2.3 is not newer than the installed 0.2.4"),
            ("equal", lambda: signed("velmora", "0.2.4"), NOT_NEWER,
             "version 0.2.4 is not newer than the installed 0.2.4"),
            ("symbolic link", link, UNREADABLE, "the package could not be read: "),
            ("not a file", fifo, UNREADABLE, "the package could not be read: "),
        ]
        for name, make, code, message in cases:
            with self.subTest(case=name):
                package, signature = make()
                self.assert_refused(self.helper(package, signature), code, message)
                self.assert_no_leftovers()

    def test_caller_files_are_read_with_the_callers_rights(self):
        """pkexec names the caller (PKEXEC_UID): a package only root may read is refused; the
        same package readable by the caller is installed."""
        package = self.copy(self.deb("velmora", "0.3.0"), "velmora.deb")
        sig = self.sign(package)
        for path in (self.base, self.dir):
            os.chmod(path, 0o755)
        os.chmod(sig, 0o644)
        os.chmod(package, 0o600)
        env = dict(os.environ, PKEXEC_UID="65534")
        self.assert_refused(self.helper(package, sig, env=env), UNREADABLE,
                            f"the package could not be read: {package}: Permission denied")
        os.chmod(package, 0o644)
        res = self.helper(package, sig, env=env)
        self.assertEqual(res.returncode, INSTALLED, res.stdout + res.stderr)
        self.assertEqual(self.installed(), ("0.3.0", "0.3.0"))

    def test_files_changed_after_the_copy_change_nothing(self):
        """The caller swaps its package once the helper has its copy (a symbolic link to another
        signed release, then a tampered file): the verified copy is what gets installed."""
        for swap in ("symlink", "replaced"):
            with self.subTest(swap=swap):
                if swap == "replaced":
                    self.setUp()
                package = self.copy(self.deb("velmora", "0.3.0"), f"velmora-{swap}.deb")
                sig = self.sign(package)
                other = self.copy(self.deb("velmora", "0.4.0", "swapped"), "swapped.deb")
                proc = self.helper(package, sig, pause=True)
                self.assertEqual(proc.stdout.readline(), "copied\n")
                os.remove(package)
                if swap == "symlink":
                    os.symlink(other, package)
                else:
                    shutil.copyfile(other, package)
                out, err = proc.communicate("go\n", timeout=60)
                self.assertEqual(proc.returncode, INSTALLED, out + err)
                self.assertEqual(self.installed(), ("0.3.0", "0.3.0"))

    def test_shipped_helper_has_its_own_key_and_needs_root(self):
        package = self.copy(self.deb("velmora", "0.3.0"), "velmora.deb")
        sig = self.sign(package)
        # As root: it gets as far as the signature, which is not the built-in key's. Its
        # folder for the copies is left as it was found.
        cache = "/var/cache/velmora"
        if not os.path.exists(cache):
            self.addCleanup(lambda: os.path.isdir(cache) and os.rmdir(cache))
        res = subprocess.run([ARGS.helper, package, sig], capture_output=True, text=True,
                             timeout=60)
        self.assertEqual(res.returncode, BAD_SIGNATURE, res.stdout + res.stderr)
        self.assertIn("the signature was made with another key", res.stderr)
        # Without root nothing at all. (The program is run from the test's folder, which the
        # other user can reach; the build tree may lie in a folder only root may enter.)
        os.chmod(self.dir, 0o755)
        os.chmod(self.base, 0o755)
        helper = os.path.join(self.dir, "install-update")
        shutil.copy2(ARGS.helper, helper)
        os.chmod(helper, 0o755)
        res = subprocess.run([helper, package, sig], capture_output=True, text=True,
                             timeout=60, preexec_fn=lambda: (os.setgid(65534), os.setuid(65534)))
        self.assertEqual(res.returncode, NOT_PRIVILEGED, res.stdout + res.stderr)
        self.assertIn("install-update: the update helper must run as root (through pkexec)",
                      res.stderr)
        res = subprocess.run([ARGS.helper, package], capture_output=True, text=True, timeout=60)
        self.assertEqual(res.returncode, 2)


class ClientThroughHelper(SystemRoot):
    """The client's update attempt hands the verified package to the helper through pkexec (a
    stand-in that runs the helper as root with the test's key and system root)."""

    def setUp(self):
        super().setUp()
        self.served = os.path.join(self.dir, "served")
        os.makedirs(self.served)
        package = os.path.join(self.served, "velmora_0.3.0_all.deb")
        shutil.copyfile(self.deb("velmora", "0.3.0"), package)
        with open(self.sign(package), "rb") as f:
            signature = base64.b64encode(f.read()).decode()
        with open(os.path.join(self.served, "latest.json"), "w") as f:
            json.dump({"version": "0.3.0", "platforms": {"linux-x86_64-deb": {
                "url": "https://velmora.com/app/packages/velmora_0.3.0_all.deb",
                "signature": signature}}}, f)
        self.record = os.path.join(self.dir, "restarted.json")
        self.client = os.path.join(self.dir, "velmora")
        with open(self.client, "w") as f:
            f.write("#!/usr/bin/python3\nimport json, sys\n"
                    f"json.dump(sys.argv[1:], open({self.record!r} + '.tmp', 'w'))\n"
                    f"import os; os.rename({self.record!r} + '.tmp', {self.record!r})\n")
        os.chmod(self.client, 0o755)
        self.pkexec_log = os.path.join(self.dir, "pkexec.log")

    def update(self, answer, attempts=1):
        """One run of update attempts through the helper; pkexec is a stand-in that logs its
        arguments and runs the helper (answer "run") or reports a dismissed authorisation."""
        helper = os.path.join(self.dir, "install-update")
        with open(helper, "w") as f:
            f.write("#!/bin/sh\nexit 99\n")  # what pkexec is asked to run; it runs the probe
        os.chmod(helper, 0o755)
        pkexec = os.path.join(self.dir, "pkexec")
        if answer == "dismiss":
            run = ('echo "Error executing command as another user: Request dismissed" >&2; '
                   'exit 126')
        else:  # the helper, with the test's release key or with another one
            key = self.key if answer == "run" else self.other_key
            run = f'exec {ARGS.probe} {key} {self.work} {self.root} "$2" "$3"'

        with open(pkexec, "w") as f:
            f.write(f'#!/bin/sh\necho "$@" >> {self.pkexec_log}\n'
                    f'[ "$1" = {helper} ] || exit 99\n{run}\n')
        os.chmod(pkexec, 0o755)
        res = subprocess.run([ARGS.update_probe, self.served, self.key, self.client, self.client,
                              "3600", str(attempts), helper, pkexec], capture_output=True,
                             text=True, timeout=120)
        return res.returncode, res.stdout + res.stderr

    def calls(self):
        if not os.path.exists(self.pkexec_log):
            return []
        with open(self.pkexec_log) as f:
            return [line.split() for line in f if line.strip()]

    def test_update_is_installed_and_the_client_restarts(self):
        code, out = self.update("run")
        self.assertEqual(code, 0, out)
        self.assertIn("[velmora_desktop][INFO] обновление 0.2.4 → 0.3.0", out)
        self.assertEqual(self.installed(), ("0.3.0", "0.3.0"))
        calls = self.calls()
        self.assertEqual(len(calls), 1)
        self.assertEqual(calls[0][1:], [os.path.join(self.served, "velmora_0.3.0_all.deb"),
                                        os.path.join(self.served,
                                                     "velmora_0.3.0_all.deb.minisig")])

        def record():
            if not os.path.exists(self.record):
                return None
            with open(self.record) as f:
                return json.load(f)

        self.assertEqual(wait_until(record, 15, "the installed client to start"), ["--hidden"])

    def test_refusal_by_the_helper_is_the_attempts_error(self):
        """The helper's own refusal (here: its release key is another) is an error of the
        attempt: the Warn line with the helper's words, the back-off, and a later attempt tries
        again."""
        code, out = self.update("other-key", attempts=2)
        self.assertEqual(code, 3, out)
        warn = ("[velmora_desktop][WARN] проверка обновлений: the install helper refused the "
                "update (5): install-update: the package is not a signed release: the signature "
                "was made with another key")
        self.assertEqual(out.count(warn), 2, out)
        self.assertEqual([l for l in out.splitlines() if l.startswith("pause")],
                         ["pause 60", "pause 120"])
        self.assertEqual(len(self.calls()), 2)
        self.assertEqual(self.installed(), ("0.2.4", "0.2.4"))
        self.assertFalse(os.path.exists(self.record))

    def test_dismissed_authorisation_is_not_asked_again(self):
        code, out = self.update("dismiss", attempts=2)
        self.assertEqual(code, 3, out)
        self.assertEqual(out.count(
            "[velmora_desktop][INFO] обновление 0.3.0 не установлено: Error executing command as "
            "another user: Request dismissed; в этом запуске оно больше не предлагается"), 1, out)
        self.assertNotIn("WARN", out)
        self.assertEqual(len(self.calls()), 1)
        self.assertEqual(self.installed(), ("0.2.4", "0.2.4"))
        self.assertFalse(os.path.exists(self.record))


class PolkitAction(unittest.TestCase):
    def test_action_validates_and_lets_the_active_user_install(self):
        res = subprocess.run(["xmllint", "--noout", "--dtdvalid",
                              "/usr/share/polkit-1/policyconfig-1.dtd", ARGS.policy],
                             capture_output=True, text=True)
        self.assertEqual(res.returncode, 0, res.stderr)
        action = ET.parse(ARGS.policy).getroot().find("action")
        self.assertEqual(action.get("id"), ARGS.action)
        defaults = {child.tag: child.text for child in action.find("defaults")}
        self.assertEqual(defaults, {"allow_any": "auth_admin", "allow_inactive": "auth_admin",
                                    "allow_active": "yes"})
        annotations = {a.get("key"): a.text for a in action.findall("annotate")}
        self.assertEqual(annotations, {"org.freedesktop.policykit.exec.path": ARGS.helper_path})


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    for name in ("--probe", "--helper", "--update-probe", "--policy", "--helper-path",
                 "--action"):
        ap.add_argument(name, required=True)
    ARGS, rest = ap.parse_known_args()
    if os.geteuid() != 0:
        print("skipped: the helper's tests need root (dpkg, other users)")
        sys.exit(77)
    for tool in ("dpkg-deb", "minisign", "xmllint"):
        if shutil.which(tool) is None:
            print(f"skipped: the tool {tool} is missing")
            sys.exit(77)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
