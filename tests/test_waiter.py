"""Waiter: what a coroutine yields to wait; its constructors, its await
protocol and the registration of a yielded Waiter."""

import contextvars
import sys
import threading
import types
import weakref

import pytest

import korvane._korvane as kv
from conftest import WAIT, drain, running


class Counting:
    """Drives a coroutine for the runtime and counts its steps."""

    def __init__(self, coro):
        self.coro = coro
        self.steps = 0

    def send(self, value):
        self.steps += 1
        return self.coro.send(value)

    def throw(self, exc):
        self.steps += 1
        return self.coro.throw(exc)


def no_report(capfd):
    out = capfd.readouterr().out
    assert "UNHANDLED COROUTINE" not in out, out


# ---- class frame


def test_class_frame():
    assert kv.Waiter.__text_signature__ == "(*events)"
    assert kv.Waiter.__module__ == "korvane._korvane" and kv.Waiter.__qualname__ == "Waiter"
    sigs = {n: getattr(kv.Waiter, n).__text_signature__ for n in ("checkpoint", "abort", "send", "throw")}
    assert sigs == {"checkpoint": "()", "abort": "($self)", "send": "($self, value)", "throw": "($self, value)"}
    assert isinstance(kv.Waiter.__dict__["checkpoint"], staticmethod)
    with pytest.raises(TypeError):

        class Sub(kv.Waiter):
            pass

    w = kv.Waiter()
    assert not hasattr(kv.Waiter, "__iter__")
    with pytest.raises(AttributeError):
        w.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(w)


@pytest.mark.parametrize(
    "make",
    [
        lambda e: kv.Waiter(),
        lambda e: kv.Waiter.checkpoint(),
        lambda e: kv.Waiter(e),
        lambda e: kv.Waiter(e, e, kv.Event()),
        lambda e: e.waiter(None),
        lambda e: e.waiter(5),
    ],
    ids=["no-events", "checkpoint", "one-event", "three-events", "event-waiter", "event-waiter-timeout"],
)
def test_unregistered_waiter_awaits_as_itself(make):
    w = make(kv.Event())
    assert type(w) is kv.Waiter
    assert w.__await__() is w
    assert w.__next__() is w
    assert next(w) is w  # nothing is consumed while unregistered


def test_checkpoint_is_reachable_from_an_instance_and_makes_new_waiters():
    a, b = kv.Waiter.checkpoint(), kv.Waiter().checkpoint()
    assert a is not b and type(b) is kv.Waiter


# ---- constructor and argument errors


class Other:
    pass


@pytest.mark.parametrize(
    "call, exc, parts",
    [
        (lambda e: kv.Waiter(e, 1), TypeError, ["events", "Event", "int"]),
        (lambda e: kv.Waiter(Other()), TypeError, ["events", "Event", "Other"]),
        (lambda e: kv.Waiter(kv.Event), TypeError, ["events", "Event"]),
        (lambda e: kv.Waiter(e, None), TypeError, ["events", "Event", "NoneType"]),
        (lambda e: kv.Waiter(events=e), TypeError, ["Waiter() got an unexpected keyword argument 'events'"]),
        (lambda e: kv.Waiter(e, timeout=5), TypeError, ["unexpected keyword argument 'timeout'"]),
        (lambda e: kv.Waiter.checkpoint(1), TypeError, []),
        (lambda e: e.waiter(), TypeError, ["waiter() missing 1 required positional argument: 'timeout'"]),
        (lambda e: e.waiter(1, 2), TypeError, []),
        (lambda e: e.waiter(timeout=1, other=2), TypeError, ["other"]),
    ],
    ids=[
        "int-after-event",
        "foreign-object",
        "the-event-class",
        "none",
        "events-keyword",
        "timeout-keyword",
        "checkpoint-argument",
        "waiter-missing-timeout",
        "waiter-two-arguments",
        "waiter-unknown-keyword",
    ],
)
def test_construction_errors(call, exc, parts):
    e = kv.Event()
    with pytest.raises(exc) as info:
        call(e)
    assert type(info.value) is exc
    for part in parts:
        assert part in str(info.value)


@pytest.mark.parametrize(
    "events",
    [lambda e: (e, 1), lambda e: (Other(),), lambda e: (e, e, kv.Event)],
    ids=["int-after-event", "foreign-object", "the-event-class-third"],
)
def test_a_non_event_carries_the_note_naming_events(events):
    with pytest.raises(TypeError) as info:
        kv.Waiter(*events(kv.Event()))
    assert info.value.__notes__ == ["while processing 'events'"]


