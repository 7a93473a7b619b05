#!/usr/bin/python3
"""Memory over a working day: the client (or Chromium's app window) on the test portal for a
given time while the portal keeps it busy as a user's day would, with the PSS of its process tree
(and of each process) sampled every --sample seconds.

What happens, from the start of a program (seconds):
  every 10 s        the page sends a notification (the client: its host command `notify`;
                    Chromium: the Web Notification API where the page has the permission, which
                    a fresh profile does not grant: its page only makes the call)
  every 60 s        the page moves to the next portal section (dashboard, chat, tasks, calendar)
  at 60 s           a meeting page takes the microphone and holds it for 120 s
  at 30 s           a download of 3 MB at 300 kB/s starts (10 s)
  every --hide-every s   the window is hidden (the client: closed to the tray; Chromium: unmapped)
                         and shown again 30 s later (the client: launched again)

It writes <out>/samples.csv (program, seconds, pid, process, pss_kib; pid "all" is the tree) and
<out>/pss.png (matplotlib), and prints the growth per hour of each tree after --warmup seconds
(a least-squares line through the samples after it).

As root, with the client built and Debian's chromium and python3-matplotlib (Debian's Python,
which has matplotlib):

    /usr/bin/python3 bench/soak/soak.py --minutes 3 --warmup 60 --hide-every 90   # smoke run
    /usr/bin/python3 bench/soak/soak.py --minutes 30 --out /tmp/soak-30           # by hand
    /usr/bin/python3 bench/soak/soak.py --report /tmp/soak-30   # table and chart of a CSV again
"""

import argparse
import csv
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "startup"))
import harness  # noqa: E402
import measure  # noqa: E402

SECTIONS = ["/dashboard", "/chat", "/tasks/17", "/calendar"]
MEETING = "/meet/room-7"
DOWNLOAD = "/files/report.pdf?size=3000000&rate=300000"
NOTIFY_JS = (
    "(function(n){var a={title:'Soak '+n,body:'Notification '+n,kind:'plain',link:'/dashboard'};"
    "if(window.__vlBridge){return window.__vlBridge.invoke('notify',a).then(function(){return 1},"
    "function(e){return String(e)})}"
    "if(window.Notification&&Notification.permission==='granted'){new Notification(a.title,"
    "{body:a.body});return 2}return 0})(%d)")
GO_JS = "setTimeout(function(){location.assign(%s)},50),null"
MIC_JS = ("navigator.mediaDevices.getUserMedia({audio:true}).then(function(s){window.__soakMic=s;"
          "return s.getTracks().map(function(t){return t.kind+':'+t.readyState})},"
          "function(e){return {error:e.name}})")
DOWNLOAD_JS = ("(function(){var a=document.createElement('a');a.href=%s;a.download='';"
               "document.body.appendChild(a);a.click();return 1})()")


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def sample(root):
    """[(pid, name, pss KiB)] of every process of the tree."""
    rows = []
    for pid in measure.tree(root):
        kib = measure.pss_kib([pid])
        if kib:
            rows.append((pid, process_name(pid), kib))
    return rows


class Program:
    """One program under the soak; subclasses start it and hide and show its window."""

    def __init__(self, env, workdir):
        self.env, self.workdir = env, workdir

    def js(self, code, timeout=20):
        """Runs `code` in the fixture page shown; its value, or None when no page answered."""
        try:
            report = self.env.portal.run_in_page(code, "", timeout)
        except AssertionError:
            return None
        return report.get("value") if report.get("ok") else report.get("error")

    def go(self, path):
        since = self.env.portal.mark()
        self.env.portal.queue_script(GO_JS % json.dumps(path), "")
        try:
            self.env.portal.wait_for_report(
                lambda r: r.get("type") == "load" and harness._path_of(r.get("href", "")) == path,
                30, since, what=f"{path} to load")
        except AssertionError:
            print(f"soak: {path} did not load", file=sys.stderr)


class Client(Program):
    name = "client"

    def start(self, binary):
        self.binary = binary
        self.profile = harness.Profile(os.path.join(self.workdir, "client"))
        harness.AudioSource(self.env, self.profile)
        since = self.env.portal.mark()
        self.proc = harness.Client(self.env, binary, self.profile,
                                   ["--open=https://velmora.com/dashboard"], tag="soak-client")
        self.env.portal.wait_for_report(lambda r: r.get("type") == "load", 90, since,
                                        what="the dashboard")
        return self.proc.pid

    def hide(self):
        for wid in measure.windows(self.env, "^Velmora$"):
            self.env.x([harness.PEER_PYTHON, os.path.join(harness.HERE, "close_window.py"),
                        str(wid)])

    def show(self):
        harness.Client(self.env, self.binary, self.profile, [], tag="soak-show").wait_exit(30)

    def stop(self):
        pids = measure.tree(self.proc.pid)
        self.proc.stop()
        measure.ended(pids)


