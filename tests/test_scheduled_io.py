import ctypes
import os
import socket
import tempfile
import threading
import time

import pytest

import korvane._korvane as kv
from conftest import TESTS, WAIT, LoopThread, drain, run_isolated


@pytest.fixture
def pair():
    a, b = socket.socketpair()
    a.setblocking(False)
    b.setblocking(False)
    yield a, b
    a.close()
    b.close()


class Armed:
    """A task that arms one side and awaits what it got; `armed` is set once
    the arm has run, `done` once the await returned."""

    def __init__(self, rt, arm):
        self.armed = threading.Event()
        self.done = threading.Event()
        self.results = []

        async def task():
            w = arm()
            self.results.append(w)
            self.armed.set()
            if w is not None:
                self.results.append(await w)
            self.done.set()

        rt._spawn_coro(task())
        assert self.armed.wait(WAIT)


def test_no_runtime_installed(run_py):
    p = run_py(
        "import korvane._korvane as kv\n"
        "try:\n    kv.ScheduledIO(0)\n"
        "except kv.RuntimeNotInitializedError as e:\n    print('refused', e.args)\n"
    )
    assert p.returncode == 0, p.stderr
    assert p.stdout.strip() == "refused ()"


def test_installed_but_not_running(installed_runtime, pair):
    with pytest.raises(RuntimeError) as info:
        kv.ScheduledIO(pair[0].fileno())
    assert str(info.value) == "runtime is not running"


@pytest.mark.parametrize(
    "kind, message",
    [("negative", "Bad file descriptor (os error 9)"),
     ("regular-file", "Operation not permitted (os error 1)")],
)
def test_registration_failures(installed_loop, kind, message):
    with tempfile.TemporaryFile() as f:
        fd = -1 if kind == "negative" else f.fileno()
        with pytest.raises(RuntimeError) as info:
            kv.ScheduledIO(fd)
        assert str(info.value) == message


def test_argument_errors(installed_loop):
    with pytest.raises(TypeError) as info:
        kv.ScheduledIO("3")
    assert info.value.__notes__ == ["while processing 'fd'"]
    with pytest.raises(TypeError):
        kv.ScheduledIO()


def test_second_registration_of_an_open_descriptor(installed_loop, pair):
    first = kv.ScheduledIO(pair[0].fileno())
    with pytest.raises(RuntimeError) as info:
        kv.ScheduledIO(pair[0].fileno())
    assert str(info.value) == "File exists (os error 17)"
    first.close()
    second = kv.ScheduledIO(pair[0].fileno())  # free again after close()
    second.close()


def test_read_wait_resumes_on_data_not_on_write_events(installed_loop, pair):
    rt = installed_loop.rt
    a, b = pair
    io = kv.ScheduledIO(a.fileno())
    # The socket is writable at once: that write event must not resume a reader.
    t = Armed(rt, io._arm_r)
    assert isinstance(t.results[0], kv.Waiter)
    drain(rt)  # the loop has had its chance to report the write event
    assert not t.done.is_set()
    b.send(b"x")
    assert t.done.wait(WAIT)
    assert t.results[1] is None
    io.close()


def test_peer_close_resumes_both_sides(installed_loop, pair):
    rt = installed_loop.rt
    a, b = pair
    io = kv.ScheduledIO(a.fileno())
    io.consume_w()
    t = Armed(rt, io._arm_r)
    b.close()
    assert t.done.wait(WAIT)
    # The hang-up closes both sides: every arm now answers at once.
    assert io._arm_r() is None and io._arm_w() is None
    io.close()


def test_write_readiness_and_consume(installed_loop, pair):
    rt = installed_loop.rt
    io = kv.ScheduledIO(pair[0].fileno())
    t = Armed(rt, io._arm_w)
    assert t.done.wait(WAIT)
    # Once the loop reported WRITABLE, arming answers at once until consumed.
    assert io._arm_w() is None
    assert io._arm_w_cb(lambda: None) is True
    assert io.consume_w() is True
    assert io.consume_w() is False
    assert isinstance(io._arm_w(), kv.Waiter)
    io.close()