def test_events_no_memory_holds_are_refused(run_short_of_memory):
    out = run_short_of_memory(
        """
        import korvane._korvane as kv
        from loopkit import address_space

        events = (kv.Event(),) * (1 << 22)  # a Waiter over them needs 32 MiB
        with address_space(8 << 20):
            try:
                kv.Waiter(*events)
            except MemoryError as e:
                print(type(e).__name__)
        print(type(kv.Waiter(*events[:3])).__name__)
        """
    )
    assert out == ["MemoryError", "Waiter"]


@pytest.mark.parametrize(
    "timeout, exc, message",
    [
        (1.5, TypeError, None),
        ("10", TypeError, None),
        (-1, OverflowError, None),
        (2**32, OverflowError, "out of range integral type conversion attempted"),
        (2**63, OverflowError, "out of range integral type conversion attempted"),
        (2**64, OverflowError, None),
        (-(2**64), OverflowError, None),
    ],
    ids=["float", "str", "negative", "2-to-32", "2-to-63", "2-to-64", "very-negative"],
)
def test_event_waiter_timeout_errors(timeout, exc, message):
    with pytest.raises(exc) as info:
        kv.Event().waiter(timeout)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    assert "while processing 'timeout'" in getattr(info.value, "__notes__", [])


@pytest.mark.parametrize("timeout", [None, 0, 1, 2**32 - 1], ids=["none", "zero", "one", "largest"])
def test_event_waiter_accepts(timeout):
    e = kv.Event()
    assert type(e.waiter(timeout)) is kv.Waiter
    assert type(e.waiter(timeout=timeout)) is kv.Waiter


# ---- send and throw


@pytest.mark.parametrize(
    "value, args, result",
    [(5, (5,), 5), (None, (), None), ((1, 2), (1, 2), 1), ([1], ([1],), [1]), ((), (), None)],
    ids=["int", "none", "tuple-becomes-args", "list", "empty-tuple"],
)
def test_send_raises_stop_iteration(value, args, result):
    with pytest.raises(StopIteration) as info:
        kv.Waiter().send(value)
    assert type(info.value) is StopIteration
    assert info.value.args == args
    assert info.value.value == result


def test_send_by_keyword():
    with pytest.raises(StopIteration) as info:
        kv.Waiter().send(value=7)
    assert info.value.value == 7


def test_throw_raises_the_instance_itself():
    err = ValueError("mine")
    with pytest.raises(ValueError) as info:
        kv.Waiter().throw(err)
    assert info.value is err


@pytest.mark.parametrize("cls", [ValueError, kv.CancelledError, KeyboardInterrupt], ids=lambda c: c.__name__)
def test_throw_of_a_class_raises_a_new_instance_without_arguments(cls):
    with pytest.raises(cls) as info:
        kv.Waiter().throw(cls)
    assert type(info.value) is cls and info.value.args == ()


@pytest.mark.parametrize("value", [5, int, "ValueError", None], ids=["int", "int-class", "str", "none"])
def test_throw_of_a_non_exception_is_a_type_error(value):
    with pytest.raises(TypeError) as info:
        kv.Waiter().throw(value)
    assert str(info.value) == "exceptions must derive from BaseException"


@pytest.mark.parametrize(
    "method, args, message",
    [
        ("send", (), "send() missing 1 required positional argument: 'value'"),
        ("send", (1, 2), None),
        ("throw", (), "throw() missing 1 required positional argument: 'value'"),
        ("throw", (ValueError, 1), None),
    ],
    ids=["send-none", "send-two", "throw-none", "throw-two"],
)
def test_send_and_throw_argument_errors(method, args, message):
    with pytest.raises(TypeError) as info:
        getattr(kv.Waiter(), method)(*args)
    if message is not None:
        assert str(info.value) == message


# ---- awaiting


@pytest.mark.parametrize(
    "make",
    [lambda: kv.Waiter(), lambda: kv.Waiter.checkpoint()],
    ids=["waiter-no-events", "checkpoint"],
)
def test_zero_event_wait_suspends_once_and_gives_none(make):
    got = []
    done = threading.Event()

    async def task():
        got.append(await make())
        done.set()

    c = Counting(task())
    with running(threads=1) as rt:
        rt._spawn_coro(c)
        assert done.wait(WAIT)
    assert got == [None]
    assert c.steps == 2  # the yield of the Waiter and its resumption


def test_preset_event_wait_still_suspends_once():
    e = kv.Event()
    e.set()
    got = []
    done = threading.Event()

    async def task():
        got.append(await e.waiter(None))
        done.set()

    c = Counting(task())
    with running(threads=1) as rt:
        rt._spawn_coro(c)
        assert done.wait(WAIT)
    assert got == [None] and c.steps == 2


