#!/usr/bin/python3
"""The second launch's side of the single-instance hand-over (GTK backend), against a listener
of the test's own that holds the lock and plays the running client.

Only the running client's acknowledgement counts as delivered: a late one is waited for; a
connection that ends without one (a client that is quitting or dropped the launch) makes the
second launch wait for the lock and start as the first instance, or, when the lock never comes
free, end with a clear line and a non-zero code."""

import argparse
import fcntl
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


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--probe", required=True)
    args, rest = ap.parse_known_args()
    PROBE = args.probe
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
