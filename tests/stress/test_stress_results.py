"""Result slots under load: stores and fetches from foreign threads and from
tasks on the workers at once."""

import gc
import threading
import weakref

import korvane._korvane as kv
from conftest import WAIT, yield_none
from stresskit import Crew, Tally, no_report, scaled


class Box:
    __slots__ = ("k", "i", "__weakref__")

    def __init__(self, k, i):
        self.k, self.i = k, i


def test_slots_stored_and_fetched_from_threads_and_tasks_stay_whole_and_ordered(runtime, capfd):
    # Writer k owns slot k of `multi` and stores increasing Boxes there and
    # into the single slot of `single`, which every writer shares. Readers
    # check that every value they see is a whole Box of the right writer and
    # that no writer's values go back in time.
    rt = runtime
    thread_writers, task_writers, thread_readers, task_readers = 3, 3, 3, 2
    writers = thread_writers + task_writers
    stores = scaled(4000)
    multi, single = kv.Result(writers), kv.Result()
    refs, refs_lock = [], threading.Lock()
    failures = []
    stop = threading.Event()

    def store(k, i):
        box = Box(k, i)
        if i % 16 == 0:
            with refs_lock:
                refs.append(weakref.ref(box))
        multi.store(box, k)
        single.store(box)

    class Reader:
        def __init__(self):
            self.last_multi = [-1] * writers
            self.last_single = [-1] * writers

        def look(self):
            snap = multi.fetch()
            if type(snap) is not list or len(snap) != writers:
                failures.append(("multi", snap))
                return
            for slot, v in enumerate(snap):
                if v is None:
                    continue
                if type(v) is not Box or v.k != slot or v.i < self.last_multi[slot]:
                    failures.append(("multi", slot, v, self.last_multi[slot]))
                    return
                self.last_multi[slot] = v.i
            v = single.fetch()
            if v is None:
                return
            if type(v) is not Box or not 0 <= v.k < writers or v.i < self.last_single[v.k]:
                failures.append(("single", v))
                return
            self.last_single[v.k] = v.i

    start = threading.Barrier(thread_writers + thread_readers)

    def thread_writer(k):
        start.wait(WAIT)
        for i in range(stores):
            store(k, i)

    def thread_reader():
        reader = Reader()
        start.wait(WAIT)
        while not stop.is_set():
            reader.look()

    written, read = Tally(task_writers), Tally(task_readers)

    async def task_writer(k):
        for i in range(stores):
            store(k, i)
            if i % 32 == 0:
                await yield_none()
        written.add(k)

    async def task_reader(k):
        reader = Reader()
        while not stop.is_set():
            reader.look()
            await yield_none()
        read.add(k)

    readers = Crew()
    for _ in range(thread_readers):
        readers.spawn(thread_reader)
    crew = Crew()
    for k in range(thread_writers):
        crew.spawn(thread_writer, k)
    readers.start()
    crew.start()
    for k in range(task_readers):
        rt._spawn_coro(task_reader(k))
    for k in range(thread_writers, writers):
        rt._spawn_coro(task_writer(k))
    try:
        crew.join()
        assert written.wait()
    finally:
        stop.set()
        readers.join()
    assert read.wait()
    assert failures == []

    final = multi.fetch()
    assert [(v.k, v.i) for v in final] == [(k, stores - 1) for k in range(writers)]
    last = single.fetch()
    assert last in final  # the last store of all was some writer's last
    # Every replaced Box has been released; the slots hold the final ones.
    del last
    gc.collect()
    assert sorted((b.k, b.i) for b in (r() for r in refs) if b is not None) == sorted(
        (v.k, v.i) for v in final if v.i % 16 == 0
    )
    del final
    multi = single = None  # the Results go, and the Boxes they hold with them
    gc.collect()
    assert all(r() is None for r in refs)
    no_report(capfd)