def test_awaiting_a_registered_waiter_again_gives_none_at_once():
    e = kv.Event()
    w = e.waiter(None)
    got = []
    done = threading.Event()

    async def task():
        got.append(await w)
        got.append(await w)  # registered already: no suspension
        got.append(await w)
        done.set()

    c = Counting(task())
    with running(threads=1) as rt:
        rt._spawn_coro(c)
        drain(rt)
        with pytest.raises(StopIteration):  # registered: the iteration ends
            next(w)
        assert got == []
        e.set()
        assert done.wait(WAIT)
    assert got == [None, None, None]
    assert c.steps == 2


def test_awaiting_a_waiter_another_task_registered_does_not_touch_its_wait(capfd):
    e = kv.Event()
    w = e.waiter(None)
    got = []
    finished = threading.Barrier(3)

    async def first():
        got.append(("first", await w))
        finished.wait(WAIT)

    async def second():
        got.append(("second", await w))  # registered by first: None at once
        finished.wait(WAIT)

    with running(threads=2) as rt:
        rt._spawn_coro(first())
        drain(rt)
        while True:  # first's step has claimed w (its iteration now ends)
            try:
                next(w)
            except StopIteration:
                break
        c = Counting(second())
        rt._spawn_coro(c)
        drain(rt)
        e.set()
        finished.wait(WAIT)
    assert sorted(got) == [("first", None), ("second", None)]
    assert c.steps == 1
    no_report(capfd)


@pytest.mark.parametrize(
    "kind, expected",
    [
        ("checkpoint", ["before", "after", "queued"]),
        ("preset-event", ["before", "after", "queued"]),
        ("preset-all-of", ["before", "after", "queued"]),
        ("none-yield", ["before", "after", "queued"]),
    ],
)
def test_immediate_resumption_goes_to_the_running_workers_own_queue(kind, expected):
    # A wait that resolves at registration queues the next step on the
    # worker's own deque, ahead of the global queue; a None yield's step
    # stays on the worker too, behind the jobs it holds (none here), and the
    # global queue waits for the worker's next look at it.
    order = []
    done = threading.Event()
    ready = kv.Event()
    ready.set()

    @types.coroutine
    def none_yield():
        yield None

    def make():
        return {
            "checkpoint": lambda: kv.Waiter.checkpoint(),
            "preset-event": lambda: ready.waiter(None),
            "preset-all-of": lambda: kv.Waiter(ready, ready),
            "none-yield": none_yield,
        }[kind]()

    async def task():
        order.append("before")
        await make()
        order.append("after")
        if len(order) == 3:
            done.set()

    def queued():
        order.append("queued")
        if len(order) == 3:
            done.set()

    with running(threads=1) as rt:
        blocked, gate = threading.Event(), threading.Event()
        rt._call_soon(lambda: (blocked.set(), gate.wait(WAIT)))
        assert blocked.wait(WAIT)
        rt._spawn_coro(task())
        rt._call_soon_deferred(queued)
        gate.set()
        assert done.wait(WAIT)
    assert order == expected


# ---- yielding a registered Waiter, and other objects


def test_second_yield_of_one_waiter_gets_runtime_error_at_that_yield(capfd):
    seen = []
    done = threading.Event()

    @types.coroutine
    def task():
        w = kv.Waiter.checkpoint()
        seen.append(("first", (yield w)))
        try:
            yield w
        except RuntimeError as ex:
            seen.append(("error", type(ex), ex.args))
        yield None  # goes on normally
        seen.append("after")
        done.set()

    with running(threads=1) as rt:
        rt._spawn_coro(task())
        assert done.wait(WAIT)
    assert seen == [("first", None), ("error", RuntimeError, ("Waiter already registered",)), "after"]
    no_report(capfd)


def test_yield_of_a_waiter_another_task_waits_on_leaves_that_wait_intact(capfd):
    e = kv.Event()
    w = e.waiter(None)
    seen = []
    lock = threading.Lock()
    all_done = threading.Barrier(3)

    def note(x):
        with lock:
            seen.append(x)

    async def waiting():
        note(("waiting", await w))
        all_done.wait(WAIT)

    @types.coroutine
    def intruder():
        yield kv.Waiter.checkpoint()  # with an abort handle, for good measure
        try:
            yield w
        except RuntimeError as ex:
            note(("intruder", str(ex)))
        all_done.wait(WAIT)

    with running(threads=2) as rt:
        rt._spawn_coro(waiting())
        drain(rt)
        while True:  # waiting's step has claimed w
            try:
                next(w)
            except StopIteration:
                break
        rt._spawn_coro(intruder())
        drain(rt)
        e.set()
        all_done.wait(WAIT)
    assert sorted(seen) == [("intruder", "Waiter already registered"), ("waiting", None)]
    no_report(capfd)