def test_callbacks_run_on_the_loop_thread(installed_loop, pair):
    a, b = pair
    io = kv.ScheduledIO(a.fileno())
    ran = threading.Event()
    where = []
    replaced = []
    assert io._arm_r_cb(lambda: replaced.append(1)) is False
    assert io._arm_r_cb(lambda: (where.append(threading.get_ident()), ran.set())) is False
    b.send(b"x")
    assert ran.wait(WAIT)
    assert where == [installed_loop.ident]
    assert replaced == []  # the replaced callback is released, never called
    io.close()


def test_callback_errors_go_to_the_unraisable_hook(installed_loop, pair):
    import sys

    a, b = pair
    io = kv.ScheduledIO(a.fileno())
    seen = []
    ran = threading.Event()
    old = sys.unraisablehook
    sys.unraisablehook = lambda u: (seen.append(u.exc_type), ran.set())
    try:
        io._arm_r_cb(lambda: 1 / 0)
        b.send(b"x")
        assert ran.wait(WAIT)
    finally:
        sys.unraisablehook = old
    assert seen == [ZeroDivisionError]
    # The loop went on.
    drain(installed_loop.rt)
    io.close()


def test_second_arm_replaces_the_first_event(installed_loop, pair):
    rt = installed_loop.rt
    a, b = pair
    io = kv.ScheduledIO(a.fileno())
    first = Armed(rt, io._arm_r)
    second = Armed(rt, io._arm_r)
    b.send(b"x")
    assert second.done.wait(WAIT)
    drain(rt)
    # The first arm's Event was released unset: its task is not resumed.
    assert not first.done.is_set()
    io.close()


def test_close_resumes_waiters_and_answers_every_later_arm(installed_loop, pair):
    rt = installed_loop.rt
    io = kv.ScheduledIO(pair[0].fileno())
    t = Armed(rt, io._arm_r)
    cb_ran = threading.Event()
    cb_thread = []
    assert io._arm_r_cb(lambda: (cb_thread.append(threading.get_ident()), cb_ran.set())) is False
    assert io.close() is None
    assert t.done.wait(WAIT) and t.results[1] is None
    assert cb_ran.wait(WAIT)
    assert cb_thread[0] != installed_loop.ident  # run as a job on a worker
    assert io._arm_r() is None and io._arm_w() is None
    called = []
    assert io._arm_r_cb(lambda: called.append(1)) is True
    assert io.close() is None  # idempotent
    drain(rt)
    assert called == []
    # The descriptor itself stays open.
    pair[1].send(b"y")
    assert pair[0].recv(1) == b"y"


def test_close_from_inside_its_own_callback(installed_loop, pair):
    a, b = pair
    io = kv.ScheduledIO(a.fileno())
    closed = threading.Event()
    io._arm_r_cb(lambda: (io.close(), closed.set()))
    b.send(b"x")
    assert closed.wait(WAIT)
    drain(installed_loop.rt)
    assert io._arm_r() is None


def wait_for_loop_event(io):
    """Returns once the loop has recorded a new event for `io` (write bits
    come back with every event of a writable socket)."""
    deadline = time.monotonic() + WAIT
    while not io.consume_w():
        assert time.monotonic() < deadline, "no event reached the descriptor"
        time.sleep(0.001)


def test_clear_only_without_a_newer_event(installed_loop, pair):
    rt = installed_loop.rt
    a, b = pair
    io = kv.ScheduledIO(a.fileno())
    # Fresh: both ticks 0, so clear_r clears (there is nothing to clear yet).
    io.clear_r()
    b.send(b"x")
    assert Armed(rt, io._arm_r).done.wait(WAIT)
    assert io._arm_r() is None  # ready: records the tick
    io.clear_r()  # no event since: clears the read bits
    assert isinstance(io._arm_r(), kv.Waiter)

    io.consume_w()  # before the send: its event brings the write bits back
    b.send(b"y")
    wait_for_loop_event(io)
    assert io._arm_r() is None  # records the newest tick
    b.send(b"z")
    wait_for_loop_event(io)
    io.clear_r()  # an event came after the arm: the bits stay
    assert io._arm_r() is None
    assert io.consume_r() is True
    io.close()


