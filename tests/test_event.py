"""Event: the flag coroutines wait on, and the waits built over events."""

import gc
import os
import random
import sys
import textwrap
import threading
import weakref

import pytest

import korvane._korvane as kv
from conftest import TESTS, WAIT, drain, run_isolated, running



class Tracker:
    """Counts resumptions of the coroutines a test spawns."""

    def __init__(self, expected):
        self.lock = threading.Lock()
        self.values = {}
        self.expected = expected
        self.all_done = threading.Event()

    def record(self, key, value):
        with self.lock:
            self.values.setdefault(key, []).append(value)
            if sum(len(v) for v in self.values.values()) >= self.expected:
                self.all_done.set()


def no_report(capfd):
    out = capfd.readouterr().out
    assert "UNHANDLED COROUTINE" not in out, out


# ---- class frame


def test_class_frame():
    assert kv.Event.__text_signature__ == "()"
    assert kv.Event.__module__ == "korvane._korvane"
    assert kv.Event.__qualname__ == "Event"
    sigs = {name: getattr(kv.Event, name).__text_signature__ for name in ("set", "clear", "is_set", "waiter")}
    assert sigs == {"set": "($self)", "clear": "($self)", "is_set": "($self)", "waiter": "($self, timeout)"}
    e = kv.Event()
    with pytest.raises(AttributeError):
        e.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(e)


@pytest.mark.parametrize(
    "call", [lambda: kv.Event(1), lambda: kv.Event(None), lambda: kv.Event(x=1)], ids=["int", "none", "keyword"]
)
def test_constructor_takes_no_argument(call):
    with pytest.raises(TypeError):
        call()


def test_flag_transitions():
    e = kv.Event()
    assert e.is_set() is False
    assert e.clear() is None  # clear on a clear Event
    assert e.is_set() is False
    assert e.set() is None
    assert e.is_set() is True
    assert e.set() is None  # set on a set Event
    assert e.is_set() is True
    assert e.clear() is None
    assert e.is_set() is False


def test_flag_is_shared_across_threads():
    e = kv.Event()
    seen = []
    t = threading.Thread(target=lambda: (e.set(), seen.append(e.is_set())))
    t.start()
    t.join(WAIT)
    assert seen == [True] and e.is_set()


def test_subclass_behaves_like_event():
    class Sub(kv.Event):
        def __init__(self):
            self.label = "sub"

    tracker = Tracker(2)
    a, b = Sub(), Sub()
    assert a.label == "sub" and weakref.ref(a)() is a  # the subclass gets both
    assert isinstance(a, kv.Event)

    async def single():
        tracker.record("single", await a.waiter(None))

    async def both():
        tracker.record("both", await kv.Waiter(a, b))

    with running(threads=2) as rt:
        rt._spawn_coro(single())
        rt._spawn_coro(both())
        a.set()
        b.set()
        assert tracker.all_done.wait(WAIT)
    assert tracker.values == {"single": [None], "both": [[None, None]]}


# ---- waits over events, already set or set later


WAIT_CASES = [
    # id, number of events (0: checkpoint, 1: event.waiter), preset, later order
    ("checkpoint", 0, [], []),
    ("single-preset", 1, [0], []),
    ("single-later", 1, [], [0]),
    ("all2-both-preset", 2, [0, 1], []),
    ("all2-first-preset", 2, [0], [1]),
    ("all2-second-preset", 2, [1], [0]),
    ("all2-later-in-order", 2, [], [0, 1]),
    ("all2-later-reversed", 2, [], [1, 0]),
    ("all3-all-preset", 3, [0, 1, 2], []),
    ("all3-later-2-0-1", 3, [], [2, 0, 1]),
    ("all3-later-1-2-0", 3, [], [1, 2, 0]),
    ("all3-middle-preset", 3, [1], [2, 0]),
    ("all3-outer-preset", 3, [0, 2], [1]),
]


@pytest.mark.parametrize("n, preset, later", [c[1:] for c in WAIT_CASES], ids=[c[0] for c in WAIT_CASES])
def test_wait_resumes_once_after_its_last_event(n, preset, later, capfd):
    events = [kv.Event() for _ in range(n)]
    for i in preset:
        events[i].set()
    tracker = Tracker(1)

    async def task():
        if n == 0:
            w = kv.Waiter.checkpoint()
        elif n == 1:
            w = events[0].waiter(None)
        else:
            w = kv.Waiter(*events)
        tracker.record("value", await w)

    with running(threads=1) as rt:
        rt._spawn_coro(task())
        drain(rt)  # the task has registered
        for i in later[:-1]:
            events[i].set()
        drain(rt)  # a wrong resumption would have run by now
        if later:
            assert tracker.values == {}
            events[later[-1]].set()
        assert tracker.all_done.wait(WAIT)
    expected = None if n < 2 else [None] * n
    assert tracker.values == {"value": [expected]}
    no_report(capfd)


