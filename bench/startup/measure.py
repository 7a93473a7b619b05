#!/usr/bin/env python3
"""Startup, memory and idle cost of the client beside Chromium's app window, on the same page of
the test portal in one test namespace (tests/e2e/harness.py): a dashboard that never polls the
server and reports its first contentful paint.

For each run of each program: the time from launch to the page's first contentful paint (the
report's arrival at the portal), the PSS of the whole process tree after the load (every helper
process), and context switches and CPU time per second while the window is shown and idle, and
while it is hidden (the client: closed to the tray; Chromium: its window unmapped). Medians of
--runs runs each, printed as a table with the ratios client / Chromium, and the median of each
run's own launch ratio. Each launch waits until every process of the previous one has ended and
the machine has been quiet for a second; the two programs take turns going first.

The warm case: a launch that finds the program running. The client is started with --hidden on
the page and left until the page has painted and settled; then the launcher is run again, and the
time from that launch to the map of the client's window on the X server is taken (its page is
already painted). Chromium's app window is open on the page; `--app` is run again on the same
profile, and the time to the map of its new window and to that window's first contentful paint
is taken. --warm-launches launches per started program (the window is closed or hidden again
between them), medians over all of them. For reference, the time from launch to exit of a program
that does nothing (/bin/true) started the same way (the test namespace's `ip netns exec`).

Run by hand or by the `bench-startup` CMake target, as root, with the client built:

    python3 bench/startup/measure.py --client build/default/src/velmora --runs 5

These machines are shared and noisy: only the ratios of one run mean something.
"""

import argparse
import datetime
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import harness  # noqa: E402

PAGE = "https://velmora.com/__bench/dashboard"
MAP_WATCH = os.path.join(HERE, "..", "..", "tests", "e2e", "map_watch.py")
WARM = {"launches": 3}  # --warm-launches
FIRST_SHOW_PAINT = []  # the client's first warm launch: launch to the paint of its hidden page
SETTLE_S = 4.0
CLIENT_ENV = {}  # --client-env, for trying the engine's settings by hand
SAMPLE_S = 10.0
QUIET_S = 1.0


def children_map():
    kids = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        kids.setdefault(ppid, []).append(int(name))
    return kids


