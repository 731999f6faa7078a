import contextvars
import functools
import gc
import operator
import os
import sys
import textwrap
import threading
import time
import weakref

import pytest

import korvane._korvane as kv
import threadlimit
from conftest import TESTS, WAIT, running


def make(threads_blocking=2, timeout=30, context=False):
    return kv.Runtime(0, threads_blocking, timeout, context, b"")


def until(predicate, what="condition"):
    """Polls predicate until it holds, within WAIT seconds."""
    deadline = time.monotonic() + WAIT
    while not predicate():
        assert time.monotonic() < deadline, f"{what} did not come within {WAIT}s"
        time.sleep(0.005)


def finished(event):
    until(event.is_set, "the task's event")


def outcome(spawned):
    ctl, event, result = spawned
    finished(event)
    return result.fetch()


def thread_alive(native_id):
    return os.path.exists(f"/proc/self/task/{native_id}")


class Gate:
    """Holds calls until opened; counts how many are inside at once."""

    def __init__(self):
        self.opened = threading.Event()
        self.lock = threading.Lock()
        self.inside = 0
        self.most = 0
        self.entered = 0

    def __call__(self, value=None):
        with self.lock:
            self.inside += 1
            self.entered += 1
            self.most = max(self.most, self.inside)
        try:
            assert self.opened.wait(WAIT)
            return value
        finally:
            with self.lock:
                self.inside -= 1


# ---- submission and outcome


def test_returns_ctl_event_result_and_fills_them_when_the_call_ends():
    rt = make()
    gate = Gate()
    spawned = rt._spawn_blocking(gate, 42)
    assert type(spawned) is tuple and len(spawned) == 3
    ctl, event, result = spawned
    assert type(ctl) is kv.BlockingTaskCtl
    assert type(event) is kv.Event
    assert type(result) is kv.Result
    until(lambda: gate.entered == 1, "the call")
    assert not event.is_set()
    assert result.fetch() == [None, None]
    gate.opened.set()
    finished(event)
    assert result.fetch() == [False, 42]


class Boom(ValueError):
    pass


def raises_boom():
    raise Boom("boom")


@pytest.mark.parametrize(
    "f, check",
    [
        (lambda: 42, lambda out: out == [False, 42]),
        (lambda: None, lambda out: out == [False, None]),
        (raises_boom, lambda out: out[0] is True and type(out[1]) is Boom and out[1].args == ("boom",)),
        (42, lambda out: out[0] is True and type(out[1]) is TypeError and "not callable" in str(out[1])),
    ],
    ids=["value", "none", "raises", "not-callable"],
)
def test_outcome_in_the_two_slots(f, check, capfd):
    hooked = []
    old = sys.unraisablehook
    sys.unraisablehook = hooked.append
    rt = make()
    try:
        out = outcome(rt._spawn_blocking(f))
    finally:
        sys.unraisablehook = old
    assert check(out), out
    # A raised exception is the outcome: neither printed nor hooked.
    assert hooked == []
    assert capfd.readouterr() == ("", "")


def test_raised_exception_is_the_very_instance():
    err = Boom("mine")

    def f():
        raise err

    rt = make(threads_blocking=1)
    assert outcome(rt._spawn_blocking(f)) == [True, err]
    # The thread goes on with the next task.
    assert outcome(rt._spawn_blocking(lambda: "after")) == [False, "after"]


def record(*args, **kwargs):
    return (args, kwargs)


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda rt: rt._spawn_blocking(record), ((), {})),
        (lambda rt: rt._spawn_blocking(f=record), ((), {})),
        (lambda rt: rt._spawn_blocking(record, 1, 2, x=3), ((1, 2), {"x": 3})),
        (lambda rt: rt._spawn_blocking(record, **{}), ((), {})),
        (lambda rt: rt._spawn_blocking(x=1, f=record, y=2), ((), {"x": 1, "y": 2})),
        (lambda rt: rt._spawn_blocking(record, "f", args=1, kwargs=2), (("f",), {"args": 1, "kwargs": 2})),
    ],
    ids=["nothing", "f-by-keyword", "args-and-kwargs", "empty-kwargs", "f-among-keywords", "names-of-fields"],
)
def test_arguments_pass_through(call, expected):
    assert outcome(call(make())) == [False, expected]


