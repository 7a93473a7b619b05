"""Self-update against a test update server: the portal answers the release manifest path
"/app/windows/latest.json" (one manifest, several platform keys) and serves packages signed with
Debian's minisign and a key made for the run. The client checks at once at start; each case is
one fresh client and profile in one namespace."""

import base64
import json
import os
import re
import shutil
import subprocess
import sys

import harness

MANIFEST = "/app/windows/latest.json"
PACKAGE = "/app/packages/velmora_0.3.0_amd64.deb"
PREFIX = r"^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]"
CAP = 1 << 20
IDLE_PAUSE = 21600
FIRST_RETRY = 60


def client_key_id():
    """The key id of the release key compiled into the client under test: from the build tree's
    CMake cache, else the repository's default."""
    client = os.path.abspath(harness.client_binary())
    cache = os.path.join(os.path.dirname(os.path.dirname(client)), "CMakeCache.txt")
    lists = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))), "CMakeLists.txt")
    for path, pattern in ((cache, r"VELMORA_UPDATER_PUBLIC_KEY:STRING=([A-Za-z0-9+/=]+)"),
                          (lists, r'set\(VELMORA_UPDATER_PUBLIC_KEY\s+"([A-Za-z0-9+/=]+)"')):
        if os.path.exists(path):
            with open(path) as f:
                found = re.search(pattern, f.read())
            if found:
                key_line = base64.b64decode(found.group(1)).decode().strip().splitlines()[-1]
                return base64.b64decode(key_line)[2:10]
    raise AssertionError("the client's release key was not found")


def signature_naming(key_id):
    """A signature file (Base64) that names `key_id` but signs nothing."""
    line = base64.b64encode(b"ED" + key_id + bytes(64)).decode()
    text = (f"untrusted comment: forged\n{line}\ntrusted comment: forged\n"
            f"{base64.b64encode(bytes(64)).decode()}\n")
    return base64.b64encode(text.encode()).decode()


def warn_line(message):
    return re.compile(PREFIX + r"\[velmora_desktop\]\[WARN\] "
                      + re.escape("проверка обновлений: " + message))


UPDATE_LINE = re.compile(PREFIX + r"\[velmora_desktop\]\[(WARN|INFO)\] (проверка обновлений|обновление)")
ERROR_LINE = re.compile(PREFIX + r"\[velmora_desktop::updater\]\[ERROR\] update endpoint did not "
                        r"respond with a successful status code$")


