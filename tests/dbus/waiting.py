"""Polling helper shared by the session-bus test scripts."""
import time


def wait_until(fn, timeout, what, interval=0.05):
    """Calls fn until it returns a true value; returns it, or raises AssertionError at timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = fn()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)