def test_keyword_only_callable_gets_no_positional_arguments():
    def only_keywords(*, a):
        return a

    assert outcome(make()._spawn_blocking(a=5, f=only_keywords)) == [False, 5]


class Marker:
    pass


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda rt, m: rt._spawn_blocking(), "_spawn_blocking() missing 1 required positional argument: 'f'"),
        (lambda rt, m: rt._spawn_blocking(x=m), "_spawn_blocking() missing 1 required positional argument: 'f'"),
        (lambda rt, m: rt._spawn_blocking(record, m, f=record), "_spawn_blocking() got multiple values for argument 'f'"),
        (lambda rt, m: rt._spawn_blocking(record, a=m, f=record), "_spawn_blocking() got multiple values for argument 'f'"),
    ],
    ids=["no-arguments", "keywords-without-f", "f-twice", "f-twice-after-keyword"],
)
def test_argument_errors_queue_nothing(call, message):
    rt = make(threads_blocking=1)
    marker = Marker()
    ref = weakref.ref(marker)
    with pytest.raises(TypeError) as info:
        call(rt, marker)
    assert str(info.value) == message
    del info, marker
    gc.collect()
    assert ref() is None  # nothing kept it: no task was queued
    assert outcome(rt._spawn_blocking(lambda: "next")) == [False, "next"]


def test_method_signature():
    assert kv.Runtime._spawn_blocking.__text_signature__ == "($self, f, *args, **kwargs)"


def test_runtime_subclass_spawns_too():
    class Sub(kv.Runtime):
        pass

    rt = Sub(0, 1, 30, False, b"")
    assert outcome(rt._spawn_blocking(lambda: "sub")) == [False, "sub"]


# ---- events and coroutines


def test_coroutine_awaiting_the_event_reads_the_complete_outcome():
    seen = []
    done = threading.Event()
    release = threading.Event()

    def slow(x):
        assert release.wait(WAIT)
        return x * 2

    async def task(rt):
        ctl, event, result = rt._spawn_blocking(slow, 21)
        await event.waiter(None)
        seen.append((event.is_set(), result.fetch()))
        done.set()

    with running(threads=2, threads_blocking=2) as rt:
        rt._spawn_coro(task(rt))
        release.set()
        assert done.wait(WAIT)
    assert seen == [(True, [False, 42])]


def test_many_coroutines_wait_on_blocking_calls():
    results = []
    lock = threading.Lock()
    all_done = threading.Event()
    n = 40

    async def task(rt, i):
        ctl, event, result = rt._spawn_blocking(lambda: i * i)
        await event.waiter(None)
        with lock:
            results.append(result.fetch())
            if len(results) == n:
                all_done.set()

    with running(threads=4, threads_blocking=3) as rt:
        for i in range(n):
            rt._spawn_coro(task(rt, i))
        assert all_done.wait(WAIT)
    assert sorted(r[1] for r in results) == sorted(i * i for i in range(n))
    assert all(r[0] is False for r in results)


def test_pool_threads_may_submit_themselves():
    rt = make(threads_blocking=2)
    inner = outcome(rt._spawn_blocking(lambda: rt._spawn_blocking(lambda: "inner")))
    assert inner[0] is False
    assert outcome(inner[1]) == [False, "inner"]


def test_pool_runs_without_the_loop():
    # No _run ever: the pool does not depend on the poll loop.
    rt = make(threads_blocking=1)
    assert outcome(rt._spawn_blocking(lambda: "no loop")) == [False, "no loop"]


# ---- contexts


