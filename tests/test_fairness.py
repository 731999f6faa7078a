"""Work is served while every worker is kept busy by a task that never
waits on an event: one that only awaits checkpoints (whose resumptions go to
the worker's own deque) or only yields None (whose steps go behind the global
queue). That holds for work arriving through the global queue, one job or a
steady stream of them, and for work the busy task queues on its own worker's
deque, below its own resumptions (tasks it wakes or spawns)."""

import threading
import time

import pytest

import korvane._korvane as kv

from conftest import TESTS, WAIT, run_isolated, running
from loopkit import checkpoints_while_clear, on_every_worker

# Runs in a fresh interpreter with a runtime of `threads` workers installed
# (ScheduledIO needs one). Prints one line per kind of arrival: its name and
# whether it was served while the loops still ran.
BODY = """
import socket, sys, threading, time
sys.path.insert(0, {tests!r})
import korvane._korvane as kv
from loopkit import WAIT, LoopThread, yield_none

THREADS = {threads}
rt = kv.Runtime(THREADS, 2, 1, False, b"")
kv.set_runtime(rt)
loop = LoopThread(rt).start(wait_running=True)

stop = [False]
where = [None] * THREADS
looping = threading.Event()

async def busy_loop(i):
    # Bounded, so that a runtime that never serves the global queue still
    # lets the test end (and fail) by itself.
    deadline = time.monotonic() + WAIT / 2
    while not stop[0]:
        where[i] = threading.get_ident()
        if None not in where and len(set(where)) == THREADS:
            looping.set()
        if time.monotonic() > deadline:
            stop[0] = True
        await {pause}

served = {{}}
events = {{name: threading.Event() for name in ("call_soon", "readiness", "timer")}}

def mark(name):
    served[name] = not stop[0]
    events[name].set()

a, b = socket.socketpair()
a.setblocking(False)
b.setblocking(False)
io = kv.ScheduledIO(a.fileno())
armed = threading.Event()

async def reader():
    w = io._arm_r()
    armed.set()
    assert isinstance(w, kv.Waiter)
    await w
    mark("readiness")

rt._spawn_coro(reader())
assert armed.wait(WAIT)

for i in range(THREADS):
    rt._spawn_coro(busy_loop(i))
assert looping.wait(WAIT), "the loops did not reach every worker"

rt._call_soon(lambda: mark("call_soon"))
b.send(b"x")

async def sleeper():
    ev = kv.Event()
    await ev.waiter(10_000)
    mark("timer")

rt._spawn_coro(sleeper())
for name, ev in events.items():
    assert ev.wait(WAIT), name
stop[0] = True
for name in events:
    print(name, served[name])
io.close()
a.close()
b.close()
assert loop.stop() is None
"""


@pytest.mark.parametrize("pause", ["kv.Waiter.checkpoint()", "yield_none()"],
                         ids=["checkpoint", "yield-none"])
@pytest.mark.parametrize("threads", [1, 4], ids=["1-worker", "4-workers"])
def test_global_queue_is_served_while_every_worker_loops(run_py, threads, pause):
    out = run_isolated(run_py, BODY.format(tests=TESTS, threads=threads, pause=pause))
    assert out == ["call_soon True", "readiness True", "timer True"]


# ---- work a busy worker queues for itself, and a stream through the global queue

# Own steps a loop makes before it gives up on what it waits for. Whatever
# waits on a busy worker's own deque needs a few hundred of them at most; a
# loop that gives up ends the test, which then fails.
LOOP_STEPS = 100_000


async def checkpoints_until(flag):
    """Awaits checkpoints until `flag` (a threading.Event) is set; the steps
    that took, or None when LOOP_STEPS were not enough."""
    checkpoint = kv.Waiter.checkpoint
    for steps in range(LOOP_STEPS):
        if flag.is_set():
            return steps
        await checkpoint()
    return None


def shape_on_busy_workers(rt, threads, run):
    """`run` as loop 0's body while the other workers loop until it ends."""
    over = threading.Event()

    async def main():
        try:
            return await run()
        finally:
            over.set()

    return on_every_worker(rt, threads, [main] + [lambda: checkpoints_while_clear(over)] *
                           (threads - 1))[0]


def armed_tasks(rt, coros):
    """Spawns the coroutines, each of which releases the semaphore it is
    given just before it first waits, and returns once all did."""
    armed = threading.Semaphore(0)
    for make in coros:
        rt._spawn_coro(make(armed))
    for _ in coros:
        assert armed.acquire(timeout=WAIT)


