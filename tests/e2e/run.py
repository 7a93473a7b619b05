#!/usr/bin/env python3
"""Runs one module of end-to-end tests for ctest.

Exit status: 0 when the tests passed, 1 when one failed, 77 when every test was skipped (ctest
shows the test as skipped, with the reason printed above). In CI (CI=true) any skipped test,
also one of a few in a module, makes the status 1: a missing install step must never hide
behind a green CI."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def main(argv):
    if len(argv) < 2:
        print("usage: run.py MODULE [TEST-NAME-PATTERN ...]", file=sys.stderr)
        return 2
    loader = unittest.TestLoader()
    if len(argv) > 2:
        loader.testNamePatterns = [p if "*" in p else f"*{p}*" for p in argv[2:]]
    suite = loader.loadTestsFromName(argv[1])
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.skipped and os.environ.get("CI") == "true":
        print(f"{len(result.skipped)} skipped: in CI (CI=true) a skip fails the run",
              file=sys.stdout)
        return 1
    skipped = sum(1 for test, _ in result.skipped if isinstance(test, unittest.TestCase))
    if result.testsRun - skipped <= 0:
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
