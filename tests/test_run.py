import contextlib
import contextvars
import gc
import os
import signal
import socket
import sys
import tempfile
import threading
import time
import weakref

import pytest

import korvane._korvane as kv
from conftest import WAIT, LoopThread, running, yield_none


def fd_count():
    return len(os.listdir("/proc/self/fd"))


def make(threads=2, context=False):
    return kv.Runtime(threads, 1, 1, context, b"")


# ---- jobs and the pool


def test_callbacks_queued_before_run_wait_and_run_in_order():
    rt = make(threads=1)
    order = []
    done = threading.Event()
    for i in range(50):
        rt._call_soon_deferred(lambda i=i: order.append(i))
    rt._call_soon(done.set)  # not on a worker: also goes to the global queue
    loop = LoopThread(rt).start()
    try:
        assert done.wait(WAIT)
    finally:
        assert loop.stop() is None
    assert order == list(range(50))


def test_call_soon_from_a_worker_uses_its_own_queue_newest_first():
    order = []
    done = threading.Event()
    with running(threads=1) as rt:

        def first():
            rt._call_soon(lambda: order.append("a"))
            rt._call_soon(lambda: order.append("b"))
            rt._call_soon_deferred(lambda: (order.append("deferred"), done.set()))

        rt._call_soon(first)
        assert done.wait(WAIT)
    # The two local jobs run on their owner newest first, before the global one.
    assert order == ["b", "a", "deferred"]


def test_callback_failures_go_to_the_unraisable_hook():
    seen = []
    done = threading.Event()
    old = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append((u.exc_type, u.object))
    try:
        with running(threads=2) as rt:
            rt._call_soon(lambda: 1 / 0)
            rt._call_soon_deferred(42)  # not callable: fails when it runs
            rt._call_soon_deferred(done.set)  # the worker goes on
            assert done.wait(WAIT)
    finally:
        sys.unraisablehook = old
    assert sorted(t.__name__ for t, _ in seen) == ["TypeError", "ZeroDivisionError"]
    assert all(obj is None for _, obj in seen)


def test_callback_result_is_dropped():
    class Result:
        pass

    refs = []
    done = threading.Event()

    def make_result():
        r = Result()
        refs.append(weakref.ref(r))
        return r

    with running(threads=1) as rt:
        rt._call_soon(make_result)
        rt._call_soon_deferred(done.set)
        assert done.wait(WAIT)
    gc.collect()
    assert refs and refs[0]() is None


@pytest.mark.parametrize("method", ["_call_soon", "_call_soon_deferred", "_spawn_coro"])
def test_methods_require_their_argument(method):
    rt = make()
    name = "coro" if method == "_spawn_coro" else "callback"
    with pytest.raises(TypeError) as info:
        getattr(rt, method)()
    assert str(info.value) == f"{method}() missing 1 required positional argument: '{name}'"
    assert getattr(rt, method).__text_signature__ == f"($self, {name})"


@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited")
def test_jobs_of_a_runtime_that_never_runs_are_released():
    class Callback:
        def __call__(self):
            raise AssertionError("must not run")

    async def never():
        raise AssertionError("must not run")

    rt = make(threads=4)
    cb, coro = Callback(), never()
    refs = [weakref.ref(cb), weakref.ref(coro)]
    rt._call_soon(cb)
    rt._spawn_coro(coro)
    del cb, coro
    gc.collect()
    assert all(r() is not None for r in refs)
    del rt
    gc.collect()
    assert all(r() is None for r in refs)


def test_zero_threads_runs_the_loop_but_no_job():
    ran = []
    with running(threads=0) as rt:
        rt._call_soon(lambda: ran.append(1))
    assert ran == []
    # The job is still queued: a later run with workers would run it; here it
    # is released with the runtime.


def test_stop_runs_jobs_still_queued():
    count = 200
    ran = []
    with running(threads=4) as rt:
        gate = threading.Event()

        def blocker():
            gate.wait(WAIT)

        for _ in range(4):
            rt._call_soon_deferred(blocker)
        for i in range(count):
            rt._call_soon_deferred(lambda i=i: ran.append(i))
        gate.set()
    # _run returned only after every queued job ran.
    assert sorted(ran) == list(range(count))


