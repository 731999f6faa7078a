"""A tour of korvane's native core on the free-threaded interpreter.

Starts a Runtime on a loop thread of its own (with the signal socket pair a
Python event loop layer would give it), runs a few thousand coroutines across
the worker pool, and stops it cleanly, printing what ran where.
"""

import socket
import sys
import threading
import time
import types
from collections import Counter

import korvane._korvane as kv

WORKERS = 8
TASKS = 4000
STEPS = 20


@types.coroutine
def next_step():
    # Yielding None asks the runtime to step the coroutine again later.
    yield None


def events_demo(rt):
    """Coroutines suspend on Events, time out, wait for all of several
    Events, are cancelled through a checkpoint, and await a blocking call."""
    lines = []
    lock = threading.Lock()
    finished = threading.Event()
    expected = 5

    def report(text):
        with lock:
            lines.append(f"  {text}")
            if len(lines) == expected:
                finished.set()

    go, one, two = kv.Event(), kv.Event(), kv.Event()

    async def waiter():
        await go.waiter(None)
        report("woken by an Event set from another coroutine")

    async def setter():
        await kv.Waiter.checkpoint()
        go.set()

    async def timeout():
        start = time.perf_counter()
        await kv.Event().waiter(20_000)  # 20 ms, on an Event nobody sets
        report(f"timed out after {1000 * (time.perf_counter() - start):.1f} ms (asked: 20 ms)")

    async def all_of():
        results = await kv.Waiter(one, two)
        report(f"resumed once both Events were set: {results}")

    armed = threading.Event()

    async def cancellable(handle_box):
        handle = kv.Waiter.checkpoint()
        await handle  # this task's abort handle from now on
        handle_box.append(handle)
        armed.set()
        try:
            await kv.Event().waiter(None)  # never set
        except kv.CancelledError as e:
            report(f"cancelled: {e!r}")

    async def blocking():
        ctl, event, result = rt._spawn_blocking(sum, range(1_000_000))
        await event.waiter(None)
        raised, value = result.fetch()
        report(f"blocking call returned {value} (raised: {raised})")

    handle_box = []
    for coro in (waiter(), setter(), timeout(), all_of(), cancellable(handle_box), blocking()):
        rt._spawn_coro(coro)
    one.set()
    two.set()
    if not armed.wait(30):
        raise SystemExit("the cancellable task did not start")
    handle_box[0].abort()  # now, or at its next wait: either way it is cancelled
    if not finished.wait(30):
        raise SystemExit("the event demo did not finish")
    print("events, timeouts, cancellation and a blocking call, in the order they finished:")
    print("\n".join(lines))


def main():
    print(f"korvane {kv.__version__} ({kv.__build_profile__} build)")
    print(f"python {sys.version.split()[0]}, GIL enabled: {sys._is_gil_enabled()}")
    print("exports:", ", ".join(kv.__all__))

    rt = kv.Runtime(WORKERS, 2, 10, True, b"")
    kv.set_runtime(rt)
    rsock, wsock = socket.socketpair()
    rsock.setblocking(False)
    wsock.setblocking(False)
    rt._ssock_r, rt._ssock_w = rsock, wsock

    loop = threading.Thread(target=rt._run, name="korvane-loop")
    loop.start()

    steps_by_thread = Counter()
    lock = threading.Lock()
    done = threading.Event()
    left = [TASKS]

    async def task(n):
        # Pure-Python work in each step, so the steps really run in parallel.
        total = 0
        for step in range(STEPS):
            for i in range(200):
                total += (n * i) % 7
            with lock:
                steps_by_thread[threading.get_ident()] += 1
            await next_step()
        with lock:
            left[0] -= 1
            if left[0] == 0:
                done.set()

    start = time.perf_counter()
    for n in range(TASKS):
        rt._spawn_coro(task(n))
    if not done.wait(120):
        raise SystemExit("the coroutines did not finish")
    elapsed = time.perf_counter() - start

    events_demo(rt)

    rt._stopping = True
    loop.join(60)
    rsock.close()
    wsock.close()
    if loop.is_alive():
        raise SystemExit("the runtime did not stop")

    total = sum(steps_by_thread.values())
    print(f"ran {TASKS} coroutines x {STEPS} steps = {total} steps in {elapsed:.2f} s "
          f"on {len(steps_by_thread)} worker threads:")
    for i, (ident, count) in enumerate(sorted(steps_by_thread.items(), key=lambda kv_: -kv_[1])):
        print(f"  worker thread {i}: {count:6d} steps ({100 * count / total:4.1f} %)")
    print("runtime stopped cleanly")


if __name__ == "__main__":
    main()
