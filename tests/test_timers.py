"""Timeouts of event waits: the timer heap as the coroutines see it."""

import ctypes
import gc
import random
import threading
import time
import weakref

import pytest

import korvane._korvane as kv
from conftest import SANITIZED, WAIT, LoopThread, drain, running
from loopkit import Tally

# Deadlines are whole microseconds after a truncated clock reading, so an
# expiry can come up to one microsecond before reading + timeout.
SLACK = 1e-6


def no_report(capfd):
    out = capfd.readouterr().out
    assert "UNHANDLED COROUTINE" not in out, out


def later_timer(rt, micros):
    """Spawns a coroutine whose wait times out after `micros`; returns an
    Event set when it resumed. On one worker its timer job runs after those
    of every earlier deadline."""
    resumed = threading.Event()

    async def probe():
        await kv.Event().waiter(micros)
        resumed.set()

    rt._spawn_coro(probe())
    return resumed


@pytest.mark.parametrize("timeout", [0, 1, 1000, 15_000, 120_000], ids=lambda t: f"{t}us")
def test_timeout_resumes_with_none_never_before_the_deadline(runtime, timeout, capfd):
    e = kv.Event()
    seen = []
    done = threading.Event()

    async def task():
        t0 = time.monotonic()
        value = await e.waiter(timeout)
        seen.append((value, time.monotonic() - t0, e.is_set()))
        done.set()

    runtime._spawn_coro(task())
    assert done.wait(WAIT)
    [(value, elapsed, was_set)] = seen
    assert value is None and was_set is False
    assert elapsed >= timeout / 1e6 - SLACK
    no_report(capfd)


def test_many_timers_from_many_coroutines_each_resume_once_not_early(capfd):
    n = 600
    rng = random.Random(7)
    timeouts = [rng.choice([0, rng.randrange(1, 60_000)]) for _ in range(n)]
    lock = threading.Lock()
    seen = {}
    all_done = threading.Event()

    async def task(i):
        e = kv.Event()
        t0 = time.monotonic()
        await e.waiter(timeouts[i])
        elapsed = time.monotonic() - t0
        with lock:
            seen.setdefault(i, []).append(elapsed)
            if len(seen) == n:
                all_done.set()

    with running(threads=4) as rt:
        for i in range(n):
            rt._spawn_coro(task(i))
        assert all_done.wait(WAIT)
    assert sorted(seen) == list(range(n))
    assert all(len(v) == 1 for v in seen.values())
    early = [(i, timeouts[i], v[0]) for i, v in seen.items() if v[0] < timeouts[i] / 1e6 - SLACK]
    assert early == []
    no_report(capfd)


def test_an_earlier_timer_pushed_after_a_later_one_wakes_the_loop():
    # The loop sleeps towards the ten-minute deadline; the later push of a
    # short timeout must wake it, or the short wait lasts ten minutes.
    e_long, e_short = kv.Event(), kv.Event()
    long_resumed, short_resumed = threading.Event(), threading.Event()

    async def waits(e, micros, flag):
        await e.waiter(micros)
        flag.set()

    with running(threads=1) as rt:
        rt._spawn_coro(waits(e_long, 600_000_000, long_resumed))
        drain(rt)
        rt._spawn_coro(waits(e_short, 20_000, short_resumed))
        assert short_resumed.wait(WAIT)
        assert not long_resumed.is_set()
        e_long.set()
        assert long_resumed.wait(WAIT)


def test_set_before_the_timeout_resumes_once_and_the_expiry_does_nothing(capfd):
    e, then = kv.Event(), kv.Event()
    timeout = 50_000
    steps = []
    resumed, finished = threading.Event(), threading.Event()

    async def task():
        steps.append(("first", await e.waiter(timeout)))
        resumed.set()
        # A second resumption of this task would end this wait unset.
        await then.waiter(None)
        steps.append(("then", then.is_set()))
        finished.set()

    with running(threads=1) as rt:
        rt._spawn_coro(task())
        drain(rt)
        e.set()
        assert resumed.wait(WAIT)
        probe = later_timer(rt, timeout + 50_000)  # expires after the first timer
        assert probe.wait(WAIT)
        drain(rt)
        assert steps == [("first", None)]
        then.set()
        assert finished.wait(WAIT)
    assert steps == [("first", None), ("then", True)]
    no_report(capfd)