@pytest.mark.parametrize("threads", [1, 4], ids=["1-worker", "4-workers"])
def test_job_queued_just_before_a_stop_runs(threads):
    # The workers are parked when a foreign thread queues a job (waking one)
    # and at once asks for the stop: the woken worker may come back from its
    # park only after the teardown raised the stop flag, and must still find
    # the job before it leaves. Racy, so repeated.
    trials = 100
    lost = 0
    for _ in range(trials):
        rt = kv.Runtime(threads, 1, 1, False, b"")
        loop = LoopThread(rt).start(wait_running=True)
        # Gives the workers time to park; the assertion does not depend on it.
        time.sleep(0.005)
        ran = threading.Event()

        def queue_then_stop():
            rt._call_soon(ran.set)
            rt._stopping = True

        t = threading.Thread(target=queue_then_stop)
        t.start()
        t.join(WAIT)
        assert loop.join() is None
        lost += not ran.is_set()
    assert lost == 0, f"{lost} of {trials} jobs were left unrun"


def test_many_workers_share_the_work():
    idents = set()
    lock = threading.Lock()
    n = 2000
    done = threading.Barrier(2)
    left = [n]

    def job():
        total = 0
        for i in range(2000):
            total += i
        with lock:
            idents.add(threading.get_ident())
            left[0] -= 1
            last = left[0] == 0
        if last:
            done.wait(WAIT)

    with running(threads=8) as rt:
        for _ in range(n):
            rt._call_soon_deferred(job)
        done.wait(WAIT)
    assert left[0] == 0
    assert len(idents) > 1


# ---- the poll loop


def test_stopping_set_before_run_returns_at_once():
    rt = make(threads=2)
    rt._stopping = True
    for _ in range(2):
        loop = LoopThread(rt).start()
        assert loop.join() is None


def test_second_concurrent_run_is_refused():
    with running(threads=1) as rt:
        with pytest.raises(RuntimeError) as info:
            rt._run()
        assert str(info.value) == "Runtime is already running"


def test_run_can_be_repeated():
    rt = make(threads=2)
    for _ in range(3):
        rt._stopping = False
        done = threading.Event()
        rt._call_soon(done.set)
        loop = LoopThread(rt).start()
        assert done.wait(WAIT)
        assert loop.stop() is None


class FakeSock:
    def __init__(self, fd):
        self.fd = fd

    def fileno(self):
        return self.fd


@pytest.fixture
def regular_file():
    with tempfile.TemporaryFile() as f:
        yield f


@pytest.mark.parametrize(
    "case, exc, message",
    [
        ("none", AttributeError, None),
        ("closed", OverflowError, None),
        ("all-ones", RuntimeError, "out of range integral type conversion attempted"),
        ("write-all-ones", RuntimeError, "out of range integral type conversion attempted"),
        ("negative-fd", RuntimeError, "out of range integral type conversion attempted"),
        ("too-wide", OverflowError, "out of range integral type conversion attempted"),
        ("not-int", TypeError, None),
        ("bad-fd", RuntimeError, "Bad file descriptor (os error 9)"),
        ("regular-file", RuntimeError, "Operation not permitted (os error 1)"),
    ],
)
def test_setup_failures_leave_nothing_open(case, exc, message, regular_file):
    rt = make(threads=4)
    good_r, good_w = socket.socketpair()
    closed = socket.socket()
    closed.close()
    readers = {
        "none": None,
        "closed": closed,
        "all-ones": FakeSock(2**32 - 1),
        "write-all-ones": good_r,
        "negative-fd": FakeSock(2**31),
        "too-wide": FakeSock(2**32),
        "not-int": FakeSock("3"),
        "bad-fd": FakeSock(987),
        "regular-file": regular_file,
    }
    rt._ssock_r = readers[case]
    rt._ssock_w = FakeSock(2**32 - 1) if case == "write-all-ones" else good_w
    before = fd_count()
    ran = []
    rt._call_soon(lambda: ran.append(1))
    with pytest.raises(exc) as info:
        rt._run()
    if message is not None:
        assert str(info.value) == message
    assert fd_count() == before
    assert ran == []  # no worker started
    # The runtime is usable afterwards.
    rt._ssock_r, rt._ssock_w = good_r, good_w
    rt._stopping = True
    assert rt._run() is None
    assert fd_count() == before
    good_r.close()
    good_w.close()


