"""Abort handles: a task's zero-event Waiter governs the cancellation of its
later waits. Waiter.abort reaches the installed runtime, which is set once
per process, so most cases run in a fresh interpreter of their own."""

import gc
import textwrap
import threading
import types
import weakref

import pytest

import korvane._korvane as kv
from conftest import TESTS, WAIT, LoopThread, drain, running


PRELUDE = """
import faulthandler, gc, socket, sys, threading, time, types, weakref
import korvane._korvane as kv
sys.path.insert(0, {tests!r})

WAIT = 30

from loopkit import LoopThread

@types.coroutine
def yield_none():
    yield None

faulthandler.dump_traceback_later(WAIT * 2, exit=True)
rt = kv.Runtime({threads}, 1, 1, {context}, b"")
if {install}:
    kv.set_runtime(rt)
loop = LoopThread(rt).start()

def drain():
    # On one worker: every job queued on the global queue before has run.
    done = threading.Event()
    rt._call_soon_deferred(done.set)
    assert done.wait(WAIT)

class Log:
    def __init__(self):
        self.lock = threading.Lock()
        self.items = []
        self.changed = threading.Condition(self.lock)
    def add(self, *item):
        with self.lock:
            self.items.append(item)
            self.changed.notify_all()
    def wait_for(self, count):
        with self.lock:
            assert self.changed.wait_for(lambda: len(self.items) >= count, WAIT), self.items
            return list(self.items)

log = Log()
CANCELLED = ("cancelled", kv.CancelledError, ("Execution aborted",))

async def guarded(waiter):
    # The outcome of one wait: its value, or the CancelledError it raised.
    try:
        return ("value", await waiter)
    except kv.CancelledError as ex:
        return ("cancelled", type(ex), ex.args)
"""

EPILOGUE = """
if loop.thread.is_alive():
    assert loop.stop() is None
print("OK")
"""


def run_case(run_py, body, threads=1, install=True, context=False):
    code = PRELUDE.format(threads=threads, install=install, context=context, tests=TESTS)
    code += textwrap.dedent(body) + EPILOGUE
    p = run_py(code, timeout=WAIT * 3)
    assert p.returncode == 0, p.stdout + p.stderr
    lines = p.stdout.splitlines()
    assert lines[-1:] == ["OK"], p.stdout + p.stderr
    assert not any("UNHANDLED COROUTINE" in line for line in lines), p.stdout + p.stderr
    return lines[:-1]


# ---- aborting the current wait


WAIT_KINDS = {
    "single": ("[kv.Event()]", "evs[0].waiter(None)"),
    "single-timed": ("[kv.Event()]", "evs[0].waiter(2_000_000)"),
    "all-of": ("[kv.Event(), kv.Event()]", "kv.Waiter(*evs)"),
    "all-of-two-of-three-fired": ("[kv.Event(), kv.Event(), kv.Event()]", "kv.Waiter(*evs)"),
}


@pytest.mark.parametrize("kind", list(WAIT_KINDS))
def test_abort_while_waiting_throws_at_the_await_and_later_fires_do_nothing(run_py, kind):
    events, make = WAIT_KINDS[kind]
    run_case(
        run_py,
        f"""
        evs = {events}
        h = kv.Waiter.checkpoint()
        async def task():
            await h
            log.add("waiting")
            log.add(*await guarded({make}))
            # The handle stays aborted: the next wait with events fails at once.
            ready = kv.Event()
            ready.set()
            log.add(*await guarded(ready.waiter(None)))
            await kv.Waiter.checkpoint()  # a new handle, not aborted
            log.add(*await guarded(ready.waiter(None)))
        rt._spawn_coro(task())
        log.wait_for(1)
        drain()  # the wait is registered
        if {kind!r} == "all-of-two-of-three-fired":
            evs[0].set()
            evs[2].set()
            drain()
            assert log.items == [("waiting",)]
        assert h.abort() is None
        items = log.wait_for(4)
        assert items == [("waiting",), CANCELLED, CANCELLED, ("value", None)], items
        for e in evs:
            e.set()  # the aborted wait is resolved: these do nothing
        drain()
        assert log.items == items
        """,
    )