def test_same_event_twice_queues_two_entries_fired_by_one_set(capfd):
    e = kv.Event()
    tracker = Tracker(1)

    async def task():
        tracker.record("value", await kv.Waiter(e, e))

    with running(threads=1) as rt:
        rt._spawn_coro(task())
        drain(rt)
        assert tracker.values == {}
        e.set()
        assert tracker.all_done.wait(WAIT)
    assert tracker.values == {"value": [[None, None]]}
    no_report(capfd)


def test_set_then_clear_makes_new_waits_wait_for_the_next_set():
    e = kv.Event()
    e.set()
    e.clear()
    tracker = Tracker(1)

    async def task():
        tracker.record("value", await e.waiter(None))

    with running(threads=1) as rt:
        rt._spawn_coro(task())
        drain(rt)
        assert tracker.values == {}
        e.set()
        assert tracker.all_done.wait(WAIT)
    assert tracker.values == {"value": [None]}


def test_event_stays_set_for_later_waits():
    e = kv.Event()
    tracker = Tracker(3)

    async def task(i):
        tracker.record(i, await e.waiter(None))

    with running(threads=2) as rt:
        rt._spawn_coro(task(0))
        e.set()
        rt._spawn_coro(task(1))
        rt._spawn_coro(task(2))
        assert tracker.all_done.wait(WAIT)
    assert tracker.values == {0: [None], 1: [None], 2: [None]}


# ---- the order of resumption and the queue it goes to


@pytest.mark.parametrize("count", [3, 37], ids=["three", "thirty-seven"])
def test_waiters_set_from_another_thread_resume_in_wait_order_behind_queued_work(count):
    # Thirty-seven waiters make the Event's queue grow several times; a
    # second round on the same Event starts from its emptied queue.
    e = kv.Event()
    for _ in range(2):
        order = []
        finished = Tracker(count)
        blocked, gate = threading.Event(), threading.Event()

        async def task(i):
            await e.waiter(None)
            order.append(i)
            finished.record(i, None)

        with running(threads=1) as rt:
            for i in range(count):
                rt._spawn_coro(task(i))
            rt._call_soon(lambda: (blocked.set(), gate.wait(WAIT)))
            assert blocked.wait(WAIT)  # every task is registered, in order
            rt._call_soon_deferred(lambda: order.append("queued-before-set"))
            e.set()  # not a worker: the steps go behind it on the global queue
            gate.set()
            assert finished.all_done.wait(WAIT)
        assert order == ["queued-before-set"] + list(range(count))
        e.clear()


def test_three_waiters_set_from_a_coroutine_go_to_its_workers_own_queue():
    e = kv.Event()
    order = []
    finished = Tracker(4)
    blocked, gate = threading.Event(), threading.Event()

    async def task(name):
        await e.waiter(None)
        order.append(name)
        finished.record(name, None)

    async def setter():
        e.set()
        order.append("setter-goes-on")

    with running(threads=1) as rt:
        for name in "abc":
            rt._spawn_coro(task(name))
        rt._call_soon(lambda: (blocked.set(), gate.wait(WAIT)))
        assert blocked.wait(WAIT)
        rt._spawn_coro(setter())
        rt._call_soon_deferred(lambda: (order.append("queued-after-setter"), finished.record("x", None)))
        gate.set()
        assert finished.all_done.wait(WAIT)
    # The resumed steps are pushed a, b, c onto the worker's own deque, which
    # runs newest first and before anything on the global queue.
    assert order == ["setter-goes-on", "c", "b", "a", "queued-after-setter"]


def test_set_wakes_idle_workers_for_each_waiter():
    e = kv.Event()
    n = 64
    tracker = Tracker(n)

    async def task(i):
        tracker.record(i, await e.waiter(None))

    with running(threads=4) as rt:
        for i in range(n):
            rt._spawn_coro(task(i))
        drain(rt)
        e.set()
        assert tracker.all_done.wait(WAIT)
    assert tracker.values == {i: [None] for i in range(n)}


