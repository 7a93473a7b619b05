#!/usr/bin/python3
"""The updater's https client keeps its time limit for the whole transfer: a server that sends
its headers and then a byte now and then (each read waits less than the limit, so no single read
times out) is cut off when the limit is reached, not one read later. The probe runs in a mount
namespace of its own whose CA bundle is the test's certificate authority.

Exit 77 (skipped) when not root or without openssl or unshare."""

import argparse
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

PROBE = None
LIMIT = 4  # seconds
TRICKLE = 3.5  # seconds between bytes


class Trickle(threading.Thread):
    """Answers every request with headers announcing 100 bytes, then one byte every TRICKLE s."""

    def __init__(self, context):
        super().__init__(daemon=True)
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.context = context
        self.served = threading.Event()

    def run(self):
        while True:
            try:
                raw, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(raw,), daemon=True).start()

    def serve(self, raw):
        try:
            conn = self.context.wrap_socket(raw, server_side=True)
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                data += chunk
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         b"Content-Length: 100\r\n\r\n")
            self.served.set()
            for _ in range(100):
                conn.sendall(b" ")
                time.sleep(TRICKLE)
        except OSError:
            pass


class HttpDeadline(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="velmora-http-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        d = self.dir
        ext = os.path.join(d, "ext.cnf")
        with open(ext, "w") as f:
            f.write("basicConstraints=critical,CA:FALSE\nsubjectAltName=DNS:localhost\n"
                    "extendedKeyUsage=serverAuth\n")
        run = lambda *a: subprocess.run(a, check=True, capture_output=True)  # noqa: E731
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
            "-subj", "/CN=Velmora test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.crt")
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
            "-keyout", f"{d}/server.key", "-out", f"{d}/server.csr")
        run("openssl", "x509", "-req", "-in", f"{d}/server.csr", "-CA", f"{d}/ca.crt", "-CAkey",
            f"{d}/ca.key", "-CAcreateserial", "-days", "2", "-extfile", ext,
            "-out", f"{d}/server.crt")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(f"{d}/server.crt", f"{d}/server.key")
        self.server = Trickle(context)
        self.server.start()
        self.addCleanup(self.server.sock.close)

    def probe(self, url):
        script = ('mount --bind "$1" /etc/ssl/certs/ca-certificates.crt && '
                  'exec "$2" "$3" "$4"')
        res = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                              "sh", f"{self.dir}/ca.crt", PROBE, url, str(LIMIT)],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        lines = res.stdout.splitlines()
        return lines[0], int(lines[1].split()[1])

    def test_a_trickling_answer_is_cut_off_at_the_limit(self):
        url = f"https://localhost:{self.server.port}/app/windows/latest.json"
        result, elapsed = self.probe(url)
        self.assertTrue(self.server.served.is_set(), "the probe never reached the server")
        self.assertEqual(result, f"error: {url}: no complete answer within {LIMIT} s")
        # Cut off at the limit; the read that was waiting then would have ended at the next
        # byte (TRICKLE s after the one before the limit), near twice the limit.
        self.assertGreaterEqual(elapsed, LIMIT * 1000)
        self.assertLess(elapsed, (LIMIT + 1.5) * 1000, "the time limit stretched")


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--probe", required=True)
    args, rest = ap.parse_known_args()
    PROBE = args.probe
    if os.geteuid() != 0:
        print("skipped: the test needs root (a mount namespace of its own)")
        sys.exit(77)
    for tool in ("openssl", "unshare"):
        if shutil.which(tool) is None:
            print(f"skipped: the tool {tool} is missing")
            sys.exit(77)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