def test_abort_while_running_aborts_the_next_wait_and_every_later_one_until_a_new_checkpoint(run_py):
    run_case(
        run_py,
        """
        h = kv.Waiter.checkpoint()
        running = threading.Event()
        go = threading.Event()
        never = kv.Event()
        async def task():
            await h
            running.set()
            assert go.wait(WAIT)  # aborted while this step runs
            log.add(*await guarded(never.waiter(None)))
            log.add(*await guarded(kv.Waiter(never, kv.Event())))
            log.add(*await guarded(never.waiter(60_000_000)))
            await yield_none()  # not a wait with events: nothing to abort
            log.add("after-none")
            await kv.Waiter.checkpoint()
            ready = kv.Event()
            ready.set()
            log.add(*await guarded(ready.waiter(None)))
        rt._spawn_coro(task())
        assert running.wait(WAIT)
        assert h.abort() is None
        go.set()
        items = log.wait_for(5)
        assert items == [CANCELLED, CANCELLED, CANCELLED, ("after-none",), ("value", None)], items
        """,
    )


def test_handle_is_carried_through_none_yields_and_thrown_back_errors(run_py):
    run_case(
        run_py,
        """
        h = kv.Waiter.checkpoint()
        never = kv.Event()
        @types.coroutine
        def raw():
            try:
                yield 42
            except TypeError:
                log.add("type-error")
        async def task():
            await h
            await yield_none()
            await raw()
            log.add("waiting")
            log.add(*await guarded(never.waiter(None)))
        rt._spawn_coro(task())
        log.wait_for(2)
        drain()
        assert h.abort() is None
        items = log.wait_for(3)
        assert items == [("type-error",), ("waiting",), CANCELLED], items
        """,
    )


def test_abort_before_the_checkpoint_is_awaited_raises_at_that_await(run_py):
    run_case(
        run_py,
        """
        h = kv.Waiter.checkpoint()
        assert h.abort() is None  # no registration yet: only the flag
        ready = kv.Event()
        ready.set()
        async def task():
            log.add(*await guarded(h))
            log.add(*await guarded(ready.waiter(None)))  # h is the handle now
        rt._spawn_coro(task())
        items = log.wait_for(2)
        assert items == [CANCELLED, CANCELLED], items
        """,
    )


def test_abort_of_a_replaced_handle_throws_nothing(run_py):
    run_case(
        run_py,
        """
        h1, h2 = kv.Waiter.checkpoint(), kv.Waiter.checkpoint()
        e, never = kv.Event(), kv.Event()
        async def task():
            await h1
            await h2
            log.add("waiting")
            log.add(*await guarded(e.waiter(None)))
            log.add(*await guarded(e.waiter(None)))
            log.add(*await guarded(never.waiter(None)))
        rt._spawn_coro(task())
        log.wait_for(1)
        drain()
        assert h1.abort() is None
        drain()
        assert log.items == [("waiting",)]
        e.set()
        log.wait_for(3)
        drain()
        assert h2.abort() is None  # the new handle governs the third wait
        items = log.wait_for(4)
        assert items == [("waiting",), ("value", None), ("value", None), CANCELLED], items
        """,
    )


@pytest.mark.parametrize(
    "make, value",
    [
        ("e.waiter(None)", None),
        ("kv.Waiter(e)", None),
        ("kv.Waiter(e, f)", [None, None]),
        ("e.waiter(60_000_000)", None),
    ],
    ids=["event-waiter", "waiter-one", "waiter-two", "timed"],
)
def test_task_without_a_checkpoint_cannot_be_aborted(run_py, make, value):
    run_case(
        run_py,
        f"""
        e, f = kv.Event(), kv.Event()
        f.set()
        w = {make}
        async def task():
            log.add("waiting")
            log.add(*await guarded(w))
        rt._spawn_coro(task())
        log.wait_for(1)
        drain()
        assert w.abort() is None  # sets w's own flag, which nothing consults
        drain()
        assert log.items == [("waiting",)]
        e.set()
        items = log.wait_for(2)
        assert items == [("waiting",), ("value", {value!r})], items
        """,
    )