class Chromium(Program):
    name = "chromium"

    def start(self, binary):
        data = os.path.join(self.workdir, "chromium")
        os.makedirs(data)
        penv = self.env.base_env()
        penv["HOME"] = data
        since = self.env.portal.mark()
        cmd = [binary, "--app=https://velmora.com/dashboard", f"--user-data-dir={data}",
               "--no-first-run", "--no-default-browser-check", "--ignore-certificate-errors",
               "--password-store=basic", "--disable-features=Translate",
               "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream"]
        if os.geteuid() == 0:
            cmd.append("--no-sandbox")
        self.proc = self.env.ns.popen(cmd, penv, os.path.join(self.env.dir, "soak-chromium.out"))
        self.env.portal.wait_for_report(lambda r: r.get("type") == "load", 90, since,
                                        what="the dashboard")
        self.hidden = []
        return self.proc.pid

    def hide(self):
        self.hidden = measure.windows(self.env, "Velmora")
        for wid in self.hidden:
            self.env.x(["xdotool", "windowunmap", str(wid)])

    def show(self):
        for wid in self.hidden:
            self.env.x(["xdotool", "windowmap", str(wid)])

    def stop(self):
        pids = measure.tree(self.proc.pid)
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except Exception:
            self.proc.kill()
        measure.ended(pids)


def soak(program, binary, seconds, sample_every, hide_every, writer, hidden_after=None):
    root = program.start(binary)
    start = time.time()
    events = []  # (due, what)
    for t in range(10, seconds, 10):
        events.append((t, "notify"))
    for t in range(60, seconds, 60):
        events.append((t, "section"))
    events.append((30, "download"))
    events.append((60, "meeting"))
    events.append((180, "meeting-end"))
    if hidden_after is None:
        for t in range(hide_every, seconds, hide_every):
            events += [(t, "hide"), (t + 30, "show")]
    else:
        # Left in the tray from then on: nobody moves between sections any more, the page
        # keeps sending its notifications.
        events = [e for e in events if e[1] != "section" or e[0] < hidden_after]
        events.append((hidden_after, "hide"))
    for t in range(0, seconds + 1, sample_every):
        events.append((t, "sample"))
    events.sort(key=lambda e: (e[0], e[1] != "sample"))
    in_meeting, section, notified = False, 0, 0
    totals = []
    for due, what in events:
        if due > seconds:
            continue
        left = start + due - time.time()
        if left > 0:
            time.sleep(left)
        now = round(time.time() - start, 1)
        if what == "sample":
            rows = sample(root)
            for pid, name, kib in rows:
                writer.writerow([program.name, now, pid, name, kib])
            total = sum(kib for _, _, kib in rows)
            writer.writerow([program.name, now, "all", "tree", total])
            totals.append((now, total))
            print(f"{program.name} {now:7.1f} s  {total / 1024:7.1f} MB  "
                  + " ".join(f"{n}:{k // 1024}" for _, n, k in rows), file=sys.stderr)
        elif what == "notify":
            notified += 1
            program.js(NOTIFY_JS % notified)
        elif what == "section" and not in_meeting:
            section = (section + 1) % len(SECTIONS)
            program.go(SECTIONS[section])
        elif what == "download":
            program.js(DOWNLOAD_JS % json.dumps(DOWNLOAD))
        elif what == "meeting":
            program.go(MEETING)
            print(f"soak: {program.name} microphone: {program.js(MIC_JS, 30)}", file=sys.stderr)
            in_meeting = True
        elif what == "meeting-end" and in_meeting:
            program.js("window.__soakMic&&window.__soakMic.getTracks().forEach("
                       "function(t){t.stop()}),null")
            program.go(SECTIONS[section])
            in_meeting = False
        elif what == "hide":
            program.hide()
        elif what == "show":
            program.show()
    program.stop()
    return totals


def growth_per_hour(totals, warmup):
    """MB per hour of a least-squares line through the samples after `warmup` seconds."""
    late = [(t, kib / 1024.0) for t, kib in totals if t >= warmup]
    if len(late) < 2:
        return None
    xs, ys = [t for t, _ in late], [y for _, y in late]
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    den = sum((x - mx) ** 2 for x in xs)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / den * 3600.0 if den else None