def test_a_finished_task_is_released_while_its_timer_is_pending():
    e = kv.Event()
    timeout = 300_000
    ended = threading.Event()

    async def task():
        await e.waiter(timeout)
        ended.set()

    with running(threads=1) as rt:
        coro = task()
        ref = weakref.ref(coro)
        rt._spawn_coro(coro)
        del coro
        drain(rt)
        e.set()
        assert ended.wait(WAIT)
        drain(rt)
        gc.collect()
        assert ref() is None  # the pending timer entry names a registration only
        probe = later_timer(rt, timeout + 50_000)  # expires after the first timer
        assert probe.wait(WAIT)


def test_a_timed_wait_the_timer_heap_has_no_room_for_ends_with_memory_error(run_short_of_memory):
    out = run_short_of_memory(
        """
        import sys, threading
        import korvane._korvane as kv
        from loopkit import WAIT, address_space, drain, running

        ready, held, never = kv.Event(), kv.Event(), kv.Event()
        ready.set()
        empty = sys.getsizeof(never)
        far = 4_000_000_000  # about an hour: every timer entry stays
        seen = []
        done = threading.Event()

        class Held:
            # Waits once, on an Event never set, and is never resumed: its entry stays live.
            def send(self, value):
                return held.waiter(far)

        async def task():
            w = never.waiter(far)
            with address_space(1 << 20):
                try:
                    await w
                except MemoryError:
                    seen.append("MemoryError")
            await ready.waiter(far)  # room again
            seen.append("again")
            done.set()

        with running(threads=1) as rt:
            # The heap's room (32, doubled) is full after 2**16 live waits, and the next takes
            # 4 MiB more.
            for _ in range(1 << 16):
                rt._spawn_coro(Held())
            drain(rt)
            rt._spawn_coro(task())
            assert done.wait(WAIT * 2)
        print(seen, sys.getsizeof(never) > empty)
        """
    )
    # The wait's entry on the Event stays behind, ended, until it is let go of.
    assert out == ["['MemoryError', 'again'] True"]


def test_timeout_before_the_set_resumes_once_and_the_set_does_nothing(capfd):
    e, then = kv.Event(), kv.Event()
    steps = []
    resumed, finished = threading.Event(), threading.Event()

    async def task():
        steps.append(("first", await e.waiter(1000), e.is_set()))
        resumed.set()
        await then.waiter(None)
        steps.append(("then", then.is_set()))
        finished.set()

    with running(threads=1) as rt:
        rt._spawn_coro(task())
        assert resumed.wait(WAIT)
        drain(rt)
        e.set()  # fires the entry still queued for the finished wait
        drain(rt)
        assert steps == [("first", None, False)]
        then.set()
        assert finished.wait(WAIT)
    assert steps == [("first", None, False), ("then", True)]
    no_report(capfd)


def test_largest_timeout_waits_and_pending_timers_do_not_hold_the_loop():
    e = kv.Event()
    got = []
    done = threading.Event()

    async def task():
        got.append(await e.waiter(2**32 - 1))
        done.set()

    async def forever():
        await kv.Event().waiter(2**32 - 1)
        raise AssertionError("a timer far in the future fired")

    with running(threads=2) as rt:
        rt._spawn_coro(forever())
        rt._spawn_coro(task())
        drain(rt)
        e.set()
        assert done.wait(WAIT)
    # running() asserted that _run returned although both timers are pending.
    assert got == [None]


def test_timers_pending_at_stop_are_released_unfired_with_the_runtime():
    class Task:
        # Driven through send; yields one timed wait on an Event that only
        # the wait references, then must never be resumed.
        def __init__(self):
            self.sends = 0

        def send(self, value):
            self.sends += 1
            if self.sends == 1:
                return kv.Event().waiter(60_000_000)
            raise AssertionError("resumed")

    rt = kv.Runtime(1, 1, 1, False, b"")
    loop = LoopThread(rt).start()
    task = Task()
    ref = weakref.ref(task)
    rt._spawn_coro(task)
    drain(rt)
    assert loop.stop() is None
    assert task.sends == 1
    del task
    gc.collect()
    assert ref() is not None  # held by the timer entry, with the runtime
    del loop, rt
    gc.collect()
    assert ref() is None


