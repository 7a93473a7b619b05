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
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from dpkg_root import build_deb, installed_version, make_root, status
from waiting import wait_until
import xml.etree.ElementTree as ET

ARGS = None
INSTALLED, BAD_SIGNATURE, NOT_OURS, NOT_NEWER, UNREADABLE, NOT_PRIVILEGED = 0, 5, 6, 7, 4, 3
INSTALL_FAILED, NOT_INSTALLED, HELD, BROKEN, UNMET, BUSY, NO_SPACE = 8, 9, 10, 11, 12, 13, 14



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
        """The helper's run; with `pause` ("pause": once it has its copies, "checked": once the
        package passed its checks) a running process that waits for a line on its input."""
        cmd = [ARGS.probe, self.key, self.work, self.root, package, signature]
        if pause:
            cmd.append("pause" if pause is True else pause)
            return subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True, **kw)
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

        def signed_with(name, version, **kw):
            p = self.copy(build_deb(self.debs, name, version, **kw), f"{name}-{version}-kw.deb")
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
            ("unmet dependency", lambda: signed_with("velmora", "0.3.0",
                                                     depends="velmora-base (>= 2.0)"), UNMET,
             "version 0.3.0 needs packages that are not installed: velmora-base (>= 2.0); "
             "install them first"),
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