class Update(harness.E2ETestCase):
    def setUp(self):
        super().setUp()
        tool = shutil.which("minisign")
        if tool is None:
            self.skipTest("the minisign tool is not installed (scripts/install-deps.sh)")
        keys = os.path.join(self.workdir, "release-keys")
        os.makedirs(keys)
        subprocess.run([tool, "-G", "-W", "-p", f"{keys}/test.pub", "-s", f"{keys}/test.key"],
                       check=True, stdout=subprocess.DEVNULL)
        self.package = bytes((i * 31 + 7) & 0xFF for i in range(200_000))
        with open(f"{keys}/package.deb", "wb") as f:
            f.write(self.package)
        subprocess.run([tool, "-S", "-s", f"{keys}/test.key", "-m", f"{keys}/package.deb",
                        "-x", f"{keys}/package.minisig", "-t", "velmora 0.3.0"],
                       check=True, stdout=subprocess.DEVNULL)
        with open(f"{keys}/package.minisig", "rb") as f:
            self.signature = base64.b64encode(f.read()).decode()

    def manifest(self, version, keys=("linux-x86_64-deb",), signature=None):
        signature = signature or self.signature
        platforms = {"windows-x86_64": {"url": "https://velmora.com/app/packages/setup.exe",
                                        "signature": signature}}
        for key in keys:
            platforms[key] = {"url": "https://velmora.com" + PACKAGE, "signature": signature}
        return json.dumps({"version": version, "notes": "test release",
                           "pub_date": "2026-12-01T10:00:00Z",
                           "platforms": platforms}).encode()

    def run_client(self, name):
        """A fresh client and profile; returns them with the manifest request."""
        since = self.portal.mark()
        profile = harness.Profile(os.path.join(self.workdir, f"profile-{name}"))
        client = self.start_client("--hidden", profile=profile)
        check = self.wait_for_request(lambda r: r["method"] == "GET" and r["path"] == MANIFEST,
                                      since=since, client=client, what="the manifest request")
        self.assertEqual((check["scheme"], check["host"], check["port"]),
                         ("https", "velmora.com", 443))
        self.assertEqual(check["headers"].get("Accept"), "application/json")
        return client, profile, since

    def package_requests(self, since):
        return [r for r in self.portal.requests()[since:]
                if r["method"] == "GET" and r["path"] == PACKAGE]

    def wait_for_idle_pause(self, client):
        """Waits until the update thread sleeps its pause after an attempt that found nothing
        to install (6 hours; a failed attempt waits 60 s): the attempt is over, and everything
        it would log or request has been."""
        self.wait_for_thread_sleep(client, IDLE_PAUSE, what="the update thread's idle pause")

    def wait_for_line(self, profile, pattern, client):
        def found():
            if not client.alive():
                raise AssertionError("the client ended:\n" + client.output(3000))
            return [l for l in profile.log_lines() if pattern.search(l)]

        return harness.wait_until(found, 20, what=f"a log line matching {pattern.pattern}")

    def test_redirects_stay_on_https(self):
        """The manifest's address may redirect: https targets are followed (relative ones too),
        a plain-http target is refused without a request, and a sixth redirect ends the check."""
        moved = "/app/moved.json"
        loop = "/app/loop.json"
        target = "http://velmora.com" + moved
        self.portal.serve(moved, self.manifest("0.2.4"), ctype="application/json")
        self.portal.serve(loop, status=301, location="https://velmora.com" + loop)
        # (case, where the manifest redirects to, the Warn line or None for an attempt that
        # finds nothing, how many times each address was asked for)
        cases = [
            ("to https", moved, None, {moved: 1, loop: 0}),
            ("to http", target, f"https://velmora.com{MANIFEST}: redirected to an address that "
             f"is not https: {target}", {moved: 0, loop: 0}),
            ("endless redirects", loop, f"https://velmora.com{MANIFEST}: more than 5 redirects",
             {moved: 0, loop: 5}),
            # The portal's port 9443 answers with a certificate that no authority signed.
            ("to an untrusted certificate", "https://velmora.com:9443" + moved,
             f"https://velmora.com{MANIFEST}: Unacceptable TLS certificate", {moved: 0, loop: 0}),
        ]
        for n, (name, location, message, asked) in enumerate(cases):
            with self.subTest(case=name):
                self.portal.serve(MANIFEST, status=302, location=location)
                client, profile, since = self.run_client(f"redirect-{n}")
                if message is None:
                    got = self.wait_for_request(lambda r: r["method"] == "GET"
                                                and r["path"] == moved, since=since,
                                                client=client, what="the moved manifest")
                    self.assertEqual((got["scheme"], got["headers"].get("Accept")),
                                     ("https", "application/json"))
                    # An attempt that ends in "none" logs nothing.
                    self.wait_for_idle_pause(client)
                    self.assertEqual([l for l in profile.log_lines() if UPDATE_LINE.search(l)],
                                     [])
                else:
                    self.wait_for_line(profile, warn_line(message), client)
                    self.wait_for_thread_sleep(client, FIRST_RETRY,
                                               what="the update thread's retry")
                requests = self.portal.requests()[since:]
                self.assertEqual({path: len([r for r in requests if r["method"] == "GET"
                                             and r["path"] == path]) for path in asked}, asked)
                self.assertEqual(self.package_requests(since), [])
                self.stop_client(client)

    def test_update_server_answers(self):
        self.portal.serve(PACKAGE, self.package)
        nothing = [
            ("204", dict(status=204)),
            ("current version", dict(body=self.manifest("0.2.4"), ctype="application/json")),
            ("older version", dict(body=self.manifest("0.2.3"), ctype="application/json")),
        ]
        for name, answer in nothing:
            with self.subTest(case=name):
                self.portal.serve(MANIFEST, **answer)
                client, profile, since = self.run_client(name.replace(" ", "-"))
                self.wait_for_request(lambda r: r["method"] == "SENT" and r["served"] == MANIFEST,
                                      since=since, client=client, what="the manifest answer")
                # The attempt ended in "none": it wrote nothing and downloaded nothing.
                self.wait_for_idle_pause(client)
                self.assertEqual([l for l in profile.log_lines() if UPDATE_LINE.search(l)], [])
                self.assertEqual(self.package_requests(since), [])
                self.assertTrue(client.alive(), client.output())
                self.stop_client(client)

        failing = [
            # A newer release signed with another key than the client's: the manifest's
            # signature names the key, so it is refused before any download.
            ("newer version", dict(body=self.manifest("0.3.0", ("linux-x86_64-deb", "linux-x86_64")),
                                   ctype="application/json"),
             "the signature was made with another key", False),
            # A signature that names the client's key but was not made with it: downloaded,
            # refused.
            ("forged key id", dict(body=self.manifest("0.3.0", signature=signature_naming(
                client_key_id())), ctype="application/json"),
             "the signature does not match the content", True),
            ("other platform only", dict(body=self.manifest("0.3.0", ()), ctype="application/json"),
             "none of the platforms `linux-x86_64-deb`, `linux-x86_64` was found on the updater "
             "response", False),
            ("500", dict(status=500, body=b"oops", ctype="text/plain"),
             "could not fetch a valid release manifest from the update endpoint", False),
            ("body over the cap", dict(mode="oversize", size=CAP + 1, ctype="application/json"),
             f"the response from https://velmora.com{MANIFEST} is larger than {CAP} bytes", False),
            ("never ends", dict(mode="endless", ctype="application/json"),
             f"the response from https://velmora.com{MANIFEST} is larger than {CAP} bytes", False),
        ]
        for name, answer, message, downloads in failing:
            with self.subTest(case=name):
                self.portal.serve(MANIFEST, **answer)
                client, profile, since = self.run_client(name.replace(" ", "-"))
                lines = self.wait_for_line(profile, warn_line(message), client)
                # The thread waits its first retry delay: the attempt is over.
                self.wait_for_thread_sleep(client, FIRST_RETRY, what="the update thread's retry")
                lines = [l for l in profile.log_lines() if warn_line(message).search(l)]
                self.assertEqual(len(lines), 1, lines)
                update_lines = [l for l in profile.log_lines() if UPDATE_LINE.search(l)]
                self.assertEqual(update_lines, lines)  # nothing installed, nothing else tried
                errors = [l for l in profile.log_lines() if ERROR_LINE.search(l)]
                self.assertEqual(len(errors), 1 if name == "500" else 0, profile.log_lines())
                got = self.package_requests(since)
                if downloads:
                    self.assertEqual(len(got), 1)
                    self.assertEqual(got[0]["headers"].get("Accept"), "application/octet-stream")
                else:
                    self.assertEqual(got, [])
                self.assertTrue(client.alive(), client.output())
                self.stop_client(client)

        with self.subTest(case="package missing"):
            self.portal.serve(MANIFEST, self.manifest("0.3.0", signature=signature_naming(
                client_key_id())), ctype="application/json")
            self.portal.serve(PACKAGE, b"gone", status=404, ctype="text/plain")
            client, profile, since = self.run_client("package-missing")
            self.wait_for_line(profile, warn_line("Download request failed with status: 404"),
                               client)
            self.stop_client(client)

    def test_check_and_page_go_through_the_systems_proxy(self):
        """Behind a mandatory proxy: the portal's names lead nowhere directly, and only a CONNECT
        proxy (named by the environment, as a desktop without proxy settings of its own gives it)
        reaches the portal. The page loads and the update check succeeds through it."""
        proxy_log = os.path.join(self.workdir, "proxy.jsonl")
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "connect_proxy.py")
        self.env.procs.append(self.env.ns.popen(
            [sys.executable, script, "3128", proxy_log], {"PATH": "/usr/bin:/bin"},
            os.path.join(self.workdir, "proxy.out")))
        harness.wait_until(lambda: "listening" in open(os.path.join(self.workdir,
                                                                     "proxy.out")).read(),
                           10, what="the proxy to listen")
        # Every name of the portal and the sign-in hosts now leads to an address with no route.
        with open(os.path.join(self.env.ns.etc, "hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n::1 localhost\n" + "".join(
                f"192.0.2.99 {n}\n" for n in harness.PORTAL_HOSTS + harness.SIGNIN_HOSTS))
        self.portal.serve(MANIFEST, self.manifest("0.2.4"), ctype="application/json")
        since = self.portal.mark()
        client = self.start_client("--hidden", extra_env={
            "https_proxy": "http://127.0.0.1:3128", "no_proxy": "localhost,127.0.0.1"})
        self.wait_for_load(since=since, client=client)
        self.wait_for_request(lambda r: r["method"] == "GET" and r["path"] == MANIFEST,
                              since=since, client=client, what="the manifest request")
        # The check found nothing new: the idle pause, not the back-off of a failed attempt.
        self.wait_for_idle_pause(client)
        self.assertFalse([l for l in client.profile.log_lines() if "проверка обновлений" in l])
        with open(proxy_log) as f:
            tunnels = [json.loads(line) for line in f]
        self.assertTrue(tunnels)
        self.assertTrue(all((t["host"], t["port"]) == ("velmora.com", 443) for t in tunnels),
                        tunnels)
        # The updater names itself in its tunnel's request; the page's engine names nobody.
        agents = [t["user_agent"] for t in tunnels]
        self.assertTrue(any(a.startswith("Velmora/") for a in agents), tunnels)
        self.assertTrue(any(not a.startswith("Velmora/") for a in agents), tunnels)