@pytest.mark.parametrize("threads", [2**40, 2**61, 2**64 - 1], ids=["2**40", "2**61", "word-max"])
def test_a_pool_no_memory_holds_is_refused_before_anything_starts(run_short_of_memory, threads):
    out = run_short_of_memory(
        f"""
        import os, socket
        import korvane._korvane as kv

        def fd_count():
            return len(os.listdir("/proc/self/fd"))

        rt = kv.Runtime({threads}, 1, 1, False, b"")
        r, w = socket.socketpair()
        rt._ssock_r, rt._ssock_w = r, w
        ran = []
        rt._call_soon(lambda: ran.append(1))

        def run():
            try:
                rt._run()
            except MemoryError as e:
                return type(e).__name__

        first = run()  # a sanitizer may open its log at the first refusal
        before = fd_count()
        print(first, [run(), run()], fd_count() == before, ran)
        print(r.fileno() >= 0, w.fileno() >= 0)
        """
    )
    assert out == ["MemoryError ['MemoryError', 'MemoryError'] True []", "True True"]


def test_a_pool_whose_threads_cannot_all_start_is_refused(run_short_of_memory):
    out = run_short_of_memory(
        """
        import os, socket
        import korvane._korvane as kv
        from loopkit import address_space

        rt = kv.Runtime(64, 1, 1, False, b"")
        r, w = socket.socketpair()
        rt._ssock_r, rt._ssock_w = r, w
        before = len(os.listdir("/proc/self/fd"))
        # Room for the pool of 64, not for one thread's stack.
        with address_space(1 << 20):
            try:
                rt._run()
            except RuntimeError as e:
                print(repr(e), len(os.listdir("/proc/self/fd")) == before)
        """
    )
    assert out == ["RuntimeError('failed to spawn thread') True"]


def test_run_leaves_no_descriptor_and_keeps_the_sockets():
    rt = make(threads=2)
    loop = LoopThread(rt)
    before = fd_count()
    loop.start()
    done = threading.Event()
    rt._call_soon(done.set)
    assert done.wait(WAIT)
    rt._stopping = True
    loop.thread.join(WAIT)
    assert not loop.thread.is_alive() and loop.error is None
    assert fd_count() == before
    # The signal sockets still work for their owners.
    loop.wsock.send(b"x")
    assert loop.rsock.recv(1) == b"x"
    loop.rsock.close()
    loop.wsock.close()


def test_stopping_false_still_wakes_the_loop():
    rt = make(threads=1)
    loop = LoopThread(rt).start()
    rt._stopping = False  # wakes the loop once; it goes on
    done = threading.Event()
    rt._call_soon(done.set)
    assert done.wait(WAIT)
    assert loop.thread.is_alive()
    assert loop.stop() is None


def test_signal_interrupting_the_wait_ends_the_loop():
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signal handlers need the main thread")
    old = signal.signal(signal.SIGUSR1, lambda *a: None)
    try:
        rt = make(threads=2)
        loop = LoopThread(rt).start()
        ready = threading.Event()
        rt._call_soon(ready.set)
        assert ready.wait(WAIT)
        # Keep interrupting until the loop notices (the first signal may land
        # before it waits); no byte finds an Event, so the loop ends.
        for _ in range(200):
            signal.pthread_kill(loop.ident, signal.SIGUSR1)
            loop.thread.join(0.05)
            if not loop.thread.is_alive():
                break
        assert loop.join() is None
        assert rt._stopping is False
    finally:
        signal.signal(signal.SIGUSR1, old)


# ---- the coroutine driver


def test_coroutine_yielding_none_three_times_is_stepped_four_times():
    steps = []
    done = threading.Event()

    class Probe:
        def __init__(self):
            self.gen = self.run()

        def run(self):
            for i in range(3):
                steps.append(i)
                got = yield None
                assert got is None
            steps.append(3)
            done.set()

        def send(self, value):
            return self.gen.send(value)

    with running(threads=1) as rt:
        rt._spawn_coro(Probe())
        assert done.wait(WAIT)
    assert steps == [0, 1, 2, 3]