class Transaction(SystemRoot):
    """One helper at a time from the check to the installed version read back; what the caller
    hands the process through pkexec (session, signals, limits) is dropped first; the package
    system is never left half-way."""

    def resume(self, proc, expect):
        self.assertEqual(proc.stdout.readline(), expect + "\n")

    def finish(self, proc):
        out, err = proc.communicate("go\n", timeout=120)
        return proc.returncode, out + err

    def test_checked_helper_installs_nothing_older_than_what_came_since(self):
        older = self.copy(self.deb("velmora", "0.2.5"), "velmora-0.2.5.deb")
        newer = self.copy(self.deb("velmora", "0.3.0"), "velmora-0.3.0.deb")
        parked = self.helper(older, self.sign(older), pause="checked")
        self.resume(parked, "checked")
        # While it is parked, another helper waits for it and then gives up.
        busy = self.helper(newer, self.sign(newer),
                           env=dict(os.environ, VELMORA_HELPER_LOCK_WAIT_MS="300"))
        self.assertEqual(busy.returncode, BUSY, busy.stdout + busy.stderr)
        self.assertIn("install-update: another update is being installed; try again later",
                      busy.stderr)
        self.assertEqual(self.installed(), ("0.2.4", "0.2.4"))
        # A newer version arrives by another way (an administrator's dpkg) meanwhile: the parked
        # helper's older package does not replace it, and it says so.
        subprocess.run(["dpkg", "--root=" + self.root, "--log=/dev/null", "--install", newer],
                       check=True, stdout=subprocess.DEVNULL)
        code, out = self.finish(parked)
        self.assertEqual(code, INSTALL_FAILED, out)
        self.assertIn("install-update: the package tools did not install the update: dpkg: will "
                      "not downgrade velmora from 0.3.0 to 0.2.5, skipping; velmora is at "
                      "version 0.3.0 (ok installed)", out)
        self.assertEqual(self.installed(), ("0.3.0", "0.3.0"))
        self.assertEqual(status(self.root), "install ok installed")
        self.assert_no_leftovers()

    def test_callers_process_state_is_dropped(self):
        """The caller's limits, signal mask and dispositions, session, nice value and OOM score
        do not reach the helper."""
        package = self.copy(self.deb("velmora", "0.3.0"), "velmora.deb")

        # Only the soft limits: where root lacks CAP_SYS_RESOURCE (containers, this test's
        # machines) not even the helper may raise a hard limit again.
        def hostile_caller():
            resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, resource.RLIM_INFINITY))
            resource.setrlimit(resource.RLIMIT_CPU, (30, resource.RLIM_INFINITY))
            resource.setrlimit(resource.RLIMIT_NOFILE, (16, 4096))
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGCHLD})
            signal.signal(signal.SIGCHLD, signal.SIG_IGN)
            signal.signal(signal.SIGUSR1, signal.SIG_IGN)
            os.nice(10)
            with open("/proc/self/oom_score_adj", "w") as f:
                f.write("500")

        proc = self.helper(package, self.sign(package), pause=True, preexec_fn=hostile_caller)
        self.resume(proc, "copied")
        fields = {}
        with open(f"/proc/{proc.pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                fields[key] = value.strip()
        ignored = int(fields["SigIgn"], 16)
        expected = 0
        for sig in (signal.SIGINT, signal.SIGQUIT, signal.SIGTSTP, signal.SIGTTIN,
                    signal.SIGTTOU, signal.SIGHUP, signal.SIGPIPE):
            expected |= 1 << (sig - 1)
        self.assertEqual(ignored, expected, fields["SigIgn"])
        self.assertEqual(int(fields["SigBlk"], 16), 0)
        with open(f"/proc/{proc.pid}/stat") as f:
            stat = f.read().rsplit(")", 1)[1].split()
        self.assertEqual(int(stat[3]), proc.pid, "not in a session of its own")  # session id
        self.assertEqual(int(stat[16]), 0, "the caller's nice value")
        with open(f"/proc/{proc.pid}/oom_score_adj") as f:
            self.assertEqual(f.read().strip(), "0")
        limits = {}
        with open(f"/proc/{proc.pid}/limits") as f:
            for line in f.readlines()[1:]:
                limits[line[:26].strip()] = line[26:].split()[:2]
        self.assertEqual(limits["Max file size"], ["unlimited", "unlimited"])
        self.assertEqual(limits["Max cpu time"], ["unlimited", "unlimited"])
        self.assertEqual(limits["Max open files"][0], "1024")
        code, out = self.finish(proc)
        self.assertEqual(code, INSTALLED, out)
        self.assertEqual(self.installed(), ("0.3.0", "0.3.0"))

    def test_caller_limits_and_hangups_never_leave_a_half_installed_package(self):
        """A file-size limit smaller than the package's files, and a hang-up of the caller's
        whole process group while dpkg unpacks (sent from the package's own pre-installation
        script, the moment dpkg is busy): the update is installed completely."""
        big = self.copy(build_deb(self.debs, "velmora", "0.3.0", payload=2 << 20), "big.deb")
        hangup = self.copy(build_deb(self.debs, "velmora", "0.3.1",
                                     preinst="kill -HUP 0\nsleep 0.3\nexit 0\n"), "hup.deb")
        cases = [
            ("file-size limit", big, "0.3.0", lambda: resource.setrlimit(
                resource.RLIMIT_FSIZE, (1 << 20, resource.RLIM_INFINITY))),
            ("hang-up", hangup, "0.3.1", None),
        ]
        for name, package, version, preexec in cases:
            with self.subTest(case=name):
                res = self.helper(package, self.sign(package), preexec_fn=preexec,
                                  start_new_session=True)
                self.assertEqual(res.returncode, INSTALLED, res.stdout + res.stderr)
                self.assertEqual(installed_version(self.root), version)
                self.assertEqual(status(self.root), "install ok installed")

    def test_nothing_is_copied_before_the_signature_names_the_release_key(self):
        """A junk or foreign signature is refused before the package is even opened (here it
        does not exist); a folder left by an earlier helper is removed; without the free space
        for its copy the package is refused before it is copied."""
        stale = os.path.join(self.work, "install-Ab12Cd")
        os.makedirs(stale)
        with open(os.path.join(stale, "package.deb"), "wb") as f:
            f.write(b"left by a helper that was killed")
        junk = os.path.join(self.dir, "junk.minisig")
        with open(junk, "wb") as f:
            f.write(os.urandom(300))
        good = self.copy(self.deb("velmora", "0.3.0"), "velmora.deb")
        missing = os.path.join(self.dir, "no-such-package.deb")
        cases = [
            ("junk", missing, junk, BAD_SIGNATURE, "the signature could not be read: "),
            ("other key", missing, self.sign(good, "other"), BAD_SIGNATURE,
             "the package is not a signed release: the signature was made with another key"),
        ]
        for name, package, signature, code, message in cases:
            with self.subTest(case=name):
                self.assert_refused(self.helper(package, signature), code, message)
                self.assert_no_leftovers()
        res = self.helper(good, self.sign(good),
                          env=dict(os.environ, VELMORA_HELPER_SPACE_MARGIN=str(1 << 60)))
        self.assert_refused(res, NO_SPACE, "not enough free space in " + self.work)
        self.assert_no_leftovers()

    def test_unmet_dependency_leaves_dpkg_and_apt_usable(self):
        package = self.copy(build_deb(self.debs, "velmora", "0.3.0",
                                      depends="velmora-base (>= 2.0)"), "dep.deb")
        self.assert_refused(self.helper(package, self.sign(package)), UNMET,
                            "version 0.3.0 needs packages that are not installed: "
                            "velmora-base (>= 2.0); install them first")
        self.assertEqual(status(self.root), "install ok installed")
        audit = subprocess.run(["dpkg", "--root=" + self.root, "--audit"], capture_output=True,
                               text=True)
        self.assertEqual((audit.returncode, audit.stdout), (0, ""), audit.stderr)
        apt = os.path.join(self.dir, "apt")
        os.makedirs(os.path.join(apt, "lists", "partial"))
        check = subprocess.run(
            ["apt-get", "-o", f"Dir::State::status={self.root}/var/lib/dpkg/status",
             "-o", f"Dir::State::Lists={apt}/lists", "-o", f"Dir::Cache={apt}",
             "-o", "Dir::Etc::SourceList=/dev/null", "-o", "Dir::Etc::SourceParts=/dev/null",
             "check"], capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        # Once what it needs is there (and a package may meet it by Provides), it installs.
        base = build_deb(self.debs, "velmora-base", "2.1")
        subprocess.run(["dpkg", "--root=" + self.root, "--log=/dev/null", "--install", base],
                       check=True, stdout=subprocess.DEVNULL)
        res = self.helper(package, self.sign(package))
        self.assertEqual(res.returncode, INSTALLED, res.stdout + res.stderr)
        self.assertEqual(self.installed(), ("0.3.0", "0.3.0"))

    def test_states_of_the_installed_package_are_named(self):
        package = self.copy(self.deb("velmora", "0.3.0"), "velmora.deb")
        sig = self.sign(package)

        def set_status(words):
            path = os.path.join(self.root, "var/lib/dpkg/status")
            with open(path) as f:
                text = f.read()
            with open(path, "w") as f:
                f.write(text.replace("Status: install ok installed", "Status: " + words))

        def held():
            subprocess.run(["dpkg", "--root=" + self.root, "--set-selections"],
                           input="velmora hold\n", text=True, check=True)

        def removed():
            subprocess.run(["dpkg", "--root=" + self.root, "--log=/dev/null", "--purge",
                            "velmora"], check=True, stdout=subprocess.DEVNULL)

        cases = [
            ("held", held, HELD,
             "velmora is held at version 0.2.4 by the administrator: it is not updated"),
            ("half-installed", lambda: set_status("install reinstreq half-installed"), BROKEN,
             "velmora 0.2.4 is not fully installed (reinstreq, half-installed)"),
            ("unpacked", lambda: set_status("install ok unpacked"), BROKEN,
             "velmora 0.2.4 is not fully installed (ok, unpacked)"),
            ("not installed", removed, NOT_INSTALLED,
             "velmora is not installed: there is nothing to update"),
        ]
        for name, make, code, message in cases:
            with self.subTest(case=name):
                self.setUp()
                make()
                res = self.helper(package, sig)
                self.assertEqual(res.returncode, code, res.stdout + res.stderr)
                self.assertIn("install-update: " + message, res.stderr)
                self.assertNotEqual(installed_version(self.root), "0.3.0")

    def test_package_tools_run_as_a_service_and_their_error_is_reported(self):
        """Where systemd runs, dpkg runs as a service of its own (systemd-run, here a stand-in
        that records its arguments), outside the caller's session; a failing installation is
        reported with dpkg's own error, not its closing summary."""
        marker = os.path.join(self.dir, "systemd")
        os.makedirs(marker)
        log = os.path.join(self.dir, "runner.log")
        runner = os.path.join(self.dir, "systemd-run")
        with open(runner, "w") as f:
            f.write(f"""#!/usr/bin/python3
import json, os, subprocess, sys
args = sys.argv[1:]
json.dump(args, open({log!r}, "a")); open({log!r}, "a").write("\\n")
props = [a.split("=", 1)[1] for a in args[:args.index("--")] if a.startswith("--property=")]
out = [p.split("file:", 1)[1] for p in props if p.startswith("StandardOutput=file:")][0]
env = dict(a.split("=", 1)[1].split("=", 1) for a in args if a.startswith("--setenv="))
with open(out, "w") as f:
    sys.exit(subprocess.run(args[args.index("--") + 1:], stdout=f, stderr=f, env=env,
                            stdin=subprocess.DEVNULL).returncode)
""")
        os.chmod(runner, 0o755)
        env = dict(os.environ, VELMORA_HELPER_SERVICE_RUNNER=runner,
                   VELMORA_HELPER_SYSTEMD_MARKER=marker)
        failing = self.copy(build_deb(self.debs, "velmora", "0.3.0", preinst="exit 3\n"),
                            "failing.deb")
        res = self.helper(failing, self.sign(failing), env=env)
        self.assertEqual(res.returncode, INSTALL_FAILED, res.stdout + res.stderr)
        self.assertIn("install-update: the package tools did not install the update: dpkg: error "
                      "processing archive ", res.stderr)
        self.assertIn("new velmora package pre-installation script subprocess returned error "
                      "exit status 3", res.stderr)
        self.assertEqual(status(self.root), "install ok installed")
        good = self.copy(self.deb("velmora", "0.3.0"), "velmora.deb")
        res = self.helper(good, self.sign(good), env=env)
        self.assertEqual(res.returncode, INSTALLED, res.stdout + res.stderr)
        self.assertEqual(self.installed(), ("0.3.0", "0.3.0"))
        with open(log) as f:
            calls = [json.loads(line) for line in f if line.strip()]
        self.assertEqual(len(calls), 2)
        # A service manager that cannot start the service (no system bus) runs nothing: the
        # tools then run in the helper itself.
        self.setUp()
        broken = os.path.join(self.dir, "broken-systemd-run")
        with open(broken, "w") as f:
            f.write("#!/bin/sh\necho 'Failed to connect to bus: No such file or directory' >&2\n"
                    "exit 1\n")
        os.chmod(broken, 0o755)
        res = self.helper(good, self.sign(good), env=dict(env, VELMORA_HELPER_SERVICE_RUNNER=broken))
        self.assertEqual(res.returncode, INSTALLED, res.stdout + res.stderr)
        self.assertEqual(self.installed(), ("0.3.0", "0.3.0"))
        for call in calls:
            options = call[:call.index("--")]
            for option in ("--wait", "--collect", "--service-type=exec", "--quiet"):
                self.assertIn(option, options)
            self.assertEqual(call[call.index("--") + 1:][0], "/usr/bin/dpkg")
            self.assertIn("--refuse-downgrade", call)
        self.assert_no_leftovers()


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
        self.pkcheck_log = os.path.join(self.dir, "pkcheck.log")

    def update(self, answer, attempts=1, polkit=0):
        """One run of update attempts through the helper; pkexec is a stand-in that logs its
        arguments and runs the helper (answer "run") or reports a dismissed authorisation;
        pkcheck, asked first, answers with the exit code `polkit`."""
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
        pkcheck = os.path.join(self.dir, "pkcheck")
        with open(pkcheck, "w") as f:
            f.write(f'#!/bin/sh\necho "$@" >> {self.pkcheck_log}\n'
                    f'[ {polkit} -eq 127 ] && echo "Error checking for authorization: polkit '
                    f'is not running" >&2\nexit {polkit}\n')
        os.chmod(pkcheck, 0o755)
        res = subprocess.run([ARGS.update_probe, self.served, self.key, self.client, self.client,
                              "3600", str(attempts), helper, pkexec, pkcheck],
                             capture_output=True, text=True, timeout=120)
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

    def test_polkit_is_asked_first_without_a_question(self):
        """pkcheck for this process and the helper's action, without interaction: where polkit
        would have to ask (or refuses), nothing is started and the version is not offered again
        in this run (one Info line); where polkit cannot be asked, a Warn line and the
        back-off."""
        code, out = self.update("run", attempts=2, polkit=2)
        self.assertEqual(code, 3, out)
        self.assertEqual(out.count(
            "[velmora_desktop][INFO] обновление 0.3.0 не установлено: installing updates needs "
            "an administrator's authorisation here (az.velmora.intranet.install-update); not "
            "asked in the background; в этом запуске оно больше не предлагается"), 1, out)
        self.assertNotIn("WARN", out)
        self.assertEqual(self.calls(), [])
        with open(self.pkcheck_log) as f:
            asked = f.read().split()
        self.assertEqual(asked[:3], ["--action-id", "az.velmora.intranet.install-update",
                                     "--process"])
        pid, start, uid = asked[3].split(",")
        self.assertEqual(int(uid), os.getuid())
        self.assertTrue(int(pid) > 0 and int(start) > 0, asked)
        self.assertNotIn("--allow-user-interaction", asked)

        os.remove(self.pkcheck_log)
        code, out = self.update("run", attempts=2, polkit=127)
        self.assertEqual(code, 3, out)
        self.assertEqual(out.count(
            "[velmora_desktop][WARN] проверка обновлений: polkit could not be asked (127): "
            "Error checking for authorization: polkit is not running"), 2, out)
        self.assertEqual(self.calls(), [])
        self.assertEqual(self.installed(), ("0.2.4", "0.2.4"))

    def test_permanent_refusal_is_not_downloaded_again(self):
        """A held package (likewise not newer, half-installed, missing dependencies) is refused
        by the helper with its own code; the client says so once and does not download that
        version again in this run."""
        subprocess.run(["dpkg", "--root=" + self.root, "--set-selections"],
                       input="velmora hold\n", text=True, check=True)
        code, out = self.update("run", attempts=3)
        self.assertEqual(code, 3, out)
        self.assertEqual(out.count(
            "[velmora_desktop][WARN] проверка обновлений: обновление 0.3.0 не установлено: the "
            "install helper refused the update (10): install-update: velmora is held at version "
            "0.2.4 by the administrator: it is not updated; в этом запуске оно больше не "
            "предлагается"), 1, out)
        self.assertEqual([l for l in out.splitlines() if l.startswith("download ")],
                         ["download velmora_0.3.0_all.deb"])
        self.assertEqual([l for l in out.splitlines() if l.startswith("pause")],
                         ["pause 21600", "pause 21600", "pause 21600"])
        self.assertEqual(len(self.calls()), 1)
        self.assertEqual(self.installed(), ("0.2.4", "0.2.4"))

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