def test_two_tasks_yielding_one_waiter_at_once_register_it_once(capfd):
    n = 300
    events = [kv.Event() for _ in range(n)]
    waiters = [e.waiter(None) for e in events]
    lock = threading.Lock()
    results = {}
    errors_done, all_done = threading.Event(), threading.Event()
    start = threading.Barrier(2)

    def note(i, what):
        with lock:
            results.setdefault(i, []).append(what)
            errs = sum(r.count("error") for r in results.values())
            if errs == n:
                errors_done.set()
            if sum(len(r) for r in results.values()) == 2 * n:
                all_done.set()

    @types.coroutine
    def contender(i):
        try:
            value = yield waiters[i]
        except RuntimeError as ex:
            assert str(ex) == "Waiter already registered"
            note(i, "error")
        else:
            note(i, ("value", value, events[i].is_set()))

    def spawner():
        start.wait(WAIT)
        for i in range(n):
            rt._spawn_coro(contender(i))

    with running(threads=8) as rt:
        t = threading.Thread(target=spawner)
        t.start()
        start.wait(WAIT)
        for i in range(n):
            rt._spawn_coro(contender(i))
        t.join(WAIT)
        assert errors_done.wait(WAIT)
        for e in events:
            e.set()
        assert all_done.wait(WAIT)
    for i in range(n):
        assert sorted(map(str, results[i])) == sorted(map(str, ["error", ("value", None, True)])), (i, results[i])
    no_report(capfd)


def test_uncaught_already_registered_error_is_reported_and_the_worker_goes_on(capfd):
    done = threading.Event()

    @types.coroutine
    def bad():
        w = kv.Waiter.checkpoint()
        yield w
        yield w

    async def good():
        await kv.Waiter.checkpoint()
        done.set()

    with running(threads=1) as rt:
        rt._spawn_coro(bad())
        drain(rt)
        rt._spawn_coro(good())
        assert done.wait(WAIT)
    captured = capfd.readouterr()
    assert sum("UNHANDLED COROUTINE THROW" in line for line in captured.out.splitlines()) == 1
    assert "RuntimeError: Waiter already registered" in captured.err


class Shown:
    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return self.text


@pytest.mark.parametrize(
    "obj, shown",
    [
        (42, "42"),
        ("x", "'x'"),
        (kv.Event(), "<korvane._korvane.Event object at"),
        (Shown("a\x00b"), "a\x00b"),
        (Shown("\ud800"), "\ud800"),
        (Shown("x\x00\udfff y"), "x\x00\udfff y"),
    ],
    ids=["int", "str", "event", "repr-with-nul", "repr-lone-surrogate", "repr-with-both"],
)
def test_yield_of_a_non_waiter_is_a_type_error_at_the_yield(obj, shown, monkeypatch):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)  # a repr that works goes nowhere
    seen = []
    done = threading.Event()

    @types.coroutine
    def task():
        try:
            yield obj
        except TypeError as ex:
            seen.append(str(ex))
        done.set()

    with running(threads=1) as rt:
        rt._spawn_coro(task())
        assert done.wait(WAIT)
    assert len(seen) == 1
    assert seen[0].startswith(f"cannot await {shown}")
    assert seen[0].endswith(
        " on the korvane runtime: coroutines may only yield korvane `Waiter` objects "
        "(a stock `asyncio.Future` yields itself and is not drivable here)"
    )
    assert unraisable == []


def test_wait_for_all_value_passes_through_send_and_later_steps_get_none():
    a, b = kv.Event(), kv.Event()
    seen = []
    done = threading.Event()

    @types.coroutine
    def task():
        seen.append((yield kv.Waiter(a, b)))
        seen.append((yield None))
        seen.append((yield kv.Waiter.checkpoint()))
        done.set()

    with running(threads=1) as rt:
        rt._spawn_coro(task())
        b.set()
        a.set()
        assert done.wait(WAIT)
    # Raw yields see what the runtime sends: the list, then None twice.
    assert seen == [[None, None], None, None]


# ---- the task's Context travels with its registrations


def test_context_survives_every_kind_of_wait():
    var = contextvars.ContextVar("var", default="unset")
    e1, e2, late = kv.Event(), kv.Event(), kv.Event()
    e2.set()
    seen = []
    done = threading.Event()

    async def task():
        var.set("task")
        await kv.Waiter.checkpoint()
        seen.append(var.get())
        await late.waiter(None)
        seen.append(var.get())
        await kv.Waiter(e1, e2)
        seen.append(var.get())
        await kv.Event().waiter(1000)  # resumed by its timer
        seen.append(var.get())
        done.set()

    with running(threads=2, context=True) as rt:
        rt._spawn_coro(task())
        late.set()
        e1.set()
        assert done.wait(WAIT)
    assert seen == ["task"] * 4
    assert var.get() == "unset"
