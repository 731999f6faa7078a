import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run_python(code, env_extra=None, timeout=60):
    """Runs code in a fresh interpreter of the same kind; returns the process."""
    env = dict(os.environ)
    env["PYTHONPATH"] = ROOT + os.pathsep + env.get("PYTHONPATH", "")
    if env_extra:
        env.update(env_extra)
    return subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=env,
    )


@pytest.fixture
def run_py():
    return run_python


import contextlib
import socket
import threading
import types

import korvane._korvane as kv

WAIT = 30  # generous bound for anything a test waits on


@types.coroutine
def yield_none():
    """Suspends the coroutine once: the driver steps it again at once."""
    yield None


class LoopThread:
    """Runs Runtime._run on a thread of its own with a signal socket pair."""

    def __init__(self, rt):
        self.rt = rt
        self.rsock, self.wsock = socket.socketpair()
        self.rsock.setblocking(False)
        self.wsock.setblocking(False)
        rt._ssock_r = self.rsock
        rt._ssock_w = self.wsock
        self.result = None
        self.error = None
        self.ident = None
        self.started = threading.Event()
        self.thread = threading.Thread(target=self._main, name="korvane-loop")

    def _main(self):
        self.ident = threading.get_ident()
        self.started.set()
        try:
            self.result = self.rt._run()
        except BaseException as e:  # reported by stop()
            self.error = e

    def start(self, wait_running=False):
        self.thread.start()
        assert self.started.wait(WAIT)
        if wait_running:
            # A job runs only once _run has published its handles and started
            # its workers.
            ran = threading.Event()
            self.rt._call_soon_deferred(ran.set)
            assert ran.wait(WAIT), "the runtime did not start"
        return self

    def stop(self):
        self.rt._stopping = True
        return self.join()

    def join(self):
        self.thread.join(WAIT)
        assert not self.thread.is_alive(), "_run did not return"
        self.rsock.close()
        self.wsock.close()
        if self.error is not None:
            raise self.error
        return self.result


@contextlib.contextmanager
def running(threads=4, context=False, **kw):
    rt = kv.Runtime(threads, kw.get("threads_blocking", 2), kw.get("timeout", 1), context, b"")
    loop = LoopThread(rt).start(wait_running=threads > 0)
    try:
        yield rt
    finally:
        assert loop.stop() is None


@pytest.fixture(params=[1, 4], ids=["1-worker", "4-workers"])
def runtime(request):
    with running(request.param) as rt:
        yield rt


_installed = []


@pytest.fixture(scope="session")
def installed_runtime():
    """The process's installed runtime (set once, for the whole session).

    Tests that need no runtime installed run in a subprocess instead."""
    if not _installed:
        rt = kv.Runtime(4, 2, 1, False, b"")
        kv.set_runtime(rt)
        _installed.append(rt)
    return _installed[0]


@pytest.fixture
def installed_loop(installed_runtime):
    """Runs the installed runtime's _run for one test."""
    rt = installed_runtime
    rt._stopping = False
    loop = LoopThread(rt).start(wait_running=True)
    try:
        yield loop
    finally:
        assert loop.stop() is None