def test_released_event_drops_its_queued_waits_unfired():
    class Task:
        # Yields one wait on an Event that only the wait references; the
        # Event goes with the Waiter once registered, and its queued entry
        # with it.
        def __init__(self):
            self.sends = 0

        def send(self, value):
            self.sends += 1
            if self.sends == 1:
                return kv.Event().waiter(None)
            raise AssertionError("resumed")

    with running(threads=1) as rt:
        task = Task()
        ref = weakref.ref(task)
        rt._spawn_coro(task)
        drain(rt)
        assert task.sends == 1
        del task
        gc.collect()
        assert ref() is None


# ---- what an Event holds of waits that ended


def test_sizeof_counts_the_queue():
    e = kv.Event()
    empty = sys.getsizeof(e)
    assert empty == sys.getsizeof(kv.Event()) >= object.__sizeof__(e)
    n = 64
    resumed = Tracker(n)

    async def task(i):
        resumed.record(i, await e.waiter(None))

    with running(threads=1) as rt:
        for i in range(n):
            rt._spawn_coro(task(i))
        drain(rt)
        assert sys.getsizeof(e) >= empty + n * 2 * 8  # an entry is at least two references
        e.set()
        assert resumed.all_done.wait(WAIT)
    assert sys.getsizeof(e) == empty  # the set took the queue with it


ENDED_WAITS = """
import gc, sys, threading, weakref
sys.path.insert(0, {tests!r})
import korvane._korvane as kv
from loopkit import WAIT, drain, running

end = {end!r}
stop = kv.Event()
empty = sys.getsizeof(stop)
batch, rounds = 50, 40
refs, sizes = [], []
finished = threading.Semaphore(0)

async def task(handle):
    if handle is not None:
        await handle  # the task's abort handle from here on
    try:
        await stop.waiter(0 if end == "timeout" else None)
    except kv.CancelledError:
        pass
    finished.release()

with running(threads=1) as rt:
    kv.set_runtime(rt)  # abort() throws through the installed runtime
    for _ in range(rounds):
        handles = [kv.Waiter.checkpoint() if end == "abort" else None for _ in range(batch)]
        for handle in handles:
            coro = task(handle)
            refs.append(weakref.ref(coro))
            rt._spawn_coro(coro)
            del coro
        if end == "abort":
            drain(rt)  # on one worker, every task of the batch waits now
            for handle in handles:
                handle.abort()
        for _ in range(batch):
            assert finished.acquire(timeout=WAIT)
        sizes.append(sys.getsizeof(stop))
    drain(rt)
    gc.collect()
    print("alive", sum(r() is not None for r in refs))
# What the Event keeps of the ended waits does not grow with their number.
print("bounded", sizes[-1] - empty <= 4 * (sizes[0] - empty), stop.is_set())
"""


@pytest.mark.parametrize("end", ["timeout", "abort"])
def test_waits_that_ended_on_an_event_never_set_are_let_go(run_py, end):
    out = run_isolated(run_py, ENDED_WAITS.format(tests=TESTS, end=end))
    assert out == ["alive 0", "bounded True False"]


SHORT_OF_MEMORY = """
import sys, threading
import korvane._korvane as kv
from loopkit import WAIT, address_space, drain, running

e = kv.Event()
empty = sys.getsizeof(e)
n = (1 << 20) + 1  # its results take 8 MiB, its entries on e 24 MiB, then 48
events = (e,) * n  # kept, so no freed block of that size waits for reuse
w = kv.Waiter(*events)
seen = []
done = threading.Event()

def outcome(coro):
    async def task():
        try:
            seen.append(len(await coro))
        except MemoryError:
            seen.append("MemoryError")
        done.set()
    return task()

async def limited(extra):
    with address_space(extra):
        return await w
"""

WAIT_SHORT_OF_MEMORY = {
    # No room for the results: the Waiter is left as it was, and a later
    # await of it waits as ever.
    "results": """
with running(threads=1) as rt:
    rt._spawn_coro(outcome(limited(4 << 20)))
    assert done.wait(WAIT)
    print(seen, sys.getsizeof(e) == empty)
    done.clear()
    rt._spawn_coro(outcome(w))
    drain(rt)
    e.set()
    assert done.wait(WAIT)
    print(seen)
""",
    # Room for the results and for the entries but the last: the wait ends,
    # and the entries queued before stay behind until a set lets them go.
    "entries": """
with running(threads=1) as rt:
    rt._spawn_coro(outcome(limited(60 << 20)))
    assert done.wait(WAIT)
    print(seen, sys.getsizeof(e) > empty + n)
    e.set()
    drain(rt)
    print(seen, sys.getsizeof(e) == empty)
""",
    # Every entry queued; the list the last event's set makes has no room.
    "list": """
with running(threads=1) as rt:
    rt._spawn_coro(outcome(w))
    drain(rt)
    with address_space(1 << 20):
        # Whatever room the allocators kept aside is taken first.
        ballast = []
        try:
            while True:
                ballast.append(bytearray(1 << 20))
        except MemoryError:
            pass
        e.set()
        del ballast
    assert done.wait(WAIT)
    print(seen, sys.getsizeof(e) == empty)
""",
}


