import select
import threading
import time

import pytest

import korvane._korvane as kv
from conftest import TESTS, WAIT, LoopThread, drain, run_isolated


def make():
    return kv.Runtime(2, 1, 1, False, b"")


def wait_set(event, rt):
    """Waits until `event` is set (signal events are set on a worker)."""
    done = threading.Event()

    async def watch():
        await event.waiter(None)
        done.set()

    rt._spawn_coro(watch())
    return done.wait(WAIT)


@pytest.fixture
def loop():
    rt = make()
    lt = LoopThread(rt).start()
    yield lt
    assert lt.stop() is None


def test_sig_add_returns_a_fresh_event_each_time():
    rt = make()
    a, b = rt._sig_add(2), rt._sig_add(2)
    assert isinstance(a, kv.Event) and isinstance(b, kv.Event) and a is not b
    assert rt._sig_rem(2) is True
    assert rt._sig_rem(2) is False
    assert rt._sig_add(200) is not None  # not in the constructor's signals: fine


@pytest.mark.parametrize(
    "arg, exc, message",
    [(256, OverflowError, "out of range integral type conversion attempted"),
     (-1, OverflowError, "out of range integral type conversion attempted"),
     ("2", TypeError, None)],
    ids=["256", "-1", "str"],
)
@pytest.mark.parametrize("method", ["_sig_add", "_sig_rem"])
def test_sig_argument_errors(method, arg, exc, message):
    with pytest.raises(exc) as info:
        getattr(make(), method)(arg)
    if message:
        assert str(info.value) == message
    assert info.value.__notes__ == ["while processing 'sig'"]


def test_byte_sets_its_event_while_listening(loop):
    rt = loop.rt
    ev = rt._sig_add(2)
    rt._sig_listening = True
    loop.wsock.send(bytes([2]))
    assert wait_set(ev, rt)


def wait_consumed(sock):
    """Waits until the loop has read everything the socket held."""
    deadline = time.monotonic() + WAIT
    while select.select([sock], [], [], 0.01)[0]:
        assert time.monotonic() < deadline, "the loop did not read the socket"


def test_bytes_are_dropped_while_not_listening(loop):
    rt = loop.rt
    ev = rt._sig_add(2)
    loop.wsock.send(bytes([2, 2]))
    wait_consumed(loop.rsock)
    rt._sig_listening = True
    sentinel = rt._sig_add(4)
    loop.wsock.send(bytes([4]))
    assert wait_set(sentinel, rt)
    drain(rt)
    assert not ev.is_set()


def test_replaced_and_removed_ties_are_not_set(loop):
    rt = loop.rt
    rt._sig_listening = True
    first = rt._sig_add(2)
    second = rt._sig_add(2)
    gone = rt._sig_add(5)
    assert rt._sig_rem(5)
    loop.wsock.send(bytes([5, 9, 2]))  # 5 and 9 have no Event; 2 still dispatches
    assert wait_set(second, rt)
    drain(rt)
    assert not first.is_set() and not gone.is_set()


def test_more_bytes_than_one_read_are_all_dispatched(loop):
    rt = loop.rt
    rt._sig_listening = True
    events = {n: rt._sig_add(n) for n in (7, 8)}
    loop.wsock.send(bytes([7]) * 5000 + bytes([8]))
    assert wait_set(events[7], rt)
    # At most one buffer is read per event: what is left is read at the
    # socket's next event.
    loop.wsock.send(bytes([9]))
    assert wait_set(events[8], rt)


def test_ties_survive_a_run():
    rt = make()
    ev = rt._sig_add(6)
    for _ in range(2):
        rt._stopping = False
        lt = LoopThread(rt).start()
        rt._stopping = True
        assert lt.join() is None
    rt._stopping = False
    lt = LoopThread(rt).start()
    try:
        rt._sig_listening = True
        lt.wsock.send(bytes([6]))
        assert wait_set(ev, rt)
    finally:
        assert lt.stop() is None


BLOCKING_SOCKET_BODY = """
import socket, sys, threading
sys.path.insert(0, {tests!r})
import korvane._korvane as kv
from loopkit import WAIT

rt = kv.Runtime(2, 1, 1, False, b"")
r, w = socket.socketpair()  # blocking, as socketpair() makes them
rt._ssock_r, rt._ssock_w = r, w
ev = rt._sig_add(2)
rt._sig_listening = True
loop = threading.Thread(target=rt._run, daemon=True)
loop.start()
done = threading.Event()

async def watch():
    await ev.waiter(None)
    done.set()

rt._spawn_coro(watch())
w.send(bytes([2]))
print("set", done.wait(WAIT))
rt._stopping = True
loop.join(WAIT)
print("returned", not loop.is_alive())
"""


def test_a_blocking_signal_socket_never_blocks_the_loop(run_py):
    lines = run_isolated(run_py, BLOCKING_SOCKET_BODY.format(tests=TESTS))
    assert lines == ["set True", "returned True"]