def test_context_true_runs_in_a_copy_taken_at_submission():
    var = contextvars.ContextVar("var", default="unset")
    rt = make(threads_blocking=1, context=True)

    def look_and_set(mark):
        seen = var.get()
        var.set(mark)
        return seen

    token = var.set("submitter")
    try:
        first = rt._spawn_blocking(look_and_set, "first")
        var.set("changed after submission")
        second = rt._spawn_blocking(look_and_set, "second")
        assert outcome(first) == [False, "submitter"]
        # Same thread, its own copy: the first call's change is gone.
        assert outcome(second) == [False, "changed after submission"]
        assert var.get() == "changed after submission"
    finally:
        var.reset(token)


def test_context_false_runs_in_the_pool_threads_own_context():
    var = contextvars.ContextVar("var", default="unset")
    rt = make(threads_blocking=1, context=False)

    def look_and_set(mark):
        seen = var.get()
        var.set(mark)
        return seen

    token = var.set("submitter")
    try:
        assert outcome(rt._spawn_blocking(look_and_set, "first")) == [False, "unset"]
        # The one pool thread kept what the first call set.
        assert outcome(rt._spawn_blocking(look_and_set, "second")) == [False, "first"]
        assert var.get() == "submitter"
    finally:
        var.reset(token)


# ---- the pool's threads


@pytest.mark.parametrize("limit", [1, 3], ids=["one-thread", "three-threads"])
def test_never_more_calls_at_once_than_threads_blocking(limit):
    rt = make(threads_blocking=limit)
    gate = Gate()
    spawned = [rt._spawn_blocking(gate, i) for i in range(limit * 3)]
    until(lambda: gate.entered == limit, "the first calls")
    # Submitting from several threads at once must not overshoot the limit either.
    more = []
    submitters = [threading.Thread(target=lambda: more.append(rt._spawn_blocking(gate, -1))) for _ in range(8)]
    for t in submitters:
        t.start()
    for t in submitters:
        t.join(WAIT)
    assert gate.inside == limit
    gate.opened.set()
    for s in spawned + more:
        finished(s[1])
    assert gate.most == limit
    assert [s[2].fetch() for s in spawned] == [[False, i] for i in range(limit * 3)]


def test_one_thread_runs_queued_calls_in_order_on_the_same_thread():
    rt = make(threads_blocking=1)
    gate = Gate()
    order = []

    def step(i):
        order.append(i)
        return threading.get_native_id()

    first = rt._spawn_blocking(gate)
    until(lambda: gate.entered == 1, "the first call")
    later = [rt._spawn_blocking(step, i) for i in range(10)]
    gate.opened.set()
    outs = [outcome(s) for s in later]
    assert order == list(range(10))
    assert len({o[1] for o in outs}) == 1
    finished(first[1])


def test_threads_blocking_zero_starts_no_thread():
    rt = make(threads_blocking=0)
    before = set(os.listdir("/proc/self/task"))
    ctl, event, result = rt._spawn_blocking(lambda: 1)
    assert not event.is_set() and result.fetch() == [None, None]
    assert set(os.listdir("/proc/self/task")) <= before


@pytest.mark.parametrize("timeout", [0, 1], ids=["timeout-0", "timeout-1"])
def test_idle_threads_expire_and_later_calls_start_new_ones(timeout):
    rt = make(threads_blocking=1, timeout=timeout)
    first = outcome(rt._spawn_blocking(threading.get_native_id))[1]
    until(lambda: not thread_alive(first), "the idle thread's exit")
    second = outcome(rt._spawn_blocking(threading.get_native_id))[1]
    assert second != first


def test_idle_thread_is_reused_before_its_timeout():
    rt = make(threads_blocking=1, timeout=WAIT * 4)
    first = outcome(rt._spawn_blocking(threading.get_native_id))[1]
    second = outcome(rt._spawn_blocking(threading.get_native_id))[1]
    assert second == first and thread_alive(first)


def test_timeout_beyond_the_clock_means_threads_never_expire():
    rt = make(threads_blocking=1, timeout=2**64 - 1)
    first = outcome(rt._spawn_blocking(threading.get_native_id))[1]
    second = outcome(rt._spawn_blocking(threading.get_native_id))[1]
    assert second == first and thread_alive(first)