def tree(root):
    kids, out, todo = children_map(), [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(kids.get(pid, []))
    return out


def pss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def counters(pids):
    """{(pid, tid): context switches} and {pid: CPU seconds} for every thread of `pids`."""
    switches, cpu = {}, {}
    for pid in pids:
        try:
            for tid in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{tid}/status") as f:
                    switches[(pid, tid)] = sum(int(line.split()[1]) for line in f
                                               if "ctxt_switches" in line)
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
                cpu[pid] = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except (OSError, ValueError, IndexError):
            pass
    return switches, cpu


def rate(root):
    """Context switches per second and CPU % of one core over SAMPLE_S, counted over the threads
    and processes that lived through the whole sample."""
    s0, c0 = counters(tree(root))
    time.sleep(SAMPLE_S)
    s1, c1 = counters(tree(root))
    switches = sum(s1[k] - s0[k] for k in s0.keys() & s1.keys())
    cpu = sum(c1[k] - c0[k] for k in c0.keys() & c1.keys())
    return switches / SAMPLE_S, 100.0 * cpu / SAMPLE_S


def paint_time(portal, since, launched, timeout=60):
    rec = harness.wait_until(
        lambda: next((r for r in portal.requests()[since:]
                      if r.get("report", {}).get("type") == "paint"), None),
        timeout, what="the page's first contentful paint")
    return (rec["t"] - launched) * 1000.0


def ended(pids, timeout=15.0):
    """Waits until every process in `pids` has ended (helper processes outlive their parent for a
    moment), then lets the machine settle, so that one program's exit does not weigh on the next
    program's launch."""
    deadline = time.time() + timeout
    while any(harness._alive(p) for p in pids) and time.time() < deadline:
        time.sleep(0.05)
    time.sleep(QUIET_S)


def stop_browser(proc):
    """Ends the browser `proc` (killed after 10 s) and waits until its whole tree has ended."""
    pids = tree(proc.pid)
    proc.terminate()
    try:
        proc.wait(10)
    except Exception:
        proc.kill()
    ended(pids)


def windows(env, name):
    out = env.x(["xdotool", "search", "--onlyvisible", "--name", name]).stdout
    return [int(w) for w in out.split()]


def run_client(env, binary, workdir, n):
    profile = harness.Profile(os.path.join(workdir, f"client-{n}"))
    since = env.portal.mark()
    launched = time.time()
    client = harness.Client(env, binary, profile, [f"--open={PAGE}"], tag=f"client{n}",
                            extra_env=CLIENT_ENV)
    try:
        paint = paint_time(env.portal, since, launched)
        time.sleep(SETTLE_S)
        pss = pss_kib(tree(client.pid))
        visible = rate(client.pid)
        wid = harness.wait_until(lambda: windows(env, "^Velmora$"), 10, what="the window")[0]
        env.x([harness.PEER_PYTHON, os.path.join(harness.HERE, "close_window.py"), str(wid)])
        harness.wait_until(lambda: not windows(env, "^Velmora$"), 10, what="the window to hide")
        time.sleep(SETTLE_S)
        hidden = rate(client.pid)
        return paint, pss, visible, hidden
    finally:
        pids = tree(client.pid)
        client.stop()
        ended(pids)


class MapWatch:
    """tests/e2e/map_watch.py on the test display, each line stamped with the time it arrived."""

    def __init__(self, env):
        self.lines, self.cond = [], threading.Condition()
        self.proc = subprocess.Popen(
            env.ns.command([harness.PEER_PYTHON, MAP_WATCH],
                           {"PATH": harness.BASE_PATH, "DISPLAY": env.display_name}),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            start_new_session=True)
        threading.Thread(target=self._read, daemon=True).start()
        self.wait(lambda line: line == "ready", 0.0)

    def _read(self):
        for raw in self.proc.stdout:
            stamp = time.time()
            with self.cond:
                self.lines.append((stamp, raw.decode("utf-8", "replace").strip()))
                self.cond.notify_all()

    def wait(self, match, since, timeout=30.0):
        """The time of the first line after `since` that `match` accepts."""
        deadline = time.time() + timeout
        with self.cond:
            while True:
                for stamp, line in self.lines:
                    if stamp >= since and match(line):
                        return stamp
                left = deadline - time.time()
                if left <= 0 or self.proc.poll() is not None:
                    raise RuntimeError("no window was mapped")
                self.cond.wait(left)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(5)


def shown(line):
    return line.startswith("map ") and "override-redirect=0" in line


def noop_launch(env):
    """Launch to exit of /bin/true, started like the programs (ip netns exec, env -i)."""
    started = time.time()
    subprocess.run(env.ns.command(["/bin/true"], env.base_env()), check=True)
    return (time.time() - started) * 1000.0


def run_client_warm(env, binary, workdir, n):
    """Launch again (no arguments) while the client runs hidden with its page painted: ms to the
    map of its window, for each launch."""
    profile = harness.Profile(os.path.join(workdir, f"client-warm-{n}"))
    since = env.portal.mark()
    client = harness.Client(env, binary, profile, ["--hidden", f"--open={PAGE}"],
                            tag=f"client-warm{n}", extra_env=CLIENT_ENV)
    watch = MapWatch(env)
    try:
        # Hidden, the page loads but is not painted (WebKit paints what is shown): its
        # request, then time for the load to finish.
        harness.wait_until(lambda: any(r.get("path") == PAGE.split("velmora.com", 1)[1]
                                       for r in env.portal.requests()[since:]),
                           60, what="the page's request")
        time.sleep(SETTLE_S)
        maps = []
        for k in range(WARM["launches"]):
            painted = env.portal.mark()
            launched = time.time()
            second = harness.Client(env, binary, profile, [], tag=f"client-warm{n}-{k}")
            mapped = watch.wait(shown, launched)
            if second.wait_exit(30) != 0:
                raise RuntimeError(f"the warm launch ended with {second.proc.returncode}")
            maps.append((mapped - launched) * 1000.0)
            if k == 0:
                # The first show paints the page loaded while hidden.
                FIRST_SHOW_PAINT.append(paint_time(env.portal, painted, launched, timeout=20))
            wid = harness.wait_until(lambda: windows(env, "^Velmora$"), 10, what="the window")[0]
            env.x([harness.PEER_PYTHON, os.path.join(harness.HERE, "close_window.py"), str(wid)])
            harness.wait_until(lambda: not windows(env, "^Velmora$"), 10, what="the window to hide")
            time.sleep(QUIET_S)
        return maps
    finally:
        watch.stop()
        pids = tree(client.pid)
        client.stop()
        ended(pids)


def chromium_command(chromium, data):
    return ([chromium, f"--app={PAGE}", f"--user-data-dir={data}", "--no-first-run",
             "--no-default-browser-check", "--ignore-certificate-errors",
             "--password-store=basic", "--disable-features=Translate"]
            + (["--no-sandbox"] if os.geteuid() == 0 else []))


def run_chromium_warm(env, chromium, workdir, n):
    """`--app` again into the running browser (one app window open on the page): ms to the map of
    the new window and to its first contentful paint, for each launch."""
    data = os.path.join(workdir, f"chromium-warm-{n}")
    os.makedirs(data)
    penv = env.base_env()
    penv["HOME"] = data
    since = env.portal.mark()
    proc = env.ns.popen(chromium_command(chromium, data), penv,
                        os.path.join(env.dir, f"chromium-warm{n}.out"))
    watch = MapWatch(env)
    try:
        paint_time(env.portal, since, time.time())
        time.sleep(SETTLE_S)
        first = set(windows(env, "Velmora demo portal"))
        results = []
        for k in range(WARM["launches"]):
            since = env.portal.mark()
            launched = time.time()
            again = env.ns.popen(chromium_command(chromium, data), penv,
                                 os.path.join(env.dir, f"chromium-warm{n}-{k}.out"))
            mapped = watch.wait(shown, launched)
            paint = paint_time(env.portal, since, launched)
            again.wait(30)
            results.append(((mapped - launched) * 1000.0, paint))
            new = harness.wait_until(
                lambda: set(windows(env, "Velmora demo portal")) - first, 10,
                what="the new window")
            for wid in new:
                env.x([harness.PEER_PYTHON, os.path.join(harness.HERE, "close_window.py"),
                       str(wid)])
            harness.wait_until(lambda: not set(windows(env, "Velmora demo portal")) - first, 10,
                               what="the new window to close")
            time.sleep(QUIET_S)
        return results
    finally:
        watch.stop()
        stop_browser(proc)


def run_chromium(env, chromium, workdir, n):
    data = os.path.join(workdir, f"chromium-{n}")
    os.makedirs(data)
    penv = env.base_env()
    penv["HOME"] = data
    since = env.portal.mark()
    launched = time.time()
    proc = env.ns.popen([chromium, f"--app={PAGE}", f"--user-data-dir={data}", "--no-first-run",
                         "--no-default-browser-check", "--ignore-certificate-errors",
                         "--password-store=basic", "--disable-features=Translate"]
                        + (["--no-sandbox"] if os.geteuid() == 0 else []),
                        penv, os.path.join(env.dir, f"chromium{n}.out"))
    try:
        paint = paint_time(env.portal, since, launched)
        time.sleep(SETTLE_S)
        pss = pss_kib(tree(proc.pid))
        visible = rate(proc.pid)
        for wid in windows(env, "Velmora demo portal"):
            env.x(["xdotool", "windowunmap", str(wid)])
        time.sleep(SETTLE_S)
        hidden = rate(proc.pid)
        return paint, pss, visible, hidden
    finally:
        stop_browser(proc)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--client", default=os.environ.get("VELMORA_CLIENT",
                                                       "build/default/src/velmora"))
    ap.add_argument("--chromium", default=shutil.which("chromium") or "/usr/bin/chromium")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--warm-launches", type=int, default=WARM["launches"],
                    help="warm launches per started program and run")
    ap.add_argument("--skip-cold", action="store_true", help="only the warm case")
    ap.add_argument("--skip-warm", action="store_true", help="only the cold start")
    ap.add_argument("--client-env", action="append", default=[], metavar="NAME=VALUE",
                    help="extra environment of the client (to try an engine setting)")
    args = ap.parse_args()
    CLIENT_ENV.update(kv.split("=", 1) for kv in args.client_env)
    WARM["launches"] = args.warm_launches
    reason = harness.missing_prerequisites()
    if reason:
        sys.exit(f"measure: {reason}")
    for binary in (args.client, args.chromium):
        if not os.access(binary, os.X_OK):
            sys.exit(f"measure: {binary} is not there (apt-get install chromium; build the client)")

    workdir = tempfile.mkdtemp(prefix="velmora-bench-")
    env = harness.Environment(f"vlbench{os.getpid()}", workdir)
    env.start()
    try:
        harness.TrayHost(env)  # the client hides into the tray
        results = {"client": [], "chromium": []}
        warm = {"client": [], "chromium": [], "noop": []}
        for n in range(args.runs):
            # Each goes first in every other run: neither gets the quieter start throughout.
            runs = []
            if not args.skip_cold:
                runs += [("client",
                          lambda: run_client(env, os.path.abspath(args.client), workdir, n)),
                         ("chromium", lambda: run_chromium(env, args.chromium, workdir, n))]
            if not args.skip_warm:
                runs += [("client-warm", lambda: run_client_warm(env, os.path.abspath(args.client),
                                                                 workdir, n)),
                         ("chromium-warm",
                          lambda: run_chromium_warm(env, args.chromium, workdir, n))]
            for name, run in (runs if n % 2 == 0 else runs[::-1]):
                result = run()
                if name.endswith("-warm"):
                    warm[name[:-5]].extend(result)
                else:
                    results[name].append(result)
                print(f"run {n + 1}: {name} {result}", file=sys.stderr)
            if not args.skip_warm:
                warm["noop"].extend(noop_launch(env) for _ in range(args.warm_launches))
    finally:
        env.stop()
        if os.environ.get("VELMORA_BENCH_KEEP"):
            print(f"measure: kept {workdir}", file=sys.stderr)
        else:
            shutil.rmtree(workdir, ignore_errors=True)

    def med(name, pick):
        return statistics.median(pick(r) for r in results[name])

    rows = [("launch to first paint (ms)", lambda r: r[0]),
            ("PSS of the process tree (MB)", lambda r: r[1] / 1024.0),
            ("context switches/s, shown and idle", lambda r: r[2][0]),
            ("CPU % of a core, shown and idle", lambda r: r[2][1]),
            ("context switches/s, hidden", lambda r: r[3][0]),
            ("CPU % of a core, hidden", lambda r: r[3][1])]
    print(f"Startup and idle cost, medians of {args.runs} runs, "
          f"{datetime.date.today().isoformat()}, {os.uname().nodename} "
          f"({os.cpu_count()} cores)\n")
    print("| Measure | Velmora | Chromium --app | Ratio |")
    print("|---|---|---|---|")
    if not args.skip_cold:
        for label, pick in rows:
            c, b = med("client", pick), med("chromium", pick)
            ratio = f"{c / b:.2f}×" if b else "–"
            print(f"| {label} | {c:.1f} | {b:.1f} | {ratio} |")
    if not args.skip_warm:
        client_map = statistics.median(warm["client"])
        chromium_map = statistics.median(m for m, _ in warm["chromium"])
        chromium_paint = statistics.median(p for _, p in warm["chromium"])
        print(f"| warm launch to window mapped (ms) | {client_map:.1f} | {chromium_map:.1f} | "
              f"{client_map / chromium_map:.2f}× |")
        print(f"| warm launch to the page painted in it (ms) | {client_map:.1f} (painted before) "
              f"| {chromium_paint:.1f} | {client_map / chromium_paint:.2f}× |")
        if FIRST_SHOW_PAINT:
            print(f"| first warm launch to the page hidden since start painted (ms) | "
                  f"{statistics.median(FIRST_SHOW_PAINT):.1f} | – | – |")
        print(f"| launch to exit of /bin/true the same way (ms) | "
              f"{statistics.median(warm['noop']):.1f} | – | – |")
        print(f"\nWarm launches: {len(warm['client'])} of the client "
              f"({min(warm['client']):.0f}–{max(warm['client']):.0f} ms), "
              f"{len(warm['chromium'])} of Chromium")
    if not args.skip_cold:
        paired = statistics.median(c[0] / b[0]
                                   for c, b in zip(results["client"], results["chromium"]))
        print(f"\nLaunch to first paint, median of each run's own ratio: {paired:.2f}×")
    return 0


if __name__ == "__main__":
    sys.exit(main())
