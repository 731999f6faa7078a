"""Submissions under load: many foreign threads queue coroutines and
callbacks into one runtime at once, directly and through jobs that queue
more work from the workers, also while the loop starts and stops."""

import contextvars
import threading

import pytest

import korvane._korvane as kv
from conftest import WAIT, LoopThread, running, yield_none
from stresskit import Crew, Tally, no_report, scaled

submitter = contextvars.ContextVar("submitter", default=None)

KINDS = 5  # coroutine, _call_soon, _call_soon_deferred, and two nested kinds


def submit(rt, kind, key, tally, coro):
    if kind == 0:
        rt._spawn_coro(coro(key, True))
    elif kind == 1:
        rt._call_soon(lambda: tally.add(key))
    elif kind == 2:
        rt._call_soon_deferred(lambda: tally.add(key))
    elif kind == 3:
        # Queued from a worker: onto its own deque, where others steal it.
        rt._call_soon(lambda: rt._call_soon(lambda: tally.add(key)))
    else:
        rt._call_soon_deferred(lambda: rt._spawn_coro(coro(key, False)))


def make_coro(tally, wrong, context):
    async def coro(key, direct):
        await yield_none()  # behind everything its worker holds
        await kv.Waiter.checkpoint()  # straight back onto this worker's deque
        # With context, a task spawned by a foreign thread runs in a copy of
        # that thread's context; one spawned by a callback on a worker runs
        # in the worker's own, which no task's context may have leaked into.
        want = key[0] if context and direct else None
        if submitter.get() != want:
            wrong.append((key, direct, submitter.get()))
        tally.add(key)

    return coro


@pytest.mark.parametrize(
    "workers, context",
    [(1, False), (4, False), (8, False), (8, True)],
    ids=["1-worker", "4-workers", "8-workers", "8-workers-context"],
)
def test_submits_from_many_threads_run_each_exactly_once(workers, context, capfd):
    threads, per_thread = 8, scaled(2000)
    tally, wrong = Tally(threads * per_thread), []
    coro = make_coro(tally, wrong, context)
    with running(threads=workers, context=context) as rt:
        start = threading.Barrier(threads)

        def submitter_thread(t):
            submitter.set(t)
            start.wait(WAIT)
            for j in range(per_thread):
                submit(rt, (t + j) % KINDS, (t, j), tally, coro)

        crew = Crew()
        for t in range(threads):
            crew.spawn(submitter_thread, t)
        crew.start().join()
        assert tally.wait(), f"{tally.expected - tally.count} submissions never ran"
    # Stopping ran every job still queued: a second run would show here.
    assert tally.snapshot() == {(t, j): [None] for t in range(threads) for j in range(per_thread)}
    assert wrong == []
    no_report(capfd)


@pytest.mark.parametrize("workers", [1, 4], ids=["1-worker", "4-workers"])
def test_submits_racing_the_loop_start_and_stop_run_once_over_the_runs(workers, capfd):
    # Jobs queued while no worker runs wait on the global queue for the next
    # run; the workers of a stopping run finish what they can still find.
    # Each cycle's submissions start as its loop starts, and the loop is
    # stopped when half of them are in.
    threads, per_cycle, cycles = 6, scaled(300), 5
    per_thread = per_cycle * cycles
    tally, wrong = Tally(threads * per_thread), []
    submitted = Tally(threads * per_thread)
    coro = make_coro(tally, wrong, False)
    rt = kv.Runtime(workers, 1, 1, False, b"")
    gates = [threading.Event() for _ in range(cycles)]

    def submitter_thread(t):
        for c in range(cycles):
            assert gates[c].wait(WAIT)
            for j in range(c * per_cycle, (c + 1) * per_cycle):
                submit(rt, (t + j) % KINDS, (t, j), tally, coro)
                submitted.add((t, j))

    crew = Crew()
    for t in range(threads):
        crew.spawn(submitter_thread, t)
    crew.start()
    try:
        for c in range(cycles):
            rt._stopping = False
            gates[c].set()
            loop = LoopThread(rt).start()
            assert submitted.wait_count(threads * (c * per_cycle + per_cycle // 2))
            assert loop.stop() is None
    finally:
        for g in gates:
            g.set()  # lets the submitters end whatever happened
    crew.join()
    rt._stopping = False
    loop = LoopThread(rt).start()
    try:
        assert tally.wait(), f"{tally.expected - tally.count} submissions never ran"
    finally:
        assert loop.stop() is None
    assert tally.snapshot() == {(t, j): [None] for t in range(threads) for j in range(per_thread)}
    assert wrong == []
    no_report(capfd)


@pytest.mark.parametrize("workers", [2, 8], ids=["2-workers", "8-workers"])
def test_tasks_that_yield_none_are_stolen_whole_and_step_in_order(workers, capfd):
    # Tasks of very different lengths, all spawned from one worker: workers
    # that run out of tasks steal from the deques and yield queues of the
    # workers still busy, one whole task at a time.
    n = scaled(400)
    tally = Tally(n)

    async def task(i, length):
        steps = []
        for step in range(length):
            steps.append(step)
            await yield_none()
        tally.add(i, steps == list(range(length)))

    def spawn_all():
        for i in range(n):
            rt._spawn_coro(task(i, 1 + (i * 7919) % 500))

    with running(threads=workers) as rt:
        rt._call_soon(spawn_all)
        assert tally.wait(), f"{tally.expected - tally.count} tasks never ended"
    assert tally.snapshot() == {i: [True] for i in range(n)}
    no_report(capfd)