def test_dropping_the_runtime_lets_idle_threads_leave():
    rt = make(threads_blocking=2, timeout=WAIT * 4)
    gate = Gate()
    spawned = [rt._spawn_blocking(lambda: (gate(), threading.get_native_id())[1]) for _ in range(2)]
    until(lambda: gate.entered == 2, "both calls")
    gate.opened.set()
    ids = {outcome(s)[1] for s in spawned}
    assert len(ids) == 2
    del rt, spawned
    gc.collect()
    until(lambda: not any(thread_alive(i) for i in ids), "the pool threads' exit")


def test_sequential_calls_reuse_one_idle_thread():
    rt = make(threads_blocking=4, timeout=WAIT * 4)
    before = set(os.listdir("/proc/self/task"))

    def where():
        return threading.get_ident(), threading.get_native_id()

    # Each call has ended before the next is submitted.
    ran_on = {outcome(rt._spawn_blocking(where))[1] for _ in range(6)}
    assert len(ran_on) == 1, ran_on
    # No thread was started beside it either.
    ((_, native_id),) = ran_on
    assert set(os.listdir("/proc/self/task")) - before <= {str(native_id)}


# A subprocess that can make the system refuse thread starts (tests/threadlimit.py).
REFUSING = """
import gc, sys, threading, time, weakref
sys.path.insert(0, {tests!r})
import korvane._korvane as kv
import threadlimit
from loopkit import WAIT

def outcome(spawned):
    ctl, event, result = spawned
    deadline = time.monotonic() + WAIT
    while not event.is_set():
        assert time.monotonic() < deadline, "the task never ended"
        time.sleep(0.005)
    return result.fetch()
"""


def run_refusing(run_py, body):
    if not threadlimit.can_refuse():
        pytest.skip(threadlimit.SKIP_REASON)
    p = run_py(REFUSING.format(tests=TESTS) + textwrap.dedent(body), timeout=WAIT * 2)
    assert p.returncode == 0, p.stdout + p.stderr
    return p.stdout.splitlines()


@pytest.mark.parametrize("alive", ["idle", "busy"])
def test_refused_thread_start_with_a_pool_thread_alive_runs_the_task_once(run_py, alive):
    out = run_refusing(
        run_py,
        f"""
        rt = kv.Runtime(0, 4, WAIT * 4, False, b"")
        release, inside = threading.Event(), threading.Event()
        if {alive!r} == "idle":
            outcome(rt._spawn_blocking(lambda: None))
        else:
            first = rt._spawn_blocking(lambda: (inside.set(), release.wait(WAIT))[1])
            assert inside.wait(WAIT)
        threadlimit.drop_root()
        threadlimit.refuse_thread_starts()
        runs = []
        # Idle: the thread is claimed, no start is tried. Busy: the start is refused, and the
        # thread, live, comes back to the queue once its call ends.
        spawned = rt._spawn_blocking(runs.append, "ran")
        release.set()
        print(outcome(spawned))
        # Behind it in the queue: once this has run, a second run would have come first.
        print(outcome(rt._spawn_blocking(len, runs)))
        """,
    )
    assert out == ["[False, None]", "[False, 1]"]


def test_refused_thread_start_with_no_pool_thread_raises_and_runs_nothing(run_py):
    out = run_refusing(
        run_py,
        """
        rt = kv.Runtime(0, 1, WAIT * 4, False, b"")
        class Marker:
            pass
        runs, marker = [], Marker()
        gone = weakref.ref(marker)
        threadlimit.drop_root()
        threadlimit.refuse_thread_starts()
        try:
            rt._spawn_blocking(runs.append, marker)
        except RuntimeError as e:
            print(repr(e))
        del marker
        gc.collect()
        print("kept" if gone() else "released")  # nothing of the task stayed queued
        threadlimit.allow_thread_starts()
        # With a limit of one the reservation was given back, and the one thread runs in order:
        # the refused task would have come first.
        print(outcome(rt._spawn_blocking(len, runs)))
        """,
    )
    assert out == ["RuntimeError('failed to spawn thread')", "released", "[False, 0]"]