def test_teardown_closes_registered_descriptors_without_resuming(installed_runtime, pair):
    rt = installed_runtime
    rt._stopping = False
    loop = LoopThread(rt).start(wait_running=True)
    io = kv.ScheduledIO(pair[0].fileno())
    t = Armed(rt, io._arm_r)
    called = []
    io._arm_r_cb(lambda: called.append(1))
    abandoned = kv.ScheduledIO(pair[1].fileno())
    del abandoned  # dropped without close(): still registered until teardown
    assert loop.stop() is None
    assert not t.done.is_set()
    assert called == []
    assert io._arm_r() is None and io._arm_r_cb(print) is True
    assert io.close() is None
    # After the teardown the descriptors are free for a new run.
    rt._stopping = False
    loop = LoopThread(rt).start(wait_running=True)
    again = [kv.ScheduledIO(pair[0].fileno()), kv.ScheduledIO(pair[1].fileno())]
    for s in again:
        s.close()
    assert loop.stop() is None


def test_subclass(installed_loop, pair):
    class Sub(kv.ScheduledIO):
        pass

    s = Sub(pair[0].fileno())
    assert isinstance(s, kv.ScheduledIO)
    assert isinstance(s._arm_w() or kv.Waiter(), kv.Waiter)
    s.close()


@pytest.mark.parametrize(
    "timeout, exc, message",
    [(2**32, OverflowError, "out of range integral type conversion attempted"),
     (-1, OverflowError, None), (1.5, TypeError, None)],
    ids=["2**32", "-1", "float"],
)
def test_arm_timeout_argument(installed_loop, pair, timeout, exc, message):
    io = kv.ScheduledIO(pair[0].fileno())
    try:
        with pytest.raises(exc) as info:
            io._arm_r(timeout)
        if message:
            assert str(info.value) == message
        assert info.value.__notes__ == ["while processing 'timeout'"]
        assert isinstance(io._arm_r(timeout=0), kv.Waiter)
    finally:
        io.close()


# ---- descriptors whose number outlives, or no longer names, their file

# A subprocess: an event for a record that was let go of would write into
# freed memory, and the process may die of it.
OUTLIVED_PRELUDE = """
import faulthandler, os, socket, subprocess, sys, threading
sys.path.insert(0, {tests!r})
import korvane._korvane as kv
from loopkit import WAIT, LoopPasses, LoopThread

faulthandler.dump_traceback_later(WAIT * 2, exit=True)
rt = kv.Runtime(2, 1, 1, False, b"")
kv.set_runtime(rt)
loop = LoopThread(rt).start(wait_running=True)
passes = LoopPasses()

def nonblocking_pair():
    a, b = socket.socketpair()
    a.setblocking(False)
    b.setblocking(False)
    return a, b
"""

OUTLIVED_ROUNDS = """
ROUNDS, OTHERS = 100, 8
pairs = [nonblocking_pair() for _ in range(ROUNDS)]
if {keeper!r} == "dup":
    kept = [os.dup(x.fileno()) for x, _ in pairs]
    release_kept = lambda: [os.close(d) for d in kept]
else:
    child = subprocess.Popen(["sleep", "600"], pass_fds=[x.fileno() for x, _ in pairs])
    release_kept = lambda: (child.kill(), child.wait())
false_wakes = 0
for x, y in pairs:
    io = kv.ScheduledIO(x.fileno())
    x.close()  # the owner closes the number first; the open file lives on
    io.close()
    passes.wait()
    passes.wait()  # the loop has let go of what close() parked
    del io  # the last reference: its memory goes back to this thread
    woken = []
    others = []
    for i in range(OTHERS):
        a, b = nonblocking_pair()
        s = kv.ScheduledIO(a.fileno())
        # Bound now: close() below hands the callback to a worker, which may
        # run it after the next round began.
        assert s._arm_r_cb(lambda woken=woken: woken.append(1)) is False
        others.append((a, b, s))
    y.send(b"x")  # readiness of the file that outlived its number
    passes.wait()
    false_wakes += len(woken)
    for a, b, s in others:
        s.close()
        a.close()
        b.close()
    y.close()  # and its hang-up
    passes.wait()
release_kept()
passes.wait()
passes.close()
assert loop.stop() is None
print("false wakes", false_wakes)
"""