def test_timeout_ends_only_its_own_wait_and_the_event_tells_them_apart():
    e = kv.Event()
    seen = []
    done = threading.Barrier(3)

    timed_out = threading.Event()

    async def timed():
        seen.append(("timed", await e.waiter(5000), e.is_set()))
        timed_out.set()
        done.wait(WAIT)

    async def untimed():
        seen.append(("untimed", await e.waiter(None), e.is_set()))
        done.wait(WAIT)

    with running(threads=2) as rt:
        rt._spawn_coro(untimed())
        rt._spawn_coro(timed())
        assert timed_out.wait(WAIT)  # the timed wait ends first, by its timeout
        e.set()
        done.wait(WAIT)
    assert sorted(seen) == [("timed", None, False), ("untimed", None, True)]


def test_pending_timer_survives_a_stop_and_fires_in_the_next_run():
    e = kv.Event()
    timeout = 250_000
    seen = []
    resumed = threading.Event()

    async def task():
        t0 = time.monotonic()
        await e.waiter(timeout)
        seen.append((time.monotonic() - t0, e.is_set()))
        resumed.set()

    rt = kv.Runtime(1, 1, 1, False, b"")
    loop = LoopThread(rt).start()
    start = time.monotonic()
    rt._spawn_coro(task())
    drain(rt)
    assert loop.stop() is None
    if time.monotonic() - start < timeout / 1e6:
        assert seen == []  # stopped before the deadline: not resumed
    rt._stopping = False
    loop = LoopThread(rt).start()
    try:
        assert resumed.wait(WAIT)
    finally:
        assert loop.stop() is None
    [(elapsed, was_set)] = seen
    assert elapsed >= timeout / 1e6 - SLACK and was_set is False


# ---- memory of timed waits


class NativeHeap:
    """Bytes the C library's allocator has handed out: what native code takes with new and
    malloc, the interpreter's objects having an allocator of their own. Not measurable where a
    sanitizer's allocator stands in for the C library's."""

    class _Info(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in (
            "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
            "fordblks", "keepcost")]

    def __init__(self):
        self.libc = ctypes.CDLL(None)
        self.libc.mallinfo2.restype = self._Info
        self.libc.malloc.restype = ctypes.c_void_p
        self.libc.malloc.argtypes = [ctypes.c_size_t]
        self.libc.free.argtypes = [ctypes.c_void_p]
        before = self.in_use()
        block = self.libc.malloc(64 * 1024)
        self.measurable = self.in_use() - before >= 64 * 1024
        self.libc.free(block)

    def in_use(self):
        info = self.libc.mallinfo2()
        return info.uordblks + info.hblkhd


FAR = 600_000_000  # ten minutes: no such deadline passes during a test
# Storage the heap may keep per live wait (an entry is a deadline and a reference), with room
# for a fixed few: generous, and still far below what a wait that has ended would cost if it
# kept its entry.
PER_LIVE, FEW = 256, 1024


def test_memory_of_timed_waits_that_ended_early_follows_the_live_ones(capfd):
    live, ended = 1000, 100_000 if SANITIZED else 1_000_000
    never, ready = kv.Event(), kv.Event()
    ready.set()
    woken = Tally(live)
    finished = threading.Event()
    native = NativeHeap()

    async def pending(i):
        await never.waiter(FAR)
        woken.add(i)

    async def ends_at_once():
        # Each wait resumes at once, its event being set, while its deadline is far off.
        for _ in range(ended):
            await ready.waiter(FAR)
        finished.set()

    with running(threads=1) as rt:
        empty = rt.__sizeof__()
        for i in range(live):
            rt._spawn_coro(pending(i))
        drain(rt)
        with_live = rt.__sizeof__()
        before = native.in_use()
        rt._spawn_coro(ends_at_once())
        assert finished.wait(WAIT * 4)
        drain(rt)
        if native.measurable:
            assert native.in_use() - before <= PER_LIVE * (live + FEW)
        after = rt.__sizeof__()
        never.set()
        assert woken.wait()
    # The storage is reported, and it follows the live waits, not those that have ended.
    assert with_live - empty >= live * 16
    assert after - empty <= PER_LIVE * (live + FEW)
    no_report(capfd)


