#!/usr/bin/env python3
"""velmora.exe under Wine without a WebView2 runtime: the start stops with the
fatal line naming the WebView2 error, exit code 1, and the log file in the
per-user log folder holds the same line."""
import argparse
import glob
import os
import subprocess
import sys
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", required=True)
    parser.add_argument("--exe", required=True)
    opts = parser.parse_args()

    # The prefix of scripts/wine-run.sh, the project's Wine wrapper.
    prefix = os.environ.get("WINEPREFIX") or os.path.expanduser("~/.wine-velmora")
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    started = time.time()
    run = subprocess.run([opts.wine, opts.exe], env=env, capture_output=True, timeout=240)
    stderr = run.stderr.decode("utf-8", "replace")
    failures = []
    if run.returncode != 1:
        failures.append(f"exit code {run.returncode}, expected 1")
    fatal = [line for line in stderr.splitlines() if line.startswith("приложение не запустилось: ")]
    if not fatal:
        failures.append("no fatal line on standard error")
    elif "WebView2" not in fatal[0]:
        failures.append(f"the fatal line does not name the WebView2 error: {fatal[0]}")

    # The log folder of the Paths seam: <local app data>/<identifier>/logs.
    pattern = os.path.join(prefix, "drive_c", "users", "*", "AppData", "Local",
                           "az.velmora.intranet", "logs", "*")
    fresh = [p for p in glob.glob(pattern)
             if os.path.isfile(p) and os.path.getmtime(p) >= started - 1]
    if not fresh:
        failures.append(f"no log file written under {pattern}")
    elif fatal:
        reason = fatal[0][len("приложение не запустилось: "):]
        texts = [open(p, encoding="utf-8", errors="replace").read() for p in fresh]
        if not any(reason in text for text in texts):
            failures.append(f"the log files {fresh} do not hold the fatal reason")

    print(stderr, end="")
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