def test_second_abort_returns_none_and_does_nothing(run_py):
    run_case(
        run_py,
        """
        h = kv.Waiter.checkpoint()
        e = kv.Event()
        async def task():
            await h
            log.add("waiting")
            log.add(*await guarded(e.waiter(None)))
            await kv.Waiter.checkpoint()
            log.add("waiting-again")
            log.add(*await guarded(e.waiter(None)))
        rt._spawn_coro(task())
        log.wait_for(1)
        drain()
        assert h.abort() is None
        log.wait_for(3)
        drain()
        assert h.abort() is None
        drain()
        assert log.items == [("waiting",), CANCELLED, ("waiting-again",)]
        e.set()
        items = log.wait_for(4)
        assert items[3] == ("value", None), items
        """,
    )


def test_many_threads_aborting_one_handle_at_once_throw_once(run_py):
    run_case(
        run_py,
        """
        rounds, threads = 30, 8
        for r in range(rounds):
            h = kv.Waiter.checkpoint()
            e, then = kv.Event(), kv.Event()
            async def task(r=r):
                await h
                log.add(r, "waiting")
                log.add(r, *await guarded(e.waiter(None)))
                await kv.Waiter.checkpoint()
                await then.waiter(None)  # a second throw would end this unset
                log.add(r, "then", then.is_set())
            base = len(log.items)
            rt._spawn_coro(task())
            log.wait_for(base + 1)
            drain()
            start = threading.Barrier(threads)
            returned = []
            def abort():
                start.wait(WAIT)
                returned.append(h.abort())
            ts = [threading.Thread(target=abort) for _ in range(threads)]
            for t in ts:
                t.start()
            for t in ts:
                t.join(WAIT)
            assert returned == [None] * threads
            log.wait_for(base + 2)
            drain()
            then.set()
            items = log.wait_for(base + 3)[base:]
            assert items == [(r, "waiting"), (r,) + CANCELLED, (r, "then", True)], items
        """,
    )


def test_abort_from_inside_another_coroutine(run_py):
    run_case(
        run_py,
        """
        h = kv.Waiter.checkpoint()
        e = kv.Event()
        async def victim():
            await h
            log.add("waiting")
            log.add(*await guarded(e.waiter(None)))
        async def aborter():
            assert h.abort() is None
            log.add("aborted")
        rt._spawn_coro(victim())
        log.wait_for(1)
        drain()
        rt._spawn_coro(aborter())
        items = log.wait_for(3)
        assert items == [("waiting",), ("aborted",), CANCELLED], items
        """,
    )


def test_aborted_timed_wait_ignores_its_later_expiry(run_py):
    run_case(
        run_py,
        """
        h = kv.Waiter.checkpoint()
        e, then = kv.Event(), kv.Event()
        async def task():
            await h
            log.add("waiting")
            # Runs on this worker once the wait below is registered, ahead of
            # its timer's job however late either comes.
            rt._call_soon(h.abort)
            log.add(*await guarded(e.waiter(30_000)))
            await kv.Waiter.checkpoint()
            await then.waiter(None)  # a second resumption would end this unset
            log.add("then", then.is_set())
        rt._spawn_coro(task())
        log.wait_for(2)
        probe = threading.Event()
        async def later():
            await kv.Event().waiter(80_000)
            probe.set()
        rt._spawn_coro(later())
        assert probe.wait(WAIT)
        drain()
        assert log.items == [("waiting",), CANCELLED]
        then.set()
        items = log.wait_for(3)
        assert items[2] == ("then", True), items
        """,
    )


def test_abort_in_a_task_with_its_own_context(run_py):
    # The thrown CancelledError runs in a copy of the task's Context: what the
    # handler sets is gone after the next wait; what was set before stays.
    run_case(
        run_py,
        """
        import contextvars
        var = contextvars.ContextVar("var", default="unset")
        h = kv.Waiter.checkpoint()
        e, ready = kv.Event(), kv.Event()
        ready.set()
        async def task():
            var.set("before")
            await h
            log.add("waiting")
            try:
                await e.waiter(None)
            except kv.CancelledError:
                log.add("handler-sees", var.get())
                var.set("in-handler")
            await kv.Waiter.checkpoint()
            await ready.waiter(None)
            log.add("after", var.get())
        rt._spawn_coro(task())
        log.wait_for(1)
        drain()
        h.abort()
        items = log.wait_for(3)
        assert items == [("waiting",), ("handler-sees", "before"), ("after", "before")], items
        """,
        context=True,
    )