def test_timer_storage_goes_back_once_the_deadlines_have_passed(capfd):
    # The reported storage only: on a loaded machine the process keeps a varying part of what a
    # burst of 40,000 expiries used (glibc in use up to about 3 MB above the start, in builds
    # before the heap gave storage back as well) until later work, which no native bound tells
    # apart from a heap that kept its storage.
    n = 5000 if SANITIZED else 40_000

    async def times_out(rt, i, woken, pending):
        if i == n - 1:
            # The last one spawned: most waits are registered and their deadlines still ahead.
            pending.append(rt.__sizeof__())
        # An Event of its own, which goes with the coroutine.
        await kv.Event().waiter(500_000 + i % 100_000)
        woken.add(i)

    def round_of_timeouts(rt):
        woken, pending = Tally(n), []
        for i in range(n):
            rt._spawn_coro(times_out(rt, i, woken, pending))
        assert woken.wait()
        # Read under the heap's lock, so after the expiry pass that queued the last timer job.
        return pending[0], rt.__sizeof__()

    with running(threads=4) as rt:
        empty = rt.__sizeof__()
        rounds = [round_of_timeouts(rt) for _ in range(2)]
    for pending, after in rounds:
        # Reported while the waits are pending, and given back once they have ended. Waits stay
        # pending for 0.5 s, so a tenth of them is pending at the last spawn while spawning takes
        # under 5 s: about 100 times what it takes on an idle machine.
        assert pending - empty >= 16 * n // 10
        assert after <= empty
    no_report(capfd)


# How the waits of each case end: "live" ones only by their timeout; "set before" ones find their
# event set, "set after" ones have it set while they wait, "aborted" ones are aborted through
# their task's checkpoint while they wait (all three with deadlines far off).
MIXES = {
    "live-among-set-before": ("set before",),
    "live-among-set-after": ("set after",),
    "live-among-aborted": ("aborted",),
    "live-among-all": ("set before", "set after", "aborted"),
}


@pytest.mark.parametrize("ended_kinds", MIXES.values(), ids=MIXES.keys())
def test_live_timed_waits_among_ended_ones_each_expire_once_never_early(installed_loop,
                                                                       ended_kinds, capfd):
    rt = installed_loop.rt
    rng = random.Random(20)
    live, per_live = 300, 20  # far more ended entries than live ones at every moment
    timeouts = [rng.randrange(1000, 150_000) for _ in range(live)]
    woken, ended = Tally(live), Tally(live * per_live)
    empty = rt.__sizeof__()

    async def timed(i):
        t0 = time.monotonic()
        value = await kv.Event().waiter(timeouts[i])
        woken.add(i, (value, time.monotonic() - t0))

    async def ends_early(key, kind, event, handle):
        try:
            await handle  # the checkpoint: this Waiter now governs the task's later waits
            value = ("value", await event.waiter(FAR))
        except kv.CancelledError:
            value = ("cancelled",)
        ended.add(key, (kind, value))

    to_end = []
    for i in range(live):
        rt._spawn_coro(timed(i))
        for j in range(per_live):
            kind = ended_kinds[j % len(ended_kinds)]
            event, handle = kv.Event(), kv.Waiter.checkpoint()
            if kind == "set before":
                event.set()
            else:
                to_end.append((kind, event, handle))
            rt._spawn_coro(ends_early((i, j), kind, event, handle))
    # Ended while they wait (or, for some, even before the wait is registered, which ends it
    # as it registers).
    for kind, event, handle in to_end:
        if kind == "set after":
            event.set()
        else:
            assert handle.abort() is None
    assert ended.wait()
    assert woken.wait()
    expected = {"set before": ("value", None), "set after": ("value", None),
                "aborted": ("cancelled",)}
    ends, wakes = ended.snapshot(), woken.snapshot()
    assert len(ends) == live * per_live
    assert all(len(v) == 1 and v[0][1] == expected[v[0][0]] for v in ends.values())
    assert sorted(wakes) == list(range(live))
    assert all(len(v) == 1 and v[0][0] is None for v in wakes.values())
    early = [(i, timeouts[i], v[0][1]) for i, v in wakes.items()
             if v[0][1] < timeouts[i] / 1e6 - SLACK]
    assert early == []
    # One more timed wait, once every other wait has ended: what the heap keeps then is its own.
    assert later_timer(rt, 1000).wait(WAIT)
    assert rt.__sizeof__() - empty <= PER_LIVE * (live + FEW)
    no_report(capfd)
