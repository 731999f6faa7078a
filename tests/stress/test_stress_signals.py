"""Signal plumbing under load: the object fields swapped and the signal map
changed from many threads while the running loop reads and dispatches
signal bytes."""

import gc
import random
import select
import threading
import time
import weakref

import pytest

import korvane._korvane as kv
from conftest import WAIT, LoopThread
from stresskit import Crew, Tally, no_report, scaled


class Token:
    pass


def send_burst(loop, data):
    """Writes one burst of signal bytes and waits until the loop has read
    them. The loop reads at most one buffer (4096 bytes) per edge of the
    socket, so a writer that runs ahead would leave bytes unread until its
    next write, and could fill the socket and stall."""
    assert len(data) <= 4096
    sent = loop.wsock.send(data)
    assert sent == len(data)
    deadline = time.monotonic() + WAIT
    while select.select([loop.rsock], [], [], 0)[0]:
        assert time.monotonic() < deadline, "the loop did not read the signal socket"
        time.sleep(0.0002)


def watch(rt, event):
    """A task that waits for `event`; returns a threading.Event set once it
    resumed (signal Events are set on a worker)."""
    resumed = threading.Event()

    async def task():
        await event.waiter(None)
        resumed.set()

    rt._spawn_coro(task())
    return resumed


@pytest.mark.parametrize("workers", [1, 4], ids=["1-worker", "4-workers"])
def test_object_fields_swapped_while_the_loop_dispatches_signal_bytes(workers, capfd):
    swaps, rounds, chunk = scaled(3000), scaled(150), 64
    swappers, readers = 4, 4
    numbers = (2, 10, 15)
    rt = kv.Runtime(workers, 1, 1, False, b"")
    loop = LoopThread(rt).start(wait_running=True)
    refs, refs_lock = [], threading.Lock()
    bad = []
    try:
        events = {n: rt._sig_add(n) for n in numbers}
        rt._sig_listening = True
        pumped = Tally(len(numbers))

        async def pump(n):
            # Each round waits for a byte n to set the Event, then clears it
            # for the next one.
            for _ in range(rounds):
                await events[n].waiter(None)
                events[n].clear()
            pumped.add(n)

        for n in numbers:
            rt._spawn_coro(pump(n))

        stop = threading.Event()
        start = threading.Barrier(swappers + readers + 3)

        def writer():
            # Bytes for every number, for unknown numbers (skipped), until
            # the pumps are through; bounded by the time it may take.
            data = bytes(numbers + (200, 7)) * chunk
            deadline = time.monotonic() + WAIT
            start.wait(WAIT)
            while not pumped.done.is_set():
                assert time.monotonic() < deadline, "the pumps did not get their signals"
                send_burst(loop, data)

        def swapper(k):
            start.wait(WAIT)
            for i in range(swaps):
                t = Token()
                with refs_lock:
                    refs.append(weakref.ref(t))
                rt._sig_wfd = t
                if i % 4 == k % 4:
                    # Read by _run only when it starts: swapping it now
                    # changes nothing for this run.
                    rt._ssock_w = t if i % 8 < 4 else loop.wsock

        def reader():
            start.wait(WAIT)
            while not stop.is_set():
                v = rt._sig_wfd
                if v is not None and type(v) is not Token:
                    bad.append(("_sig_wfd", v))
                w = rt._ssock_w
                if w is not loop.wsock and type(w) is not Token:
                    bad.append(("_ssock_w", w))
                if rt._ssock_r is not loop.rsock:
                    bad.append(("_ssock_r", rt._ssock_r))

        def flagger():
            # Turns listening off and on (bytes read meanwhile are dropped)
            # and wakes the loop through _stopping = False.
            start.wait(WAIT)
            for i in range(swaps):
                rt._sig_listening = i % 3 != 0
                if i % 16 == 0:
                    rt._stopping = False
            rt._sig_listening = True

        crew = Crew()
        crew.spawn(writer)
        crew.spawn(flagger)
        for k in range(swappers):
            crew.spawn(swapper, k)
        readers_crew = Crew()
        for _ in range(readers):
            readers_crew.spawn(reader)
        readers_crew.start()
        crew.start()
        start.wait(WAIT)
        try:
            crew.join()
        finally:
            stop.set()
            readers_crew.join()
        assert pumped.wait()
        assert bad == []
        rt._ssock_w = loop.wsock
    finally:
        assert loop.stop() is None
    last = rt._sig_wfd
    assert type(last) is Token
    gc.collect()
    assert [r() for r in refs if r() is not None] == [last]
    rt._sig_wfd = None
    del last
    gc.collect()
    assert all(r() is None for r in refs)
    no_report(capfd)


@pytest.mark.parametrize("workers", [1, 4], ids=["1-worker", "4-workers"])
def test_signal_map_changed_while_bytes_arrive(workers, capfd):
    churn, churners, chunk = scaled(8000), 4, 64
    numbers = (3, 4, 5, 6, 7, 8)
    rt = kv.Runtime(workers, 1, 1, False, b"")
    rt._sig_listening = True
    old, old_lock = [], threading.Lock()
    loop = LoopThread(rt).start(wait_running=True)
    try:
        stop = threading.Event()
        start = threading.Barrier(churners + 2)

        def writer():
            data = bytes(numbers + (250,)) * chunk
            start.wait(WAIT)
            for _ in range(churn):
                if stop.is_set():
                    break
                send_burst(loop, data)

        def churner(seed):
            crng = random.Random(seed)
            start.wait(WAIT)
            for i in range(churn):
                n = crng.choice(numbers)
                if crng.random() < 0.6:
                    ev = rt._sig_add(n)
                    with old_lock:
                        old.append(ev)
                    if i % 8 == 0:
                        # A short wait on the tie, racing its sets by bytes.
                        async def brief(ev=ev):
                            await ev.waiter(500)

                        rt._spawn_coro(brief())
                else:
                    assert rt._sig_rem(n) in (True, False)

        crew = Crew()
        writer_crew = Crew()
        writer_crew.spawn(writer)
        for k in range(churners):
            crew.spawn(churner, k)
        writer_crew.start()
        crew.start()
        start.wait(WAIT)
        try:
            crew.join()
        finally:
            stop.set()
            writer_crew.join()
    finally:
        # Stopping runs every queued job, so every byte read so far has set
        # whatever Event it found.
        assert loop.stop() is None

    # Half the numbers get a last tie, the others none.
    kept, dropped = numbers[::2], numbers[1::2]
    fresh = {n: rt._sig_add(n) for n in kept}
    for n in dropped:
        rt._sig_rem(n)
        assert rt._sig_rem(n) is False
    for ev in old:
        ev.clear()
    rt._stopping = False
    loop = LoopThread(rt).start(wait_running=True)
    try:
        watchers = {n: watch(rt, fresh[n]) for n in kept}
        # The bytes of the dropped numbers go first: once the kept ones have
        # set their Events, the loop has looked every byte up.
        send_burst(loop, bytes(dropped) * 8 + bytes(kept))
        for n in kept:
            assert watchers[n].wait(WAIT), f"signal {n} never set its Event"
    finally:
        assert loop.stop() is None
    # A replaced or removed tie is never set again.
    assert [i for i, ev in enumerate(old) if ev.is_set()] == []
    assert all(fresh[n].is_set() for n in kept)
    no_report(capfd)
