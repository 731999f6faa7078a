"""Helpers for running a Runtime in tests, free of the test framework so
that subprocess cases can import them cheaply."""

import contextlib
import resource
import socket
import sysconfig
import threading
import time
import types

import korvane._korvane as kv

WAIT = 30  # generous bound for anything a test waits on

# An interpreter built with a sanitizer, whose runs also check this module.
SANITIZED = any(
    flag in (sysconfig.get_config_var("CONFIG_ARGS") or "")
    for flag in ("--with-thread-sanitizer", "--with-address-sanitizer")
)


@contextlib.contextmanager
def address_space(extra):
    """Lets the process map only `extra` more bytes while the block runs, so
    that an allocation beyond that is refused."""

    def mapped():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024
        raise AssertionError("no VmSize in /proc/self/status")

    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (mapped() + extra, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


@types.coroutine
def yield_none():
    """Suspends the coroutine once: the driver steps it again at once."""
    yield None


def drain(rt):
    """Waits until every job queued on the global queue before this call ran
    (exact on one worker, where the global queue is first in, first out)."""
    done = threading.Event()
    rt._call_soon_deferred(done.set)
    assert done.wait(WAIT)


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


def on_every_worker(rt, threads, bodies):
    """Runs one checkpoint loop a worker of `rt` (which has `threads`); once
    each runs on a worker of its own, so that no worker is idle and none
    steals, loop i awaits `bodies[i]()`. Returns what the bodies returned,
    once all ended."""
    where = [None] * threads
    spread = threading.Event()
    results = [None] * threads
    ended = threading.Semaphore(0)

    async def loop(i):
        checkpoint = kv.Waiter.checkpoint
        deadline = time.monotonic() + WAIT
        try:
            while not spread.is_set() and time.monotonic() < deadline:
                where[i] = threading.get_ident()
                if None not in where and len(set(where)) == threads:
                    spread.set()
                await checkpoint()
            if spread.is_set():
                results[i] = await bodies[i]()
        finally:
            ended.release()

    for i in range(threads):
        rt._spawn_coro(loop(i))
    assert spread.wait(WAIT), "the loops did not reach every worker"
    for _ in range(threads):
        assert ended.acquire(timeout=WAIT * 2)
    return results


async def checkpoints_while_clear(flag):
    """Awaits checkpoints until `flag` (a threading.Event) is set, bounded
    by time only: a worker whose loop ended would steal."""
    checkpoint = kv.Waiter.checkpoint
    deadline = time.monotonic() + WAIT * 2
    while not flag.is_set() and time.monotonic() < deadline:
        await checkpoint()


class LoopPasses:
    """Waits for the installed runtime's loop to get through the events it
    has: read callbacks run on the loop thread in event order, so once a
    sentinel socket's callback has run, every event queued before its byte
    has been dispatched, and after a second one the loop has begun a pass
    since the first."""

    def __init__(self):
        self.rsock, self.wsock = socket.socketpair()
        self.rsock.setblocking(False)
        self.io = kv.ScheduledIO(self.rsock.fileno())

    def wait(self):
        ran = threading.Event()
        assert self.io._arm_r_cb(ran.set) is False
        self.wsock.send(b"s")
        assert ran.wait(WAIT)
        self.rsock.recv(16)
        self.io.consume_r()

    def close(self):
        self.io.close()
        self.rsock.close()
        self.wsock.close()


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