# ---- no runtime installed


def test_abort_without_an_installed_runtime(run_py):
    run_case(
        run_py,
        """
        assert kv.Waiter().abort() is None  # empty slot: nothing to reach
        h = kv.Waiter.checkpoint()
        e = kv.Event()
        async def task():
            await h
            log.add("waiting")
            log.add(*await guarded(e.waiter(None)))
        rt._spawn_coro(task())
        log.wait_for(1)
        drain()
        try:
            h.abort()
        except kv.RuntimeNotInitializedError as ex:
            log.add("error", type(ex))
        else:
            raise AssertionError("abort() did not fail")
        assert h.abort() is None  # the flag is set: only the first acts
        e.set()  # the wait is governed by an aborted flag: nothing resumes it
        drain()
        assert log.items == [("waiting",), ("error", kv.RuntimeNotInitializedError)], log.items
        """,
        install=False,
    )


# ---- races


RACE_KINDS = {
    # id: (waiter expression over evs, indices of evs set beforehand); the
    # last fire is always evs[0].set()
    "single": ("evs[0].waiter(None)", []),
    "single-timed": ("evs[0].waiter(timeouts[i])", []),
    "all-of": ("kv.Waiter(evs[0], evs[1])", [1]),
    "all-of-three": ("kv.Waiter(evs[1], evs[0], evs[2])", [1, 2]),
}
RACE_TASKS, RACE_ROUNDS = 200, 5


@pytest.mark.parametrize("kind", list(RACE_KINDS))
def test_abort_racing_the_last_fire_resumes_exactly_once(run_py, kind):
    make, preset = RACE_KINDS[kind]
    events = 1 if kind.startswith("single") else len(preset) + 1
    expected_value = ("value", None) if events == 1 else ("value", [None] * events)
    lines = run_case(
        run_py,
        f"""
        import random
        rng = random.Random(5)
        n, setters, aborters = {RACE_TASKS}, 3, 3
        rounds = []
        for r in range({RACE_ROUNDS}):
            outcomes, finished = {{}}, {{}}
            rounds.append((outcomes, finished))
            lock = threading.Lock()
            waiting = [0]
            all_waiting, all_out, all_done = threading.Event(), threading.Event(), threading.Event()
            park = kv.Event()
            handles = [kv.Waiter.checkpoint() for _ in range(n)]
            timeouts = [rng.randrange(0, 4000) for _ in range(n)]
            evsets = [[kv.Event() for _ in range(3)] for _ in range(n)]
            for evs in evsets:
                for k in {preset!r}:
                    evs[k].set()
            async def task(i):
                evs = evsets[i]
                await handles[i]
                with lock:
                    waiting[0] += 1
                    if waiting[0] == n:
                        all_waiting.set()
                out = await guarded({make})
                with lock:
                    outcomes.setdefault(i, []).append(out)
                    if len(outcomes) == n:
                        all_out.set()
                await kv.Waiter.checkpoint()  # a fresh handle for the rest
                await park.waiter(None)
                with lock:
                    finished.setdefault(i, []).append(park.is_set())
                    if len(finished) == n:
                        all_done.set()
            for i in range(n):
                rt._spawn_coro(task(i))
            assert all_waiting.wait(WAIT)
            start = threading.Barrier(setters + aborters)
            def setter(k):
                start.wait(WAIT)
                for i in range(k, n, setters):
                    evsets[i][0].set()
            def aborter(k):
                start.wait(WAIT)
                for i in range(k, n, aborters):
                    handles[i].abort()
            ts = [threading.Thread(target=setter, args=(k,)) for k in range(setters)]
            ts += [threading.Thread(target=aborter, args=(k,)) for k in range(aborters)]
            for t in ts:
                t.start()
            for t in ts:
                t.join(WAIT)
            assert all_out.wait(WAIT), len(outcomes)
            park.set()
            assert all_done.wait(WAIT), len(finished)
        # Stopping runs every job still queued: a second resumption of any
        # task shows in its lists (or as a report) by then.
        assert loop.stop() is None
        totals = {{"value": 0, "cancelled": 0}}
        for outcomes, finished in rounds:
            for i in range(n):
                got = outcomes.get(i)
                assert got in ([{expected_value!r}], [CANCELLED]), (i, got)
                assert finished.get(i) == [True], (i, finished.get(i))
                totals[got[0][0]] += 1
        print("TOTALS", totals["value"], totals["cancelled"])
        """,
        threads=4,
    )
    [totals] = [line for line in lines if line.startswith("TOTALS")]
    value, cancelled = map(int, totals.split()[1:])
    assert value + cancelled == RACE_TASKS * RACE_ROUNDS