# Calls that meet a pool full of reservations the system then refuses, and threads leaving as
# they do (threadlimit.refusal_rounds): once starts are allowed again, every call that returned
# must end with nothing more submitted (waiting well past a second), and a refused call's task
# must never run.
STRANDED_ROUNDS = """
threadlimit.drop_root()
got = threadlimit.refusal_rounds(kv, {limit}, {mode!r}, {rounds}, WAIT, stop_at_first=True)
print("left", got["left"])
print("ran refused", got["ran_refused"])
print("ran twice", got["ran_twice"])
"""


@pytest.mark.parametrize("mode", ["refused", "flipping"])
@pytest.mark.parametrize("limit", [1, 2])
def test_calls_meeting_refused_starts_leave_no_returned_call_queued(run_py, limit, mode):
    out = run_refusing(run_py, STRANDED_ROUNDS.format(limit=limit, mode=mode, rounds=60))
    assert out == ["left []", "ran refused []", "ran twice []"]


# ---- references


def test_the_pool_keeps_no_reference_once_a_call_has_run():
    class Callable:
        def __call__(self, arg, kw=None):
            return "ran"

    f, arg, kw = Callable(), Marker(), Marker()
    refs = [weakref.ref(o) for o in (f, arg, kw)]
    rt = make(threads_blocking=1)
    assert outcome(rt._spawn_blocking(f, arg, kw=kw)) == [False, "ran"]
    del f, arg, kw
    until(lambda: (gc.collect(), all(r() is None for r in refs))[1], "the references' release")


def test_dropped_runtime_releases_queued_tasks_without_running_them():
    rt = make(threads_blocking=0)
    ran = []
    markers = [Marker() for _ in range(5)]
    refs = [weakref.ref(m) for m in markers]
    events = [rt._spawn_blocking(ran.append, m)[1] for m in markers]
    del markers
    gc.collect()
    assert all(r() is not None for r in refs)  # the queue holds them
    del rt
    gc.collect()
    assert all(r() is None for r in refs)
    assert ran == []
    assert not any(e.is_set() for e in events)


def test_pool_thread_runs_what_is_queued_after_the_runtime_is_gone():
    rt = make(threads_blocking=1, timeout=WAIT * 4)
    gate = Gate()
    first = rt._spawn_blocking(lambda: (gate(), threading.get_native_id())[1])
    until(lambda: gate.entered == 1, "the first call")
    queued = [rt._spawn_blocking(lambda i=i: i) for i in range(5)]
    del rt
    gc.collect()
    gate.opened.set()
    thread = outcome(first)[1]
    assert [outcome(s) for s in queued] == [[False, i] for i in range(5)]
    # The queue is closed and empty: the thread leaves long before its timeout.
    until(lambda: not thread_alive(thread), "the pool thread's exit")


# ---- BlockingTaskCtl


def test_task_ctl_class_frame():
    with pytest.raises(TypeError):
        kv.BlockingTaskCtl()
    assert kv.BlockingTaskCtl.__text_signature__ is None
    assert kv.BlockingTaskCtl.__doc__ is None
    assert kv.BlockingTaskCtl.__module__ == "korvane._korvane"
    assert kv.BlockingTaskCtl.abort.__text_signature__ == "($self)"
    with pytest.raises(TypeError):

        class Sub(kv.BlockingTaskCtl):
            pass

    ctl = make(threads_blocking=0)._spawn_blocking(lambda: 1)[0]
    with pytest.raises(AttributeError):
        ctl.thread_ident
    with pytest.raises(TypeError):
        ctl.abort(1)


def looping(started, stop):
    started.set()
    while not stop.is_set():
        time.sleep(0.01)
    return "not aborted"


def looping_catching_exceptions(started, stop):
    started.set()
    while not stop.is_set():
        try:
            time.sleep(0.01)
        except Exception:
            pass
    return "not aborted"


