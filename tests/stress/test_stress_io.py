"""Readiness under load: tasks read and write several socket pairs through
ScheduledIO while foreign threads write and read the other ends, then the
descriptors are closed while tasks wait on them. ScheduledIO registers with
the installed runtime, so these run on it."""

import os
import random
import socket
import threading

import pytest

import korvane._korvane as kv
from conftest import TESTS, WAIT, drain, run_isolated
from stresskit import Crew, Tally, no_report, scaled

SMALL_BUFFER = 4096  # small socket buffers: many EAGAINs, many edges


def small_pair():
    a, b = socket.socketpair()
    for s in (a, b):
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, SMALL_BUFFER)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SMALL_BUFFER)
    a.setblocking(False)
    b.settimeout(WAIT)
    return a, b


# "one-reader": one reader task per descriptor, waiting without a timeout, so
# a lost readiness event leaves it waiting for good. "contended": three
# reader tasks per descriptor whose arms replace each other's Event, each
# waiting with a timeout so that a replaced one comes back to arm again.
# "callback": one foreign thread per descriptor reads, woken by a read
# callback that the loop thread calls.
MODES = {"one-reader": (1, None, False), "contended": (3, 20_000, False), "callback": (1, None, True)}


@pytest.mark.parametrize("mode", list(MODES))
def test_tasks_and_threads_move_every_byte_through_readiness_then_close_wakes_the_waiters(
    installed_loop, mode, capfd
):
    rt = installed_loop.rt
    readers_each, timeout, by_callback = MODES[mode]
    n_pairs, writers_each = 8, 2
    in_each, out_total = scaled(100_000), scaled(200_000)
    pairs = [small_pair() for _ in range(n_pairs)]
    ios = []
    try:
        ios.extend(kv.ScheduledIO(a.fileno()) for a, _ in pairs)
        lock = threading.Lock()
        # Writer thread w of every pair writes in_each bytes of value w + 1;
        # counts[p][v] is how many bytes of value v the tasks read from p.
        counts = [[0] * 256 for _ in range(n_pairs)]
        received = [0] * n_pairs
        in_total = writers_each * in_each
        read_done, written_done = Tally(n_pairs * readers_each), Tally(n_pairs)
        failures = []

        def take(p, k):
            # One read after an arm found the side ready, of a varying size.
            # On an empty socket the bits are cleared, unless an event came
            # since the arm, which the next arm then sees.
            try:
                data = pairs[p][0].recv(1 + (received[p] + k) % 2048)
            except BlockingIOError:
                ios[p].clear_r()
                return
            if not data:
                failures.append(("peer closed", p))
                return
            with lock:
                received[p] += len(data)
                for v in set(data):
                    counts[p][v] += data.count(v)

        def unfinished(p):
            with lock:
                return received[p] < in_total and not failures

        async def reader(p, k):
            while unfinished(p):
                w = ios[p]._arm_r(timeout)
                if w is not None:
                    await w  # ready now, or timed out: arm again
                else:
                    take(p, k)
            read_done.add((p, k))

        def callback_reader(p):
            ready = threading.Event()
            while unfinished(p):
                ready.clear()
                if ios[p]._arm_r_cb(ready.set):
                    take(p, 0)
                else:
                    assert ready.wait(WAIT), f"pair {p}: the read callback never came"
            read_done.add((p, 0))

        async def writer(p):
            a, io = pairs[p][0], ios[p]
            payload = bytes([0xEE]) * 1024
            sent = 0
            while sent < out_total:
                w = io._arm_w()
                if w is not None:
                    await w
                    continue
                try:
                    sent += a.send(payload[: out_total - sent])
                except BlockingIOError:
                    io.clear_w()
            written_done.add(p)

        def feed(p, w, seed):
            rng = random.Random(seed)
            b, left = pairs[p][1], in_each
            while left:
                n = min(left, rng.randrange(1, 512))
                b.sendall(bytes([w + 1]) * n)
                left -= n

        def drain_peer(p):
            b, got = pairs[p][1], bytearray()
            while len(got) < out_total:
                chunk = b.recv(65536)
                assert chunk, f"pair {p}: the task's side closed early"
                got += chunk
            assert got == bytes([0xEE]) * out_total, f"pair {p}: the task's bytes came out wrong"

        crew = Crew()
        for p in range(n_pairs):
            for k in range(readers_each):
                if by_callback:
                    crew.spawn(callback_reader, p)
                else:
                    rt._spawn_coro(reader(p, k))
            rt._spawn_coro(writer(p))
        for p in range(n_pairs):
            for w in range(writers_each):
                crew.spawn(feed, p, w, p * 31 + w)
            crew.spawn(drain_peer, p)
        crew.start().join()
        all_readers = [(p, k) for p in range(n_pairs) for k in range(readers_each)]
        assert read_done.wait(), f"readers still waiting: {read_done.missing(all_readers)}"
        assert written_done.wait(), f"writers still waiting: {written_done.missing(range(n_pairs))}"
        assert failures == []
        expected = [in_each if v in range(1, writers_each + 1) else 0 for v in range(256)]
        assert counts == [expected] * n_pairs

        # Now tasks wait for data that does not come, while foreign threads
        # close the descriptors (several at once) and others still write.
        armed, woken = Tally(n_pairs), Tally(n_pairs)

        async def last_wait(p):
            a, io = pairs[p][0], ios[p]
            while True:
                w = io._arm_r()
                if w is not None:
                    break
                try:  # ready: take what is there, then arm again
                    a.recv(65536)
                except BlockingIOError:
                    io.consume_r()
            armed.add(p)
            woken.add(p, await w)

        for p in range(n_pairs):
            rt._spawn_coro(last_wait(p))
        assert armed.wait()
        start = threading.Barrier(3 * n_pairs)

        def closer(p):
            start.wait(WAIT)
            assert ios[p].close() is None

        def late_writer(p):
            start.wait(WAIT)
            pairs[p][1].send(b"late")

        crew = Crew()
        for p in range(n_pairs):
            crew.spawn(closer, p)
            crew.spawn(closer, p)
            crew.spawn(late_writer, p)
        crew.start().join()
        assert woken.wait(), f"waits not ended by close: {woken.missing(range(n_pairs))}"
        # Whichever came first, the late data or the close, the wait ended
        # once; after the close every arm answers at once.
        assert woken.snapshot() == {p: [None] for p in range(n_pairs)}
        arms = [(io._arm_r(), io._arm_w(), io._arm_r_cb(lambda: None)) for io in ios]
        assert arms == [(None, None, True)] * n_pairs
    finally:
        for io in ios:
            io.close()
        for a, b in pairs:
            a.close()
            b.close()
    no_report(capfd)


