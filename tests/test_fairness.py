"""Work arriving through the global queue is served while every worker is
kept busy by a task that never waits on an event: one that only awaits
checkpoints (whose resumptions go to the worker's own deque) or only yields
None (whose steps go behind the global queue)."""

import pytest

from conftest import TESTS, run_isolated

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