def test_none_yield_after_a_wait_for_several_events_resumes_with_none():
    sent = []
    done = threading.Event()
    e1, e2 = kv.Event(), kv.Event()
    e1.set()
    e2.set()

    def task():
        sent.append((yield kv.Waiter(e1, e2)))
        sent.append((yield None))
        sent.append((yield None))
        done.set()

    with running(threads=1) as rt:
        rt._spawn_coro(task())
        assert done.wait(WAIT)
    assert sent == [[None, None], None, None]


@contextlib.contextmanager
def holding_workers(rt, n):
    """Keeps `n` workers in a job that waits until the block ends, so that
    work queued meanwhile runs on the other workers alone."""
    entered = threading.Semaphore(0)
    gate = threading.Event()
    for _ in range(n):
        rt._call_soon(lambda: (entered.release(), gate.wait(WAIT)))
    try:
        for _ in range(n):
            assert entered.acquire(timeout=WAIT)
        yield
    finally:
        gate.set()


@pytest.mark.parametrize("threads", [1, 4], ids=["1-worker", "3-of-4-workers-held"])
def test_none_yield_steps_again_only_after_the_jobs_its_worker_holds(threads):
    # Before each yield the task queues a job on its worker's own deque, and
    # another task on the same worker yields None before it; both run
    # before the task's next step.
    order = []
    done = threading.Event()

    async def other():
        for i in range(3):
            order.append(f"other {i}")
            await yield_none()

    async def task():
        rt._spawn_coro(other())  # from the worker: onto its own deque
        for i in range(3):
            rt._call_soon(lambda i=i: order.append(f"job {i}"))
            await yield_none()
            order.append(f"step {i}")
        done.set()

    with running(threads) as rt, holding_workers(rt, threads - 1):
        rt._spawn_coro(task())
        assert done.wait(WAIT)
    assert order == [f"{what} {i}" for i in range(3) for what in ("job", "other", "step")]


@pytest.mark.parametrize("threads", [1, 4], ids=["1-worker", "3-of-4-workers-held"])
def test_none_yields_reach_the_global_queue_within_a_bounded_number_of_steps(threads):
    # A None yield keeps the task on its worker; the global queue is still
    # served while the task goes on yielding.
    ran = threading.Event()
    steps = []

    async def task():
        rt._call_soon_deferred(ran.set)
        for i in range(10_000):
            if ran.is_set():
                break
            await yield_none()
        steps.append(i)

    with running(threads) as rt, holding_workers(rt, threads - 1):
        rt._spawn_coro(task())
        assert ran.wait(WAIT)
    assert steps and steps[0] < 10_000 - 1, "the global job waited for the task to end"


@pytest.mark.parametrize("threads", [1, 4], ids=["1-worker", "3-of-4-workers-held"])
def test_checkpoint_resumes_next_on_its_own_worker(threads):
    # A checkpoint's resumption is its worker's next job: ahead of a job
    # queued before it on the worker's own deque, and of the global queue.
    order = []
    done = threading.Event()

    async def task():
        rt._call_soon_deferred(lambda: (order.append("global"), done.set()))
        rt._call_soon(lambda: order.append("own"))
        worker = threading.get_ident()
        await kv.Waiter.checkpoint()
        order.append(("after", threading.get_ident() == worker))

    with running(threads) as rt, holding_workers(rt, threads - 1):
        rt._spawn_coro(task())
        assert done.wait(WAIT)
    assert order == [("after", True), "own", "global"]


def test_thousands_of_coroutines_on_eight_workers():
    n = 3000
    finished = []
    lock = threading.Lock()
    all_done = threading.Event()

    async def task(i):
        for _ in range(5):
            await yield_none()
        with lock:
            finished.append(i)
            if len(finished) == n:
                all_done.set()
        return i

    with running(threads=8) as rt:
        for i in range(n):
            rt._spawn_coro(task(i))
        assert all_done.wait(WAIT * 2)
    assert sorted(finished) == list(range(n))


