"""Pieces shared by the stress tests: iteration counts that follow
KORVANE_STRESS_SCALE (a sanitizer-instrumented interpreter runs Python code
many times slower, so its CI run lowers them), a tally of outcomes filled
from any thread, and threads whose failures reach the test."""

import os
import threading

from loopkit import WAIT, Tally  # noqa: F401  (re-exported)


def _read_scale():
    raw = os.environ.get("KORVANE_STRESS_SCALE", "").strip()
    if not raw:
        return 1.0
    scale = float(raw)
    if not scale > 0:
        raise ValueError(f"KORVANE_STRESS_SCALE must be a positive number, not {raw!r}")
    return scale


SCALE = _read_scale()


def scaled(n):
    """n iterations at the configured scale, never fewer than one."""
    return max(1, int(n * SCALE))


class Crew:
    """Foreign Python threads started together; `join` re-raises the first
    failure of any of them, so a broken assertion in a thread fails the test
    instead of scrolling past as a warning."""

    def __init__(self):
        self.threads = []
        self.errors = []
        self.lock = threading.Lock()

    def spawn(self, target, *args, name=None):
        def main():
            try:
                target(*args)
            except BaseException as e:  # handed to join()
                with self.lock:
                    self.errors.append(e)

        t = threading.Thread(target=main, name=name or getattr(target, "__name__", None), daemon=True)
        self.threads.append(t)
        return t

    def start(self):
        for t in self.threads:
            t.start()
        return self

    def join(self):
        for t in self.threads:
            t.join(WAIT)
        alive = [t.name for t in self.threads if t.is_alive()]
        assert not alive, f"threads still running after {WAIT}s: {alive}"
        if self.errors:
            raise self.errors[0]


def no_report(capfd):
    """No coroutine failed unhandled (the runtime reports those on fd 1)."""
    out = capfd.readouterr().out
    assert "UNHANDLED COROUTINE" not in out, out