@pytest.mark.parametrize("keeper", ["dup", "child-pass-fds"])
def test_events_of_a_file_that_outlived_its_number_reach_no_other_record(run_py, keeper):
    body = OUTLIVED_PRELUDE.format(tests=TESTS) + OUTLIVED_ROUNDS.format(keeper=keeper)
    assert run_isolated(run_py, body) == ["false wakes 0"]


def readable_descriptor(kind):
    """A new descriptor that can be made readable from outside: (fd, make it
    readable, close it)."""
    if kind == "socket":
        a, b = socket.socketpair()
        a.setblocking(False)
        return a.fileno(), lambda: b.send(b"x"), lambda: (a.close(), b.close())
    fd = os.eventfd(0, os.EFD_NONBLOCK | os.EFD_CLOEXEC)
    return fd, lambda: os.eventfd_write(fd, 1), lambda: os.close(fd)


# Eventfds all share one inode, so only the number's other registration can
# tell that it names another file now.
@pytest.mark.parametrize("kind", ["socket", "eventfd"])
def test_close_after_the_number_was_reused_leaves_the_new_registration(installed_loop, kind):
    rt = installed_loop.rt
    fd, _, close_first = readable_descriptor(kind)
    first = kv.ScheduledIO(fd)
    close_first()  # the owner closes the number before close()
    fd_again, make_readable, close_second = readable_descriptor(kind)
    try:
        assert fd_again == fd  # the lowest free number comes back
        second = kv.ScheduledIO(fd_again)
        assert first.close() is None
        with pytest.raises(RuntimeError) as info:
            kv.ScheduledIO(fd_again)
        assert str(info.value) == "File exists (os error 17)"
        t = Armed(rt, second._arm_r)
        assert isinstance(t.results[0], kv.Waiter)
        make_readable()
        assert t.done.wait(WAIT)
        second.close()
        again = kv.ScheduledIO(fd_again)  # free once its own close() ran
        again.close()
    finally:
        close_second()


def wakes_on_readiness(rt, io, make_readable):
    """Whether a task armed on io's read side is resumed by the readiness
    that make_readable brings: the registration is live, under its own
    token."""
    t = Armed(rt, io._arm_r)
    assert isinstance(t.results[0], kv.Waiter)
    make_readable()
    return t.done.wait(WAIT)


# How a number's earlier record ends before the next file takes the number:
# closed after its owner closed the file, or dropped without close().
@pytest.mark.parametrize("earlier", ["closed-after-its-file", "dropped"])
@pytest.mark.parametrize("kind", ["socket", "eventfd"])
def test_a_number_is_registrable_again_once_its_own_records_are_closed(installed_loop, kind, earlier):
    rt = installed_loop.rt
    fd, _, close_first = readable_descriptor(kind)
    first = kv.ScheduledIO(fd)
    close_first()
    if earlier == "dropped":
        del first  # still registered, until teardown, for a file now gone
    for _ in range(3):
        # Each new file on the number: registered, closed, registered again,
        # as a server that makes a ScheduledIO for every wait does.
        fd_again, make_readable, close_again = readable_descriptor(kind)
        try:
            assert fd_again == fd  # the lowest free number comes back
            kv.ScheduledIO(fd_again).close()
            if earlier == "closed-after-its-file":
                assert first.close() is None  # not this number's entry any more
            again = kv.ScheduledIO(fd_again)
            assert wakes_on_readiness(rt, again, make_readable)
            again.close()
        finally:
            close_again()


def test_an_entry_left_by_a_closed_record_is_taken_over(installed_loop, pair):
    # A duplicate keeps the file, and with it the entry of the number, alive
    # after the number was closed: close() cannot remove it. Once the file is
    # back on that number, a new record takes the entry over.
    rt = installed_loop.rt
    a, b = pair
    fd = a.fileno()
    kept = os.dup(fd)
    try:
        first = kv.ScheduledIO(fd)
        a.close()
        assert first.close() is None
        b.send(b"x")  # readiness for the left entry: reaches no record
        drain(rt)
        assert os.read(kept, 16) == b"x"
        assert os.dup2(kept, fd) == fd
        second = kv.ScheduledIO(fd)
        with pytest.raises(RuntimeError) as info:
            kv.ScheduledIO(fd)  # the entry is an open record's now
        assert str(info.value) == "File exists (os error 17)"
        assert wakes_on_readiness(rt, second, lambda: b.send(b"y"))
        assert first._arm_r() is None  # closed for good
        second.close()
        os.close(fd)
    finally:
        os.close(kept)


class Mallinfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                     "uordblks", "fordblks", "keepcost")
    ]


def native_heap_in_use():
    """A reading of the bytes the C allocator has handed out, or None where
    something else serves malloc (a sanitizer)."""
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = Mallinfo2
    libc.malloc.restype = ctypes.c_void_p
    libc.free.argtypes = [ctypes.c_void_p]
    before = libc.mallinfo2().uordblks
    blocks = [libc.malloc(1024) for _ in range(256)]
    # Half of it at least: a few blocks come out of the thread cache, which
    # counts as in use already.
    counted = libc.mallinfo2().uordblks - before >= 128 * 1024
    for p in blocks:
        libc.free(p)
    return (lambda: libc.mallinfo2().uordblks) if counted else None


def quiet_descriptor(kind):
    """A registrable descriptor that brings no event of its own (a pipe's
    read end), or one that does (a socket, writable at once): (fd, close
    it, close what is left)."""
    if kind == "pipe":
        r, w = os.pipe()
        return r, lambda: os.close(r), lambda: os.close(w)
    a, b = socket.socketpair()
    return a.fileno(), a.close, b.close


@pytest.mark.parametrize("kind", ["pipe", "socket"])
def test_records_closed_after_their_file_are_let_go_of_while_running(installed_loop, kind):
    # The owner closing the descriptor first, as a server may for every
    # connection: the record must go with its object, whatever the loop does
    # meanwhile (a pipe's read end brings it no event at all).
    in_use = native_heap_in_use()
    if in_use is None:
        pytest.skip("the C allocator's figures are not malloc's here")

    def close_after_the_owner(n):
        for _ in range(n):
            fd, close_file, close_rest = quiet_descriptor(kind)
            io = kv.ScheduledIO(fd)
            close_file()
            io.close()
            close_rest()

    close_after_the_owner(2_000)
    before = in_use()
    close_after_the_owner(20_000)
    # Kept, 20,000 records would hold over 5 MB.
    assert in_use() - before < 1_000_000


# ---- a forked child of the process that runs the loop

FORK_BODY = """
import os, socket, sys, threading, warnings
sys.path.insert(0, {tests!r})
import korvane._korvane as kv
from loopkit import WAIT, LoopThread

# The loop and its workers are threads: forking them is what is under test.
warnings.filterwarnings("ignore", category=DeprecationWarning)
rt = kv.Runtime(2, 1, 1, False, b"")
kv.set_runtime(rt)
loop = LoopThread(rt).start(wait_running=True)
a, b = socket.socketpair()
c, d = socket.socketpair()
for s in (a, c):
    s.setblocking(False)
io = kv.ScheduledIO(a.fileno())
armed, resumed = threading.Event(), threading.Event()

async def reader():
    w = io._arm_r()
    armed.set()
    if w is not None:
        await w
    resumed.set()

rt._spawn_coro(reader())
assert armed.wait(WAIT)
pid = os.fork()
if pid == 0:
    code = 0
    try:
        kv.ScheduledIO(c.fileno())  # writable at once: an event the parent would get
        code = 3
    except RuntimeError as e:
        code = 0 if str(e) == "runtime is not running" else 4
    io.close()
    os._exit(code)
_, status = os.waitpid(pid, 0)
print("child", os.waitstatus_to_exitcode(status))
print("parent unaffected", not resumed.is_set())
b.send(b"x")
print("resumed", resumed.wait(WAIT))
io.close()
assert loop.stop() is None
"""


def test_a_forked_child_leaves_the_parents_epoll_set_alone(run_py):
    lines = run_isolated(run_py, FORK_BODY.format(tests=TESTS))
    assert lines == ["child 0", "parent unaffected True", "resumed True"]
