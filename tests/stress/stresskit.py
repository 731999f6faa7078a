"""Pieces shared by the stress tests: iteration counts that follow
KORVANE_STRESS_SCALE (a sanitizer-instrumented interpreter runs Python code
many times slower, so its CI run lowers them), a tally of outcomes filled
from any thread, and threads whose failures reach the test."""

import os
import threading

from loopkit import WAIT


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


class Tally:
    """Outcomes by key, recorded from any thread; `done` is set once
    `expected` outcomes have been recorded, duplicates included, so that a
    second resumption shows as a list of two."""

    def __init__(self, expected):
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.items = {}
        self.count = 0
        self.expected = expected
        self.done = threading.Event()
        if expected <= 0:
            self.done.set()

    def add(self, key, value=None):
        with self.lock:
            self.items.setdefault(key, []).append(value)
            self.count += 1
            if self.count >= self.expected:
                self.done.set()
            self.changed.notify_all()

    def wait(self):
        return self.done.wait(WAIT)

    def wait_count(self, count):
        """Waits until at least `count` outcomes are in."""
        with self.lock:
            return self.changed.wait_for(lambda: self.count >= count, WAIT)

    def snapshot(self):
        with self.lock:
            return {k: list(v) for k, v in self.items.items()}

    def missing(self, keys):
        with self.lock:
            return [k for k in keys if k not in self.items]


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