def woken_by_a_checkpoint_loop(rt):
    ev, ran = kv.Event(), threading.Event()

    async def woken(armed):
        armed.release()
        await ev.waiter(None)
        ran.set()

    armed_tasks(rt, [woken])

    async def run():
        ev.set()
        return await checkpoints_until(ran)

    return run


def woken_beside_a_pingpong_pair(rt):
    ev, ping, pong = kv.Event(), kv.Event(), kv.Event()
    ran = threading.Event()
    over = [False]

    async def woken(armed):
        armed.release()
        await ev.waiter(None)
        ran.set()

    async def ponger(armed):
        armed.release()
        while True:
            await ping.waiter(None)
            ping.clear()
            if over[0]:
                return
            pong.set()

    armed_tasks(rt, [woken, ponger])

    async def run():
        ev.set()  # the woken task is queued below the pair's hand-offs
        try:
            for rounds in range(LOOP_STEPS):
                if ran.is_set():
                    return rounds
                ping.set()
                await pong.waiter(None)
                pong.clear()
            return None
        finally:
            over[0] = True
            ping.set()

    return run


def consumers_woken_by_one_producer(rt):
    n = 300
    events = [kv.Event() for _ in range(n)]
    lock = threading.Lock()
    count = [0]
    all_ran = threading.Event()

    def consumer(i):
        async def body(armed):
            armed.release()
            await events[i].waiter(None)
            with lock:
                count[0] += 1
                if count[0] == n:
                    all_ran.set()

        return body

    armed_tasks(rt, [consumer(i) for i in range(n)])

    async def run():
        for e in events:
            e.set()
        return await checkpoints_until(all_ran)

    return run


def spawned_by_a_checkpoint_loop(rt):
    ran = threading.Event()

    async def spawned():
        ran.set()

    async def run():
        rt._spawn_coro(spawned())  # from the worker: onto its own deque
        return await checkpoints_until(ran)

    return run


@pytest.mark.parametrize(
    "shape",
    [woken_by_a_checkpoint_loop, woken_beside_a_pingpong_pair, consumers_woken_by_one_producer,
     spawned_by_a_checkpoint_loop],
    ids=["woken-by-checkpoint-loop", "woken-beside-pingpong", "many-woken-by-producer",
         "spawned-by-checkpoint-loop"],
)
@pytest.mark.parametrize("threads", [1, 4], ids=["1-worker", "4-workers"])
def test_work_a_busy_worker_queues_for_itself_runs_while_it_stays_busy(threads, shape):
    with running(threads) as rt:
        steps = shape_on_busy_workers(rt, threads, shape(rt))
    assert steps is not None, f"still queued after {LOOP_STEPS} steps of the loop"


STREAM_JOBS = 3_000


@pytest.mark.parametrize("threads", [1, 4], ids=["1-worker", "4-workers"])
def test_a_foreign_stream_faster_than_the_periodic_look_does_not_pile_up(threads):
    # Every worker loops on checkpoints and lets one more foreign job in
    # every second step: many more than one per look at the global queue.
    # Served as they come, the last job runs within a few steps of its
    # submission; piled up, it waits for the whole backlog.
    paced = threading.Semaphore(0)
    all_submitted = threading.Event()
    last_ran = threading.Event()
    gave_up = threading.Event()
    served_in_time = []

    async def paced_loop():
        checkpoint = kv.Waiter.checkpoint
        steps, end = 0, None
        deadline = time.monotonic() + WAIT * 2
        while not last_ran.is_set():
            steps += 1
            if steps % 2 == 0:
                paced.release()
            if end is None and all_submitted.is_set():
                end = steps + 2 * STREAM_JOBS
            if (end is not None and steps > end) or time.monotonic() > deadline:
                gave_up.set()
                break
            await checkpoint()

    def last():
        served_in_time.append(not gave_up.is_set())
        last_ran.set()

    def produce():
        try:
            for i in range(STREAM_JOBS):
                if not paced.acquire(timeout=WAIT):
                    return
                rt._call_soon(last if i == STREAM_JOBS - 1 else int)
        finally:
            all_submitted.set()

    with running(threads) as rt:
        producer = threading.Thread(target=produce)
        producer.start()
        try:
            on_every_worker(rt, threads, [paced_loop] * threads)
        finally:
            producer.join(WAIT)
        assert last_ran.wait(WAIT)
    assert served_in_time == [True], "the stream piled up behind the loops"
