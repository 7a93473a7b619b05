"""A module whose only case skips: ctest runs it through run.py with CI=true to show that a
skip fails the run in CI (tests.cmake, e2e.skips_fail_in_ci)."""

import unittest


class SkipProbe(unittest.TestCase):
    def test_skips(self):
        self.skipTest("a prerequisite is missing")