def peaks(totals, warmup, window=600):
    """The highest sample of each `window` seconds after `warmup` (the upper envelope): the
    engine gives memory back now and then by itself, so single samples swing by tens of MB
    while what stays is the level the highs come back to."""
    out = {}
    for t, kib in totals:
        if t >= warmup:
            slot = int((t - warmup) // window)
            if slot not in out or kib > out[slot][1]:
                out[slot] = (t, kib)
    return [out[k] for k in sorted(out)]


def chart(series, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(8, 4.5), dpi=100)
    for name, totals in series.items():
        ax.plot([t / 60.0 for t, _ in totals], [k / 1024.0 for _, k in totals], marker=".",
                label={"client": "Velmora", "chromium": "Chromium --app"}[name])
    ax.set_xlabel("minutes")
    ax.set_ylabel("PSS of the process tree (MB)")
    ax.set_ylim(bottom=0)
    ax.grid(True, alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--client", default=os.environ.get("VELMORA_CLIENT",
                                                       "build/default/src/velmora"))
    ap.add_argument("--chromium", default=shutil.which("chromium") or "/usr/bin/chromium")
    ap.add_argument("--programs", default="client,chromium")
    ap.add_argument("--minutes", type=float, default=30.0)
    ap.add_argument("--sample", type=int, default=30, help="seconds between samples")
    ap.add_argument("--hide-every", type=int, default=300, help="seconds between hides")
    ap.add_argument("--hidden-after", type=int, metavar="S",
                    help="hide the window once, S seconds in, and leave it hidden to the end "
                         "(no hide/show cycles); the report gives the PSS 10 minutes after")
    ap.add_argument("--warmup", type=int, default=600,
                    help="seconds left out of the growth per hour")
    ap.add_argument("--out", default="soak-out")
    ap.add_argument("--report", metavar="DIR",
                    help="only the table and the chart of DIR/samples.csv of an earlier run")
    args = ap.parse_args()
    if args.report:
        series = {}
        with open(os.path.join(args.report, "samples.csv"), newline="") as f:
            for row in csv.DictReader(f):
                if row["pid"] == "all":
                    series.setdefault(row["program"], []).append(
                        (float(row["seconds"]), int(row["pss_kib"])))
        return report(series, args.report, args.warmup, args.hidden_after)
    reason = harness.missing_prerequisites()
    if reason:
        sys.exit(f"soak: {reason}")
    os.makedirs(args.out, exist_ok=True)
    seconds = int(args.minutes * 60)
    series = {}
    with open(os.path.join(args.out, "samples.csv"), "w", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(["program", "seconds", "pid", "process", "pss_kib"])
        for name in args.programs.split(","):
            workdir = tempfile.mkdtemp(prefix="velmora-soak-")
            env = harness.Environment(f"vlsoak{os.getpid()}{name[:2]}", workdir,
                                      notification_daemon=True)
            env.start()
            try:
                harness.TrayHost(env)
                program = Client(env, workdir) if name == "client" else Chromium(env, workdir)
                binary = os.path.abspath(args.client) if name == "client" else args.chromium
                series[name] = soak(program, binary, seconds, args.sample, args.hide_every,
                                    writer, args.hidden_after)
                f.flush()
            finally:
                env.stop()
                shutil.rmtree(workdir, ignore_errors=True)
    return report(series, args.out, args.warmup, args.hidden_after)


def at(totals, t):
    """The first sample at or after `t` seconds (MB), or None."""
    later = [k for s, k in totals if s >= t]
    return later[0] / 1024 if later else None


def report(series, out, warmup, hidden_after=None):
    chart(series, os.path.join(out, "pss.png"))
    last = max(t for totals in series.values() for t, _ in totals)
    print(f"\nSoak of {last / 60:g} min ({os.uname().nodename}, {os.cpu_count()} cores)\n")
    print("| Program | PSS first (MB) | PSS last (MB) | max (MB) | growth after "
          f"{warmup / 60:g} min (MB/h) | growth of the 10-min highs (MB/h) |")
    print("|---|---|---|---|---|---|")
    for name, totals in series.items():
        g = growth_per_hour(totals, warmup)
        h = growth_per_hour(peaks(totals, warmup), warmup)
        print(f"| {name} | {totals[0][1] / 1024:.0f} | {totals[-1][1] / 1024:.0f} | "
              f"{max(k for _, k in totals) / 1024:.0f} | "
              f"{'–' if g is None else f'{g:+.1f}'} | {'–' if h is None else f'{h:+.1f}'} |")
    if hidden_after is not None:
        print(f"\n| Program | PSS when hidden (MB) | hidden 10 min (MB) |\n|---|---|---|")
        for name, totals in series.items():
            before = [k for s, k in totals if s <= hidden_after]
            after = at(totals, hidden_after + 600)
            print(f"| {name} | {before[-1] / 1024:.0f} | "
                  f"{'–' if after is None else f'{after:.0f}'} |")
    if len(series) == 2:
        ratios = [c / b for (_, c), (_, b) in zip(series["client"], series["chromium"]) if b]
        print(f"\nClient / Chromium at each sample: {min(ratios):.2f}–{max(ratios):.2f}")
    print(f"\nCSV and chart in {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
