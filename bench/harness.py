"""Glue for the benchmarks: import the native module, start and stop a
runtime on a thread of its own, count finished tasks, time runs.

A runtime is started with a fresh socket pair and its blocking ``_run`` on a
background thread; stopping sets ``_stopping``, joins that thread and closes
the sockets. Nothing here installs a runtime (``set_runtime``): every
benchmark configuration gets a runtime object of its own.
"""

import socket
import statistics
import threading
import time
import types

_IMPORT_TRIES = 20


def import_native():
    """Imports ``korvane._korvane``. The shared object may be replaced while
    a build is refreshed; a failed import is retried for a few seconds."""
    last = None
    for _ in range(_IMPORT_TRIES):
        try:
            import korvane._korvane as kv

            return kv
        except ImportError as error:  # half-written .so: try again shortly
            last = error
            time.sleep(0.5)
    raise last


kv = import_native()


def has_events():
    """Whether this build has Event and Waiter."""
    return hasattr(kv, "Event") and hasattr(kv, "Waiter")


@types.coroutine
def yield_none():
    """One bare suspension: the runtime steps the task again once its worker
    has run the jobs it holds."""
    yield None


class RuntimeThread:
    """A korvane runtime with `workers` worker threads, running ``_run`` on a
    thread of its own between start() and stop(). Restartable."""

    def __init__(self, workers, blocking=1, blocking_timeout=1):
        self.workers = workers
        self.rt = kv.Runtime(workers, blocking, blocking_timeout, False, b"")
        self._thread = None
        self._sockets = None
        self._error = None

    def _main(self):
        try:
            self.rt._run()
        except BaseException as error:  # reported by stop()
            self._error = error

    def start(self):
        r, w = socket.socketpair()
        r.setblocking(False)
        w.setblocking(False)
        self._sockets = (r, w)
        self.rt._ssock_r = r
        self.rt._ssock_w = w
        self.rt._stopping = False
        self._error = None
        self._thread = threading.Thread(target=self._main, name="korvane-run", daemon=True)
        self._thread.start()
        # _run has started its workers once a callback has run on one.
        ready = threading.Event()
        self.rt._call_soon(ready.set)
        if not ready.wait(30):
            raise RuntimeError("runtime did not start within 30 s")
        return self

    def stop(self):
        if self._thread is None:
            return
        self.rt._stopping = True
        self._thread.join(60)
        if self._thread.is_alive():
            raise RuntimeError("runtime did not stop within 60 s")
        self._thread = None
        for s in self._sockets:
            s.close()
        self._sockets = None
        if self._error is not None:
            raise RuntimeError("runtime _run failed") from self._error

    def spawn(self, coro):
        self.rt._spawn_coro(coro)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class Countdown:
    """Counts `n` arrivals from any thread; the last one calls `on_zero` (by
    default it sets a threading.Event that wait() blocks on)."""

    def __init__(self, n, on_zero=None):
        self.left = n
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.on_zero = on_zero if on_zero is not None else self.done.set

    def arrive(self):
        with self.lock:
            self.left -= 1
            last = self.left == 0
        if last:
            self.on_zero()

    def wait(self, timeout=600):
        if not self.done.wait(timeout):
            raise RuntimeError(f"benchmark did not finish within {timeout} s ({self.left} left)")


def measure(run_once, runs, min_seconds):
    """Times `run_once()` (which returns its own elapsed seconds) repeated
    enough times per run to last at least `min_seconds`, `runs` times.
    Returns (repeats per run, list of seconds per single repetition)."""
    first = run_once()  # warm-up, and the calibration of the repeat count
    repeats = max(1, int(min_seconds / max(first, 1e-9)) + 1) if first < min_seconds else 1
    samples = []
    for _ in range(runs):
        total = 0.0
        for _ in range(repeats):
            total += run_once()
        samples.append(total / repeats)
    return repeats, samples


def median(values):
    return statistics.median(values)


def percentile(sorted_values, fraction):
    """Nearest-rank percentile of an already sorted list."""
    if not sorted_values:
        return float("nan")
    k = min(len(sorted_values) - 1, max(0, int(round(fraction * len(sorted_values) + 0.5)) - 1))
    return sorted_values[k]