@pytest.mark.parametrize("case", list(WAIT_SHORT_OF_MEMORY))
def test_a_wait_no_memory_holds_ends_with_memory_error_at_its_await(run_short_of_memory, case):
    out = run_short_of_memory(SHORT_OF_MEMORY + WAIT_SHORT_OF_MEMORY[case])
    expected = {
        "results": ["['MemoryError'] True", f"['MemoryError', {(1 << 20) + 1}]"],
        "entries": ["['MemoryError'] True", "['MemoryError'] True"],
        "list": ["['MemoryError'] True"],
    }
    assert out == expected[case]


# ---- clear while a set is still draining


@pytest.mark.parametrize("mode", ["single", "all-of"])
def test_clear_during_a_drain_keeps_no_queued_waiter_from_resuming(mode, capfd):
    n, rounds = 1500, 3
    for _ in range(rounds):
        e, other = kv.Event(), kv.Event()
        other.set()
        tracker = Tracker(n)

        async def task(i):
            w = e.waiter(None) if mode == "single" else kv.Waiter(other, e)
            tracker.record(i, await w)

        stop = threading.Event()
        go = threading.Barrier(2)

        def clearer():
            go.wait(WAIT)
            while not stop.is_set():
                e.clear()

        with running(threads=1) as rt:
            for i in range(n):
                rt._spawn_coro(task(i))
            drain(rt)  # every task has queued its entry on e
            t = threading.Thread(target=clearer)
            t.start()
            go.wait(WAIT)
            e.set()
            done = tracker.all_done.wait(WAIT)
            stop.set()
            t.join(WAIT)
            e.set()  # lets any stranded task go, so the runtime can stop
            assert done, f"{n - sum(map(len, tracker.values.values()))} waiters stranded"
        expected = None if mode == "single" else [None, None]
        assert tracker.values == {i: [expected] for i in range(n)}
    no_report(capfd)


# ---- many coroutines, shared events, several setting threads


def test_shared_events_set_from_several_threads_resume_everyone_once(capfd):
    workers, setters, n, rounds = 8, 4, 1200, 3
    rng = random.Random(20261219)
    for _ in range(rounds):
        events = [kv.Event() for _ in range(12)]
        plan = []
        for i in range(n):
            k = rng.randrange(4)
            picks = [rng.randrange(len(events)) for _ in range(k if k else 1)]
            plan.append((k, picks))
        tracker = Tracker(n)

        async def task(i):
            k, picks = plan[i]
            if k == 0:
                value = await events[picks[0]].waiter(None)
            elif k == 1:
                value = await kv.Waiter(events[picks[0]])
            else:
                value = await kv.Waiter(*[events[p] for p in picks])
            tracker.record(i, value)

        start = threading.Barrier(setters + 1)

        def setter(seed):
            order = list(range(len(events)))
            random.Random(seed).shuffle(order)
            start.wait(WAIT)
            for j in order:
                events[j].set()

        with running(threads=workers) as rt:
            ts = [threading.Thread(target=setter, args=(rng.random(),)) for _ in range(setters)]
            for t in ts:
                t.start()
            half = n // 2
            for i in range(half):
                rt._spawn_coro(task(i))
            start.wait(WAIT)  # the sets race the later registrations
            for i in range(half, n):
                rt._spawn_coro(task(i))
            for t in ts:
                t.join(WAIT)
            assert tracker.all_done.wait(WAIT)
        # Stopping ran every queued job: a second resumption would show here.
        expected = {i: [None if plan[i][0] < 2 else [None] * plan[i][0]] for i in range(n)}
        assert tracker.values == expected
    no_report(capfd)


# ---- no Python code under an Event's lock