# ---- the handle and its registration do not outlive the task


@types.coroutine
def raw_type_error():
    try:
        yield 42
    except TypeError:
        pass


async def checkpoint_only(ready):
    await kv.Waiter.checkpoint()


async def checkpoint_then_wait(ready):
    await kv.Waiter.checkpoint()
    await ready.waiter(None)


async def checkpoint_then_wait_for_all(ready):
    await kv.Waiter.checkpoint()
    await kv.Waiter(ready, ready)


async def two_checkpoints(ready):
    await kv.Waiter.checkpoint()
    await ready.waiter(None)
    await kv.Waiter.checkpoint()  # the first handle is let go of here
    await kv.Waiter(ready, ready)


async def ends_in_a_throw_step(ready):
    await kv.Waiter.checkpoint()
    await ready.waiter(None)
    await raw_type_error()


async def ends_by_raising(ready):
    await kv.Waiter.checkpoint()
    await ready.waiter(None)
    raise KeyError("expected")


LEAK_CASES = [
    checkpoint_only,
    checkpoint_then_wait,
    checkpoint_then_wait_for_all,
    two_checkpoints,
    ends_in_a_throw_step,
    ends_by_raising,
]


@pytest.mark.parametrize("case", LEAK_CASES, ids=lambda f: f.__name__.replace("_", "-"))
def test_ended_task_with_a_handle_is_released(case, capfd):
    ready = kv.Event()
    ready.set()
    with running(threads=1) as rt:
        coro = case(ready)
        ref = weakref.ref(coro)
        rt._spawn_coro(coro)
        del coro
        # On one worker the task's later steps come from the worker's own
        # queue, ahead of this callback: the task has ended when it runs.
        fin = threading.Event()
        rt._call_soon_deferred(fin.set)
        assert fin.wait(WAIT)
        gc.collect()
        assert ref() is None
    reports = capfd.readouterr().out.count("UNHANDLED COROUTINE ERROR")
    assert reports == (1 if case is ends_by_raising else 0)


def test_ended_task_with_a_timed_wait_is_released_before_its_timer():
    ready = kv.Event()
    ready.set()
    ended = threading.Event()

    async def task():
        await kv.Waiter.checkpoint()
        await ready.waiter(60_000_000)  # its timer entry outlives the task
        ended.set()

    with running(threads=1) as rt:
        coro = task()
        ref = weakref.ref(coro)
        rt._spawn_coro(coro)
        del coro
        assert ended.wait(WAIT)
        drain(rt)  # the task's last step has let go of it
        gc.collect()
        # The pending timer still names the registration, which no longer
        # holds the coroutine.
        assert ref() is None


def test_aborted_task_is_released(run_py):
    run_case(
        run_py,
        """
        h = kv.Waiter.checkpoint()
        e = kv.Event()
        async def task():
            await h
            log.add("waiting")
            log.add(*await guarded(e.waiter(None)))
        coro = task()
        ref = weakref.ref(coro)
        rt._spawn_coro(coro)
        del coro
        log.wait_for(1)
        drain()
        h.abort()
        log.wait_for(2)
        drain()
        drain()
        # The Event's queue still holds the aborted registration; the set
        # drops it.
        e.set()
        gc.collect()
        assert ref() is None
        """,
    )
