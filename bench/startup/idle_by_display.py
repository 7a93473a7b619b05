#!/usr/bin/env python3
"""The client's idle cost, shown and hidden, under X11 (Xvfb) and under Wayland (weston's
headless back-end with shared-memory buffers), side by side: the client on the bench page of the
test portal, context switches per second and CPU % of one core of its process tree over
--sample seconds once the page has painted and --settle seconds have passed. Medians of --runs.

The settle time is longer than the startup bench's: for about 15 s after the first paint both
engines' processes still wake in bursts (the page's late work, the web process's first memory
check), and a short window that catches more or less of them measures when it starts rather than
what the display costs.

    python3 bench/startup/idle_by_display.py --client build/default/src/velmora --runs 3
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.path.insert(0, HERE)
import harness  # noqa: E402
import measure  # noqa: E402


def shown_idle(display_server, binary, runs, settle):
    workdir = tempfile.mkdtemp(prefix="velmora-idle-")
    env = harness.Environment(f"vlidle{os.getpid()}{display_server[:1]}", workdir,
                              display_server=display_server)
    env.start()
    samples = []
    try:
        harness.TrayHost(env)
        for n in range(runs):
            profile = harness.Profile(os.path.join(workdir, f"client-{n}"))
            since = env.portal.mark()
            launched = time.time()
            client = harness.Client(env, binary, profile, [f"--open={measure.PAGE}"],
                                    tag=f"client{n}", extra_env=measure.CLIENT_ENV)
            try:
                measure.paint_time(env.portal, since, launched)
                time.sleep(settle)
                samples.append(measure.rate(client.pid))
            finally:
                pids = measure.tree(client.pid)
                client.stop()
                measure.ended(pids)
    finally:
        env.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    return samples


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--client", default=os.environ.get("VELMORA_CLIENT",
                                                       "build/default/src/velmora"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--settle", type=float, default=20.0,
                    help="seconds between the first paint and the sample")
    ap.add_argument("--sample", type=float, default=30.0, help="seconds sampled")
    args = ap.parse_args()
    measure.SAMPLE_S = args.sample
    binary = os.path.abspath(args.client)
    rows = {}
    for server in ("x11", "wayland"):
        reason = harness.missing_prerequisites(server)
        if reason:
            sys.exit(f"idle_by_display: {reason}")
        rows[server] = shown_idle(server, binary, args.runs, args.settle)
        print(f"{server}: {rows[server]}", file=sys.stderr)
    print(f"\nShown and idle ({args.settle:.0f} s after the first paint, {args.sample:.0f} s sampled), "
          f"medians of {args.runs} runs ({os.uname().nodename}, {os.cpu_count()} cores)\n")
    print("| Measure | X11 (Xvfb) | Wayland (weston, shm) | Ratio |\n|---|---|---|---|")
    for label, pick in (("context switches/s", lambda s: s[0]), ("CPU % of a core", lambda s: s[1])):
        x = statistics.median(pick(s) for s in rows["x11"])
        w = statistics.median(pick(s) for s in rows["wayland"])
        print(f"| {label} | {x:.1f} | {w:.1f} | {f'{w / x:.2f}×' if x else '–'} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