# In a subprocess: an event for a record that was let go of would write into
# freed memory, and the process may die of it.
OUTLIVED_BODY = """
import faulthandler, os, random, socket, sys, threading
sys.path[:0] = [{tests!r}, {stress!r}]
import korvane._korvane as kv
from loopkit import WAIT, LoopPasses, LoopThread, drain
from stresskit import Crew, scaled

faulthandler.dump_traceback_later(WAIT * 4, exit=True)
rt = kv.Runtime(4, 1, 1, False, b"")
kv.set_runtime(rt)
loop = LoopThread(rt).start(wait_running=True)
n_threads, rounds, window = 4, scaled(400), 8
false_wakes = []
kept, kept_lock = [], threading.Lock()

def woken():
    # Only the loop calls a read callback on the loop thread, and no peer of
    # an armed record writes: such a call is an event meant for another record.
    if threading.get_ident() == loop.ident:
        false_wakes.append(1)

def worker(seed):
    rng = random.Random(seed)
    mine, armed = [], []
    passes = LoopPasses()
    for r in range(rounds):
        x, y = socket.socketpair()
        x.setblocking(False)
        keep = os.dup(x.fileno()) if r % 2 else None
        io = kv.ScheduledIO(x.fileno())
        x.close()
        assert io.close() is None
        passes.wait()
        passes.wait()  # a pass began since close(): what it parked is let go of
        del io  # the last reference, on this thread: the memory is reused soon
        if keep is None:
            y.close()
        else:
            mine.append((keep, y))
        a, b = socket.socketpair()
        a.setblocking(False)
        other = kv.ScheduledIO(a.fileno())
        assert other._arm_r_cb(woken) is False
        armed.append((a, b, other))
        if len(armed) > window:
            a, b, other = armed.pop(0)
            other.close()
            a.close()
            b.close()
        # Readiness for stranded records: this round's, and an older one.
        if keep is not None:
            y.send(b"x")
        if mine:
            rng.choice(mine)[1].send(b"x")
    for a, b, other in armed:
        other.close()
        a.close()
        b.close()
    passes.close()
    with kept_lock:
        kept.extend(mine)

crew = Crew()
for seed in range(n_threads):
    crew.spawn(worker, seed)
crew.start().join()
drain(rt)
for d, y in kept:
    os.close(d)
    y.close()
assert loop.stop() is None
print("false wakes", len(false_wakes))
"""


