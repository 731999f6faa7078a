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