@pytest.mark.parametrize("f", [looping, looping_catching_exceptions], ids=["loop", "catches-exception"])
def test_abort_cancels_a_running_call(f):
    rt = make(threads_blocking=1)
    started, stop = threading.Event(), threading.Event()
    ctl, event, result = rt._spawn_blocking(f, started, stop)
    assert started.wait(WAIT)
    try:
        assert ctl.abort() is None
        finished(event)
    finally:
        stop.set()
    raised, exc = result.fetch()
    assert raised is True and type(exc) is kv.CancelledError


def thread_state(native_id):
    with open(f"/proc/self/task/{native_id}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def test_abort_takes_effect_once_native_code_returns():
    rt = make(threads_blocking=1)
    lock = threading.Lock()
    lock.acquire()
    about_to_wait = []

    def waits_natively():
        about_to_wait.append(threading.get_native_id())
        lock.acquire()  # a native wait: an abort cannot interrupt it
        for _ in range(10**5):
            pass
        return "finished"

    ctl, event, result = rt._spawn_blocking(waits_natively)
    until(lambda: about_to_wait and thread_state(about_to_wait[0]) == "S", "the native wait")
    ctl.abort()
    assert not event.is_set()
    lock.release()
    finished(event)
    raised, exc = result.fetch()
    assert raised is True and type(exc) is kv.CancelledError
    # The native call returned normally: it holds the lock; the exception came after it.
    assert lock.locked()


def test_abort_before_a_thread_takes_the_task_changes_nothing():
    rt = make(threads_blocking=1)
    gate = Gate()
    first = rt._spawn_blocking(gate)
    until(lambda: gate.entered == 1, "the first call")
    ctl, event, result = rt._spawn_blocking(lambda: sum(range(10**5)))
    assert ctl.abort() is None
    assert ctl.abort() is None
    gate.opened.set()
    finished(event)
    assert result.fetch() == [False, sum(range(10**5))]
    finished(first[1])


def busy_python(n=20):
    for _ in range(n):
        time.sleep(0.005)
        sum(range(1000))
    return threading.get_native_id()


def test_abort_after_the_outcome_does_not_reach_a_later_task_on_that_thread():
    rt = make(threads_blocking=1)
    ctl, event, result = rt._spawn_blocking(threading.get_native_id)
    finished(event)
    thread = result.fetch()[1]
    assert ctl.abort() is None
    assert ctl.abort() is None
    assert outcome(rt._spawn_blocking(busy_python)) == [False, thread]


def test_abort_left_pending_by_a_call_that_returns_is_taken_back():
    # The call is native through and through: it signals, then waits on a lock, and returns
    # without running any Python code, so an abort made while it waits stays pending on the
    # thread when the call returns. It must not go off in the next task.
    rt = make(threads_blocking=1)
    signal, hold = threading.Lock(), threading.Lock()
    signal.acquire()
    hold.acquire()
    native = functools.partial(any, map(operator.call, [signal.release, hold.acquire]))
    ctl, event, result = rt._spawn_blocking(native)
    assert signal.acquire(timeout=WAIT)
    ctl.abort()
    hold.release()
    finished(event)
    assert result.fetch() == [False, True]
    assert ctl.abort() is None
    out = outcome(rt._spawn_blocking(busy_python))
    assert out[0] is False, out


def test_aborts_racing_the_end_of_a_call_never_reach_the_next_task():
    rt = make(threads_blocking=1)
    threads = set()
    for i in range(60):
        go = threading.Event()

        def short(go=go):
            go.set()
            return sum(range(200 * (i % 7)))

        ctl, event, result = rt._spawn_blocking(short)
        assert go.wait(WAIT)
        aborters = [threading.Thread(target=ctl.abort) for _ in range(2)]
        for t in aborters:
            t.start()
        follow = rt._spawn_blocking(busy_python, 3)
        for t in aborters:
            t.join(WAIT)
        finished(event)
        raised, value = result.fetch()
        assert (raised, type(value)) in ((False, int), (True, kv.CancelledError))
        out = outcome(follow)
        assert out[0] is False, out
        threads.add(out[1])
    assert len(threads) == 1  # one thread ran every task