LOCK_PRELUDE = """
import faulthandler, gc, os, socket, sys, threading
import korvane._korvane as kv

WAIT = 30

from loopkit import LoopThread

# A deadlock ends the process with every thread's stack on stderr.
faulthandler.dump_traceback_later(WAIT, exit=True)

e = kv.Event()
ended = threading.Event()
freed = threading.Event()

class Task:
    # Driven through its send and throw methods: yields what each factory
    # makes, then ends. When released it touches the Event whose queue held
    # its last registration, as a finalizer may.
    def __init__(self, *factories):
        self.factories = list(factories)
    def send(self, value):
        if self.factories:
            return self.factories.pop(0)()
        ended.set()
        raise StopIteration
    def throw(self, exc):
        ended.set()
        raise StopIteration
    def __del__(self):
        e.clear()
        e.set()
        e.waiter(None)
        e.clear()
        freed.set()

rt = kv.Runtime(1, 1, 1, False, b"")
kv.set_runtime(rt)
loop = LoopThread(rt).start()
def after_jobs():
    done = threading.Event()
    rt._call_soon_deferred(done.set)
    assert done.wait(WAIT)
handles = []
def checkpoint():
    handles.append(kv.Waiter.checkpoint())
    return handles[-1]
def spawn_from_worker(*factories):
    # The Task is made on the worker, so that the worker's own release of
    # it runs the finalizer at once (the free-threaded interpreter hands a
    # release made on another thread to the creating thread).
    rt._call_soon(lambda: rt._spawn_coro(Task(*factories)))
"""

# The task is released with its last step, while the Event's queue still
# holds an entry of its ended wait; its finalizer then touches the Event
# (on the thread that made the task, where it runs at once), and so does a
# later set() that drains the entry.
LOCK_CASES = {
    # The timer resumes and ends the task.
    "timer-then-set": """
rt._spawn_coro(Task(lambda: e.waiter(1000)))
assert ended.wait(WAIT)
after_jobs()
gc.collect()
assert freed.is_set()
e.set()
""",
    # The same, with the task made and released on the worker, and the set()
    # made by a coroutine there.
    "timer-then-set-on-worker": """
spawn_from_worker(lambda: e.waiter(1000))
assert ended.wait(WAIT)
assert freed.wait(WAIT)
async def setter():
    e.set()
rt._spawn_coro(setter())
after_jobs()
""",
    # An aborted single wait.
    "aborted-then-set": """
rt._spawn_coro(Task(checkpoint, lambda: e.waiter(None)))
after_jobs()
after_jobs()
handles[0].abort()
assert ended.wait(WAIT)
after_jobs()
gc.collect()
assert freed.is_set()
e.set()
""",
    # An aborted wait-for-all, one of whose events had fired.
    "aborted-all-of-then-set": """
other = kv.Event()
other.set()
rt._spawn_coro(Task(checkpoint, lambda: kv.Waiter(other, e)))
after_jobs()
after_jobs()
handles[0].abort()
assert ended.wait(WAIT)
after_jobs()
gc.collect()
assert freed.is_set()
e.set()
""",
    # The event is set first; the timer's later expiry drops the last
    # reference to the registration, on the worker.
    "set-then-timer": """
spawn_from_worker(lambda: e.waiter(20000))
after_jobs()
e.set()
assert ended.wait(WAIT)
assert freed.wait(WAIT)
""",
}


@pytest.mark.parametrize("case", list(LOCK_CASES))
def test_finalizers_touching_the_same_event_do_not_deadlock(run_py, case):
    code = f"import sys\nsys.path.insert(0, {TESTS!r})\n" + LOCK_PRELUDE
    code += LOCK_CASES[case] + "assert loop.stop() is None\nprint('OK')\n"
    out = run_isolated(run_py, code)
    assert out[-1:] == ["OK"], out


def test_a_wait_never_returns_before_its_event_is_set():
    # Two coroutines hand a turn back and forth through two Events, each
    # clearing its own Event once woken. A set whose drain ran late used to
    # wake the next wait, queued after the clear, with the Event clear.
    rounds, pairs = 20000, 4
    early = []
    finished = threading.Barrier(pairs * 2 + 1)

    def make_pair():
        e1, e2 = kv.Event(), kv.Event()

        async def ping():
            for _ in range(rounds):
                e1.set()
                await e2.waiter(None)
                if not e2.is_set():
                    early.append("ping")
                e2.clear()
            finished.wait(WAIT)

        async def pong():
            for _ in range(rounds):
                await e1.waiter(None)
                if not e1.is_set():
                    early.append("pong")
                e1.clear()
                e2.set()
            finished.wait(WAIT)

        return ping(), pong()

    with running(threads=pairs * 2 + 1) as rt:
        for _ in range(pairs):
            for coro in make_pair():
                rt._spawn_coro(coro)
        finished.wait(WAIT * 4)
    assert early == []