def test_yielding_a_foreign_object_throws_type_error_back():
    got = []
    done = threading.Event()

    @types_coroutine
    def bad():
        try:
            yield 42
        except TypeError as e:
            got.append(str(e))
        yield None  # goes on normally after catching it
        done.set()

    with running(threads=2) as rt:
        rt._spawn_coro(bad())
        assert done.wait(WAIT)
    assert got == [
        "cannot await 42 on the korvane runtime: coroutines may only yield korvane `Waiter` "
        "objects (a stock `asyncio.Future` yields itself and is not drivable here)"
    ]


def types_coroutine(f):
    import types

    return types.coroutine(f)


@pytest.mark.parametrize("context", [True, False])
def test_context_flag(context):
    var = contextvars.ContextVar("var", default="unset")
    seen = []
    done = threading.Event()

    async def task():
        seen.append(var.get())
        var.set("task")
        await yield_none()
        seen.append(var.get())
        done.set()

    with running(threads=1, context=context) as rt:
        token = var.set("spawner")
        try:
            rt._spawn_coro(task())
            var.set("after-spawn")
        finally:
            var.reset(token)
        assert done.wait(WAIT)
    if context:
        # The task runs in a copy taken at spawn time, kept across its steps.
        assert seen == ["spawner", "task"]
    else:
        # The task runs in the worker's own context.
        assert seen[0] == "unset" and seen[1] == "task"


def test_context_true_throw_steps_run_in_a_fresh_copy():
    var = contextvars.ContextVar("var", default="unset")
    seen = []
    done = threading.Event()

    @types_coroutine
    def task():
        var.set("before")
        try:
            yield 42  # TypeError thrown back in a throw step
        except TypeError:
            var.set("in-except")
            seen.append(var.get())
        yield None
        seen.append(var.get())
        done.set()

    with running(threads=1, context=True) as rt:
        rt._spawn_coro(task())
        assert done.wait(WAIT)
    assert seen == ["in-except", "before"]


REPORT_PRELUDE = """
import sys, threading
sys.path.insert(0, {tests!r})
from loopkit import running, WAIT
import korvane._korvane as kv
"""


def run_report(run_py, body):
    code = REPORT_PRELUDE.format(tests=os.path.dirname(__file__)) + body
    p = run_py(code)
    assert p.returncode == 0, p.stderr
    return p


def test_unhandled_error_line_and_traceback(run_py):
    p = run_report(
        run_py,
        """
done = threading.Event()
async def boom():
    done.set()
    raise ValueError("bad value")
with running(threads=2) as rt:
    c = boom()
    r = repr(c)
    rt._spawn_coro(c)
    assert done.wait(WAIT)
    fin = threading.Event()
    rt._call_soon_deferred(fin.set)
    assert fin.wait(WAIT)
print("REPR", r)
""",
    )
    lines = p.stdout.splitlines()
    repr_line = [l for l in lines if l.startswith("REPR ")][0][5:]
    assert f"UNHANDLED COROUTINE ERROR {repr_line}" in lines
    assert "ValueError: bad value" in p.stderr and "Traceback" in p.stderr


def test_unhandled_throw_line(run_py):
    p = run_report(
        run_py,
        """
import types
@types.coroutine
def bad():
    yield 42
with running(threads=1) as rt:
    c = bad()
    r = repr(c)
    rt._spawn_coro(c)
    fin = threading.Event()
    rt._call_soon_deferred(fin.set)
    assert fin.wait(WAIT)
print("REPR", r)
""",
    )
    lines = p.stdout.splitlines()
    repr_line = [l for l in lines if l.startswith("REPR ")][0][5:]
    assert f"UNHANDLED COROUTINE THROW {repr_line}" in lines
    assert "TypeError: cannot await 42 on the korvane runtime" in p.stderr


@pytest.mark.parametrize("raised", ["SystemExit(7)", "KeyboardInterrupt('ki')"],
                         ids=["SystemExit", "KeyboardInterrupt"])