def test_numbers_closed_reused_and_outlived_from_many_threads_wake_no_other_record(run_py):
    # Every record is closed after its owner closed the number, half of them
    # while a duplicate keeps the file (and its epoll entry) alive, and the
    # peers of those go on writing while new records, armed, take the freed
    # numbers (the threads reuse each other's all the time): the loop must
    # keep those records to the end and let go of the others while it runs.
    body = OUTLIVED_BODY.format(tests=TESTS, stress=os.path.dirname(os.path.abspath(__file__)))
    assert run_isolated(run_py, body) == ["false wakes 0"]


# A forked child gets copies of the locks that other threads of the parent
# held at the fork, held for good. The child's close() of a record it
# inherited, and its refused registration, must take none of them.
FORK_BODY = """
import os, select, signal, socket, sys, threading, time, warnings
sys.path[:0] = [{tests!r}, {stress!r}]
import korvane._korvane as kv
from loopkit import WAIT, LoopThread
from stresskit import Crew, scaled

# The loop, its workers and the churning threads are threads: forking them
# is what is under test.
warnings.filterwarnings("ignore", category=DeprecationWarning)
rt = kv.Runtime(2, 1, 1, False, b"")
kv.set_runtime(rt)
loop = LoopThread(rt).start(wait_running=True)
inherited = []
for _ in range(8):
    a, b = socket.socketpair()
    inherited.append((a, b, kv.ScheduledIO(a.fileno())))
spare, _ = socket.socketpair()
stop = threading.Event()

def churn():
    # Registration and close, the owner closing the socket first every
    # other time, as fast as they go.
    n = 0
    while not stop.is_set():
        x, y = socket.socketpair()
        io = kv.ScheduledIO(x.fileno())
        if n % 2:
            x.close()
        io.close()
        x.close()
        y.close()
        n += 1

crew = Crew()
for _ in range(4):
    crew.spawn(churn)
crew.start()
# As many forks as fit in a third of WAIT, up to the count: a loaded machine
# forks a sanitized interpreter slowly, and a hung child still needs WAIT to
# be told within the test's bound.
forks, outcomes = scaled(1000), {{}}
forking_ends = time.monotonic() + WAIT / 3
for i in range(forks):
    if i > 0 and time.monotonic() > forking_ends:
        break
    pid = os.fork()
    if pid == 0:
        try:
            kv.ScheduledIO(spare.fileno())
            code = 3
        except RuntimeError as e:
            code = 0 if str(e) == "runtime is not running" else 4
        inherited[i % len(inherited)][2].close()
        os._exit(code)
    pidfd = os.pidfd_open(pid)
    ended, _, _ = select.select([pidfd], [], [], WAIT)
    os.close(pidfd)
    if not ended:
        os.kill(pid, signal.SIGKILL)
    _, status = os.waitpid(pid, 0)
    outcome = os.waitstatus_to_exitcode(status) if ended else "hung"
    outcomes[outcome] = outcomes.get(outcome, 0) + 1
    if outcome == "hung":
        break
stop.set()
crew.join()
for a, b, io in inherited:
    io.close()
    a.close()
    b.close()
assert loop.stop() is None
print(outcomes == {{0: sum(outcomes.values())}} or outcomes)
"""


def test_a_child_forked_while_other_threads_register_closes_what_it_inherited(run_py):
    body = FORK_BODY.format(tests=TESTS, stress=os.path.dirname(os.path.abspath(__file__)))
    assert run_isolated(run_py, body) == ["True"]


def test_descriptors_closed_before_their_records_from_many_threads(installed_loop):
    # Eventfds share one inode: nothing but the record itself knows which
    # registration of a number is whose. Every thread closes its descriptor
    # first, so that the number is reused by another thread's eventfd while
    # the close() of the record runs.
    rt = installed_loop.rt
    rounds, probe_every = scaled(2_000), 8

    def churn(seed):
        for r in range(rounds):
            fd = os.eventfd(0, os.EFD_NONBLOCK | os.EFD_CLOEXEC)
            io = kv.ScheduledIO(fd)  # never refused: no open record holds it
            if r % probe_every == seed % probe_every:
                woken = threading.Event()
                assert io._arm_r_cb(woken.set) is False
                os.eventfd_write(fd, 1)
                assert woken.wait(WAIT), "readiness did not reach the record"
            os.close(fd)
            assert io.close() is None

    crew = Crew()
    for seed in range(4):
        crew.spawn(churn, seed)
    crew.start().join()
    drain(rt)
