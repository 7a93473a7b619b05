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

Run by hand or by the `bench-startup` CMake target, as root, with the client built:

    python3 bench/startup/measure.py --client build/default/src/velmora --runs 5

These machines are shared and noisy: only the ratios of one run mean something.
"""

import argparse
import datetime
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import harness  # noqa: E402

PAGE = "https://velmora.com/__bench/dashboard"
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
        pids = tree(proc.pid)
        proc.terminate()
        try:
            proc.wait(10)
        except Exception:
            proc.kill()
        ended(pids)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--client", default=os.environ.get("VELMORA_CLIENT",
                                                       "build/default/src/velmora"))
    ap.add_argument("--chromium", default=shutil.which("chromium") or "/usr/bin/chromium")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--client-env", action="append", default=[], metavar="NAME=VALUE",
                    help="extra environment of the client (to try an engine setting)")
    args = ap.parse_args()
    CLIENT_ENV.update(kv.split("=", 1) for kv in args.client_env)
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
        for n in range(args.runs):
            # Each goes first in every other run: neither gets the quieter start throughout.
            runs = [("client", lambda: run_client(env, os.path.abspath(args.client), workdir, n)),
                    ("chromium", lambda: run_chromium(env, args.chromium, workdir, n))]
            for name, run in (runs if n % 2 == 0 else runs[::-1]):
                results[name].append(run())
            print(f"run {n + 1}: client {results['client'][-1]}, "
                  f"chromium {results['chromium'][-1]}", file=sys.stderr)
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
    for label, pick in rows:
        c, b = med("client", pick), med("chromium", pick)
        ratio = f"{c / b:.2f}×" if b else "–"
        print(f"| {label} | {c:.1f} | {b:.1f} | {ratio} |")
    paired = statistics.median(c[0] / b[0] for c, b in zip(results["client"], results["chromium"]))
    print(f"\nLaunch to first paint, median of each run's own ratio: {paired:.2f}×")
    return 0


if __name__ == "__main__":
    sys.exit(main())