@pytest.mark.parametrize("step, word", [("send", "ERROR"), ("throw", "THROW")])
def test_exit_exceptions_end_only_their_task(run_py, step, word, raised):
    # Escaping a worker, neither exception may end (or crash) the process:
    # each is displayed and the runtime goes on.
    p = run_report(
        run_py,
        f"""
import types
@types.coroutine
def task():
    if {step!r} == "throw":
        try:
            yield 42  # thrown back into the coroutine as a TypeError
        except TypeError:
            pass
    raise {raised}
with running(threads=1) as rt:
    rt._spawn_coro(task())
    fin = threading.Event()
    rt._call_soon_deferred(fin.set)
    assert fin.wait(WAIT)
    again = threading.Event()
    rt._call_soon(again.set)
    assert again.wait(WAIT)
print("STILL RUNNING")
""",
    )
    lines = p.stdout.splitlines()
    assert any(l.startswith(f"UNHANDLED COROUTINE {word} ") for l in lines), p.stdout
    assert "STILL RUNNING" in lines
    assert raised.split("(")[0] in p.stderr and "Traceback" in p.stderr


def test_spawning_a_non_coroutine_reports_error(run_py):
    p = run_report(
        run_py,
        """
with running(threads=1) as rt:
    rt._spawn_coro(5)
    fin = threading.Event()
    rt._call_soon_deferred(fin.set)
    assert fin.wait(WAIT)
""",
    )
    assert "UNHANDLED COROUTINE ERROR 5" in p.stdout.splitlines()
    assert "AttributeError" in p.stderr


@pytest.mark.parametrize(
    "repr_body, shown, hook",
    [
        ('raise KeyError("no repr")', "<unprintable Ugly object>", ["KeyError"]),
        # A NUL is kept and a lone surrogate escaped; neither is a failure.
        ('return "x\\x00y\\ud800z"', "x\x00y\\ud800z", []),
    ],
    ids=["repr-raises", "repr-with-nul-and-surrogate"],
)
def test_report_line_of_an_odd_repr(run_py, repr_body, shown, hook):
    p = run_report(
        run_py,
        f"""
class Ugly:
    def __repr__(self):
        {repr_body}
    def send(self, v):
        raise ValueError("x")
seen = []
sys.unraisablehook = lambda u: seen.append(u.exc_type.__name__)
with running(threads=1) as rt:
    rt._spawn_coro(Ugly())
    fin = threading.Event()
    rt._call_soon_deferred(fin.set)
    assert fin.wait(WAIT)
print("HOOK", seen)
""",
    )
    assert f"UNHANDLED COROUTINE ERROR {shown}" in p.stdout.splitlines()
    assert f"HOOK {hook}" in p.stdout.splitlines()


def test_report_lines_do_not_interleave(run_py):
    p = run_report(
        run_py,
        """
async def boom():
    raise ValueError("x")
import io, contextlib
sys.stderr = io.StringIO()  # keep the tracebacks out of the pipe
with running(threads=8) as rt:
    for _ in range(300):
        rt._spawn_coro(boom())
    fin = threading.Event()
    rt._call_soon_deferred(fin.set)
    assert fin.wait(WAIT)
""",
    )
    lines = [l for l in p.stdout.splitlines() if l]
    assert len(lines) == 300
    assert all(l.startswith("UNHANDLED COROUTINE ERROR <coroutine object") and l.endswith(">") for l in lines)


def test_process_exits_cleanly_with_a_runtime_still_running(run_py):
    # Workers that re-attach while the interpreter shuts down are ended by
    # the interpreter; that must not abort the process.
    p = run_py(
        """
import socket, threading, time, types
import korvane._korvane as kv
rt = kv.Runtime(4, 1, 1, False, b"")
r, w = socket.socketpair()
r.setblocking(False)
w.setblocking(False)
rt._ssock_r, rt._ssock_w = r, w
threading.Thread(target=rt._run, daemon=True).start()
started = threading.Event()

@types.coroutine
def again():
    yield None

async def spin():
    while True:
        started.set()
        time.sleep(0.001)
        await again()

for _ in range(8):
    rt._spawn_coro(spin())
assert started.wait(30)
time.sleep(0.05)
print("exiting")
"""
    )
    assert p.returncode == 0, p.stderr
    assert "terminate" not in p.stderr
    assert p.stdout.strip() == "exiting"
