#!/usr/bin/python3
"""The second launch's side of the single-instance hand-over (GTK backend), against a listener
of the test's own that holds the lock and plays the running client.

Only the running client's acknowledgement counts as delivered: a late one is waited for; a
connection that ends without one (a client that is quitting or dropped the launch) makes the
second launch wait for the lock and start as the first instance, or, when the lock never comes
free, end with a clear line and a non-zero code."""

import argparse
import fcntl
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import unittest

from waiting import wait_until

PROBE = None
LAUNCHER = None
IDENTIFIER = "az.velmora.intranet"
TAG = 1542
ACK = b"\x06"


def read_exactly(conn, size):
    data = b""
    while len(data) < size:
        chunk = conn.recv(size - len(data))
        if not chunk:
            raise AssertionError("the second launch closed the connection early")
        data += chunk
    return data


class HandOver(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="velmora-si-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.lock_fd = os.open(os.path.join(self.dir, IDENTIFIER + "-sim"),
                               os.O_RDWR | os.O_CREAT, 0o600)
        self.addCleanup(os.close, self.lock_fd)
        fcntl.flock(self.lock_fd, fcntl.LOCK_EX)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(os.path.join(self.dir, IDENTIFIER + "-siw"))
        self.listener.listen(16)
        self.listener.settimeout(20)
        self.addCleanup(self.listener.close)
        self.probe = None

    def tearDown(self):
        if self.probe and self.probe.poll() is None:
            self.probe.kill()
            self.probe.wait()

    def start_probe(self):
        env = dict(os.environ, XDG_RUNTIME_DIR=self.dir)
        self.probe = subprocess.Popen([PROBE, "--open=/tasks/new"], env=env,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def take_launch(self):
        """The next connection and its whole message's arguments."""
        conn, _ = self.listener.accept()
        tag, token_size, payload_size = struct.unpack("<III", read_exactly(conn, 12))
        self.assertEqual(tag, TAG)
        payload = read_exactly(conn, token_size + payload_size)[token_size:]
        return conn, payload.rstrip(b"\0").decode().split("|")[1:]

    def finish(self, timeout=30):
        out, err = self.probe.communicate(timeout=timeout)
        return self.probe.returncode, out, err

    def test_late_acknowledgement_is_waited_for(self):
        self.start_probe()
        conn, args = self.take_launch()
        self.assertEqual(args, [PROBE, "--open=/tasks/new"])
        # The launch is being handled: the second launch is seen blocked in its wait for the
        # answer on the connection (poll on one descriptor), not ended.
        def waiting_for_answer():
            self.assertIsNone(self.probe.poll(),
                              "the second launch ended before the acknowledgement")
            for task in os.listdir(f"/proc/{self.probe.pid}/task"):
                with open(f"/proc/{self.probe.pid}/task/{task}/syscall") as f:
                    fields = f.read().split()
                if fields[0] in ("7", "271") and fields[2] == "0x1":  # poll/ppoll, nfds 1
                    return True
            return False

        wait_until(waiting_for_answer, 10, "the second launch to wait for the answer")
        conn.sendall(ACK)
        conn.close()
        code, out, err = self.finish()
        self.assertEqual((code, out, err), (0, "", ""))

    def test_closed_without_acknowledgement_starts_once_the_lock_is_free(self):
        """A client that is quitting closes the launch's connection unanswered: the second launch
        tries again and takes over once the lock is free."""
        self.start_probe()
        conn, _ = self.take_launch()
        conn.close()
        # It is still there: it comes back with the same launch.
        again, args = self.take_launch()
        self.assertEqual(args, [PROBE, "--open=/tasks/new"])
        again.close()
        self.listener.close()
        fcntl.flock(self.lock_fd, fcntl.LOCK_UN)
        code, out, err = self.finish()
        self.assertEqual((code, out), (0, "first instance\n"), err)

    def test_launch_never_taken_ends_with_an_error(self):
        """The running client keeps its lock and keeps dropping the launch: a clear line and a
        non-zero code, not a silent success."""
        self.listener.settimeout(1)
        self.start_probe()
        attempts = 0
        while self.probe.poll() is None:
            try:
                conn, _ = self.take_launch()
            except socket.timeout:
                continue
            attempts += 1
            conn.close()
        code, out, err = self.finish()
        self.assertEqual(code, 1, out + err)
        self.assertEqual(out, "")
        self.assertIn("запуск не передан: работающий клиент не принял его и не завершился", err)
        self.assertGreaterEqual(attempts, 2)


    # ------------------------------------------------- a client's start ---

    def test_lock_and_channel_passed_by_a_launcher_are_taken_over(self):
        """A client started by the launcher takes the lock and the channel it was given instead
        of checking again: the test's own lock and listener, given to the probe, make it the
        first instance at once (checking again would find the lock taken and hand over)."""
        self.listener.setblocking(False)
        env = dict(os.environ, XDG_RUNTIME_DIR=self.dir,
                   VELMORA_INSTANCE_FDS=f"{self.lock_fd},{self.listener.fileno()}")
        probe = subprocess.run([PROBE], env=env, pass_fds=(self.lock_fd, self.listener.fileno()),
                               capture_output=True, text=True, timeout=30)
        # Both are held to the end (the probe reports what is still open as it ends).
        self.assertEqual((probe.returncode, probe.stdout),
                         (0, f"first instance\nkept {self.lock_fd}\nkept "
                             f"{self.listener.fileno()}\n"), probe.stderr)

    def test_descriptors_that_are_not_the_lock_are_not_taken_over(self):
        """Descriptors named in the environment that are not the held lock on this user's lock
        file and the listening channel (another file, another socket, nonsense) are left alone:
        the probe checks for itself, finds the running client and hands its launch over, and
        closes what it was given instead of keeping it (and passing it on to every child)."""
        other = os.open(os.path.join(self.dir, "other"), os.O_RDWR | os.O_CREAT, 0o600)
        self.addCleanup(os.close, other)
        pair = socket.socketpair()
        self.addCleanup(pair[0].close)
        self.addCleanup(pair[1].close)
        cases = [f"{other},{pair[0].fileno()}", f"{pair[0].fileno()},{self.lock_fd}",
                 "1,2", "-1,x", "alongside,1", ""]
        for value in cases:
            with self.subTest(value=value):
                env = dict(os.environ, XDG_RUNTIME_DIR=self.dir, VELMORA_INSTANCE_FDS=value)
                self.probe = subprocess.Popen(
                    [PROBE, "--open=/chat"], env=env, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, text=True,
                    pass_fds=(other, pair[0].fileno()))
                conn, args = self.take_launch()
                self.assertEqual(args, [PROBE, "--open=/chat"])
                conn.sendall(ACK)
                conn.close()
                code, out, err = self.finish()
                self.assertEqual((code, out, err), (0, "", ""))

    def test_runtime_directory_others_may_enter_is_not_used(self):
        """The lock and the channel live in $XDG_RUNTIME_DIR only when it is this user's and
        nobody else's (mode 0700): a folder others may enter or that belongs to another user
        is passed over (the probe has no other folder, so it says so instead of handing over
        to the listener there)."""
        for mode, owner in ((0o755, 0), (0o700, 65534)):
            with self.subTest(mode=oct(mode), owner=owner):
                os.chmod(self.dir, mode)
                os.chown(self.dir, owner, -1)
                env = dict(os.environ, XDG_RUNTIME_DIR=self.dir)
                res = subprocess.run([PROBE], env=env, capture_output=True, text=True, timeout=30)
                self.assertEqual((res.returncode, res.stdout),
                                 (2, "no single instance: neither a runtime nor a configuration "
                                     "directory is known\n"), res.stderr)
        os.chown(self.dir, 0, -1)
        os.chmod(self.dir, 0o700)


# A stand-in for the client that the launcher execs: reports what it was given, then waits for
# its standard input to close.
FAKE_CLIENT = r"""#!/usr/bin/python3
import json, os, sys
fds = os.environ.get("VELMORA_INSTANCE_FDS", "")
report = {"pid": os.getpid(), "argv": sys.argv, "fds": fds,
          "launcher": os.environ.get("VELMORA_LAUNCHER"), "links": {}}
for fd in fds.split(",") if "," in fds else []:
    try:
        report["links"][fd] = os.readlink(f"/proc/self/fd/{fd}")
    except OSError as e:
        report["links"][fd] = str(e)
print(json.dumps(report), flush=True)
sys.stdin.read()
"""

# What the launcher may have mapped while it hands a launch over: the C and C++ runtimes (and a
# sanitizer build's own runtimes).
RUNTIME_LIBRARIES = ("ld-linux", "libc.so", "libm.so", "libstdc++.so", "libgcc_s.so",
                     "libasan.so", "libubsan.so", "liblsan.so", "libtsan.so")


class Launcher(unittest.TestCase):
    """The launcher users start (`velmora`): the check and the hand-over without the client."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="velmora-launcher-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.run_dir = os.path.join(self.dir, "run")
        os.mkdir(self.run_dir, 0o700)
        self.procs = []

    def tearDown(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()

    def start(self, launcher, *args, env=None):
        proc = subprocess.Popen([launcher, *args], cwd=self.dir, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=dict(os.environ, XDG_RUNTIME_DIR=self.run_dir, **(env or {})))
        self.procs.append(proc)
        return proc

    def install(self, client_folder):
        """A copy of the launcher in <dir>/prefix/bin and the stand-in client in `client_folder`
        (relative to the prefix)."""
        prefix = os.path.join(self.dir, "prefix")
        os.makedirs(os.path.join(prefix, "bin"), exist_ok=True)
        launcher = os.path.join(prefix, "bin", "velmora")
        shutil.copy(LAUNCHER, launcher)
        os.makedirs(os.path.join(prefix, client_folder), exist_ok=True)
        client = os.path.join(prefix, client_folder, "velmora-client")
        with open(client, "w") as f:
            f.write(FAKE_CLIENT)
        os.chmod(client, 0o755)
        return launcher

    def test_first_launch_execs_the_client_holding_the_lock_and_the_channel(self):
        # Beside the launcher (a build tree) and in libexec/velmora of its prefix (installed).
        for folder in ("bin", "libexec/velmora"):
            with self.subTest(folder=folder):
                shutil.rmtree(os.path.join(self.dir, "prefix"), ignore_errors=True)
                launcher = self.install(folder)
                proc = self.start(launcher, "--hidden")
                report = json.loads(proc.stdout.readline())
                # The same process, now the client, with the launch's arguments.
                self.assertEqual(report["pid"], proc.pid)
                self.assertEqual(report["argv"][1:], ["--hidden"])
                self.assertEqual(report["launcher"], launcher)
                lock_fd, listen_fd = report["fds"].split(",")
                lock_path = os.path.join(self.run_dir, IDENTIFIER + "-sim")
                self.assertEqual(report["links"][lock_fd], lock_path)
                self.assertTrue(report["links"][listen_fd].startswith("socket:"), report)
                # The lock is held and the channel takes connections while the client runs.
                probe_lock = os.open(lock_path, os.O_RDWR)
                self.addCleanup(os.close, probe_lock)
                with self.assertRaises(BlockingIOError):
                    fcntl.flock(probe_lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as peer:
                    peer.connect(os.path.join(self.run_dir, IDENTIFIER + "-siw"))
                proc.stdin.close()
                self.assertEqual(proc.wait(10), 0)
                # Gone with the client: the next start takes the lock.
                fcntl.flock(probe_lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                fcntl.flock(probe_lock, fcntl.LOCK_UN)

    def test_launch_is_handed_over_without_the_client_libraries(self):
        """A running client (the test's lock and listener): the launcher sends the launch with the
        activation token and waits for the answer with nothing but the C and C++ runtimes mapped
        and no file open but the lock and its connection."""
        lock_fd = os.open(os.path.join(self.run_dir, IDENTIFIER + "-sim"),
                          os.O_RDWR | os.O_CREAT, 0o600)
        self.addCleanup(os.close, lock_fd)
        fcntl.flock(lock_fd, fcntl.LOCK_EX)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.bind(os.path.join(self.run_dir, IDENTIFIER + "-siw"))
        listener.listen(4)
        listener.settimeout(20)

        proc = self.start(LAUNCHER, "--open=/tasks/new",
                          env={"XDG_ACTIVATION_TOKEN": "token_42", "DESKTOP_STARTUP_ID": ""})
        conn, _ = listener.accept()
        tag, token_size, payload_size = struct.unpack("<III", read_exactly(conn, 12))
        body = read_exactly(conn, token_size + payload_size)
        self.assertEqual((tag, body[:token_size]), (TAG, b"token_42"))
        pieces = body[token_size:].rstrip(b"\0").decode().split("|")
        self.assertEqual(pieces, [self.dir, LAUNCHER, "--open=/tasks/new"])

        with open(f"/proc/{proc.pid}/maps") as f:
            mapped = {line.split()[5] for line in f if len(line.split()) > 5}
        libraries = [m for m in mapped if ".so" in os.path.basename(m)]
        self.assertTrue(libraries)
        self.assertEqual([m for m in libraries
                          if not os.path.basename(m).startswith(RUNTIME_LIBRARIES)], [])
        open_files = {os.readlink(f"/proc/{proc.pid}/fd/{fd}")
                      for fd in os.listdir(f"/proc/{proc.pid}/fd") if int(fd) > 2}
        self.assertEqual({f for f in open_files if not f.startswith("socket:")},
                         {os.path.join(self.run_dir, IDENTIFIER + "-sim")})

        conn.sendall(ACK)
        conn.close()
        out, err = proc.communicate(timeout=30)
        self.assertEqual((proc.returncode, out, err), (0, "", ""))

    def test_missing_client_is_reported(self):
        prefix = os.path.join(self.dir, "empty", "bin")
        os.makedirs(prefix)
        launcher = os.path.join(prefix, "velmora")
        shutil.copy(LAUNCHER, launcher)
        proc = self.start(launcher)
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 127)
        self.assertIn("libexec/velmora/velmora-client", err)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--probe", required=True)
    ap.add_argument("--launcher", required=True)
    args, rest = ap.parse_known_args()
    PROBE = args.probe
    LAUNCHER = args.launcher
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
