"""Result: a fixed number of slots carrying values between threads."""

import gc
import os
import textwrap
import threading
import weakref

import pytest

import korvane._korvane as kv
from conftest import WAIT, run_isolated



# ---- class frame


def test_class_frame():
    assert kv.Result.__text_signature__ == "(size=1)"
    assert kv.Result.store.__text_signature__ == "($self, value, index=None)"
    assert kv.Result.fetch.__text_signature__ == "($self)"
    with pytest.raises(TypeError):

        class Sub(kv.Result):
            pass

    r = kv.Result()
    with pytest.raises(AttributeError):
        r.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(r)


# ---- semantics


@pytest.mark.parametrize(
    "size, stores, expected",
    [
        (None, [], None),
        (None, [(5,)], 5),
        (None, [(5,), (6, 0)], 6),
        (None, [(5,), (7, None)], 7),
        (1, [("x",)], "x"),
        (0, [], []),
        (2, [], [None, None]),
        (3, [("s", 1)], [None, "s", None]),
        (3, [("s", 1), ("a",)], ["a", "s", None]),
        (3, [(1, 2), (2, 2)], [None, None, 2]),
        (3, [(None, 0), ("t", 2)], [None, None, "t"]),
    ],
    ids=[
        "default-fresh",
        "default-store",
        "default-store-index-0",
        "default-store-index-none",
        "one-slot-object-itself",
        "zero-slots-empty-list",
        "two-slots-fresh",
        "three-slots-middle",
        "three-slots-no-index-writes-0",
        "three-slots-overwrite",
        "three-slots-store-none",
    ],
)
def test_store_fetch(size, stores, expected):
    r = kv.Result() if size is None else kv.Result(size)
    for args in stores:
        assert r.store(*args) is None
    assert r.fetch() == expected


def test_size_as_keyword_and_store_index_as_keyword():
    r = kv.Result(size=2)
    r.store(value="v", index=1)
    assert r.fetch() == [None, "v"]


def test_single_value_mode_returns_the_stored_object_itself():
    obj = object()
    r = kv.Result()
    r.store(obj)
    assert r.fetch() is obj
    r2 = kv.Result(2)
    r2.store(obj, 1)
    assert r2.fetch()[1] is obj


def test_fetch_is_a_snapshot():
    r = kv.Result(2)
    first = r.fetch()
    second = r.fetch()
    assert first == second == [None, None]
    assert first is not second
    first.append("changed")
    first[0] = "changed"
    assert r.fetch() == [None, None]
    r.store(1, 0)
    assert second == [None, None]
    assert r.fetch() == [1, None]


def test_store_releases_the_replaced_value_and_result_releases_all():
    class Box:
        pass

    a, b, c = Box(), Box(), Box()
    refs = [weakref.ref(x) for x in (a, b, c)]
    r = kv.Result(2)
    r.store(a)
    r.store(c, 1)
    del a, c
    gc.collect()
    assert refs[0]() is not None and refs[2]() is not None
    r.store(b)  # replaces a
    del b
    gc.collect()
    assert refs[0]() is None and refs[1]() is not None
    del r
    gc.collect()
    assert refs[1]() is None and refs[2]() is None


# ---- errors


@pytest.mark.parametrize(
    "call, exc, message, note",
    [
        (lambda: kv.Result(None), TypeError, None, "while processing 'size'"),
        (lambda: kv.Result("3"), TypeError, None, "while processing 'size'"),
        (lambda: kv.Result(1.0), TypeError, None, "while processing 'size'"),
        (lambda: kv.Result(-1), OverflowError, None, "while processing 'size'"),
        (lambda: kv.Result(2**64), OverflowError, None, "while processing 'size'"),
        (lambda: kv.Result(2**60), MemoryError, None, None),
        (lambda: kv.Result(2**64 - 1), MemoryError, None, None),
        (lambda: kv.Result(1, 2), TypeError, None, None),
        (lambda: kv.Result(sz=1), TypeError, "Result() got an unexpected keyword argument 'sz'", None),
    ],
    ids=[
        "size-none",
        "size-str",
        "size-float",
        "size-negative",
        "size-too-wide",
        "size-unallocatable",
        "size-word-max",
        "two-positional",
        "unknown-keyword",
    ],
)
def test_constructor_errors(call, exc, message, note):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    if note is not None:
        assert note in getattr(info.value, "__notes__", [])


def test_a_fetch_no_memory_holds_raises_memory_error(run_short_of_memory):
    out = run_short_of_memory(
        """
        import korvane._korvane as kv
        from loopkit import address_space

        r = kv.Result(1 << 22)  # its list takes 32 MiB
        r.store(5, 7)
        with address_space(8 << 20):
            try:
                r.fetch()
            except MemoryError as e:
                print(type(e).__name__)
        values = r.fetch()
        print(len(values), values[7])
        """
    )
    assert out == ["MemoryError", f"{1 << 22} 5"]


@pytest.mark.parametrize(
    "size, index, exc, note",
    [
        (3, -1, OverflowError, "while processing 'index'"),
        (3, "1", TypeError, "while processing 'index'"),
        (3, 1.0, TypeError, "while processing 'index'"),
        (3, 2**64, OverflowError, "while processing 'index'"),
        (3, 3, IndexError, None),
        (3, 2**64 - 1, IndexError, None),
        (1, 1, IndexError, None),
        (0, 0, IndexError, None),
        (0, None, IndexError, None),
    ],
    ids=[
        "negative",
        "str",
        "float",
        "too-wide",
        "one-past-the-end",
        "word-max",
        "single-slot-index-1",
        "zero-slots-index-0",
        "zero-slots-no-index",
    ],
)
def test_store_errors_leave_the_slots_untouched(size, index, exc, note):
    r = kv.Result(size)
    for i in range(size):
        r.store(f"v{i}", i)
    before = r.fetch()
    with pytest.raises(exc) as info:
        if index is None:
            r.store("new")
        else:
            r.store("new", index)
    if exc is IndexError:
        assert str(info.value) == "Result index out of range"
    if note is not None:
        assert note in getattr(info.value, "__notes__", [])
    assert r.fetch() == before


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda r: r.store(), "store() missing 1 required positional argument: 'value'"),
        (lambda r: r.store(1, 0, 2), None),
        (lambda r: r.fetch(1), None),
    ],
    ids=["store-no-value", "store-three-args", "fetch-with-arg"],
)
def test_method_argument_errors(call, message):
    r = kv.Result(2)
    with pytest.raises(TypeError) as info:
        call(r)
    if message is not None:
        assert str(info.value) == message
    assert r.fetch() == [None, None]


# ---- threads


def test_concurrent_stores_and_fetches_see_whole_slots():
    # Each writer owns a slot and stores increasing tuples; readers check that
    # every snapshot holds whole values, and that per slot they never go back.
    writers, per_writer, readers = 4, 3000, 3
    r = kv.Result(writers)
    start = threading.Barrier(writers + readers)
    failures = []
    stop = threading.Event()

    def write(slot):
        start.wait(WAIT)
        for i in range(per_writer):
            r.store((slot, i), slot)

    def read():
        start.wait(WAIT)
        last = [-1] * writers
        while not stop.is_set():
            snap = r.fetch()
            if len(snap) != writers:
                failures.append(("length", snap))
                return
            for slot, v in enumerate(snap):
                if v is None:
                    continue
                if v[0] != slot or v[1] < last[slot]:
                    failures.append(("value", slot, v, last[slot]))
                    return
                last[slot] = v[1]

    ws = [threading.Thread(target=write, args=(s,)) for s in range(writers)]
    rs = [threading.Thread(target=read) for _ in range(readers)]
    for t in ws + rs:
        t.start()
    for t in ws:
        t.join(WAIT)
    stop.set()
    for t in rs:
        t.join(WAIT)
    assert not any(t.is_alive() for t in ws + rs)
    assert failures == []
    assert r.fetch() == [(s, per_writer - 1) for s in range(writers)]


# ---- no Python code under the slots' lock


def test_finalizer_of_a_replaced_value_may_use_the_same_result(run_py):
    # The replaced value is released after the lock: its __del__ can store
    # into and fetch from the same Result without deadlocking.
    out = run_isolated(
        run_py,
        """
        import os, threading
        import korvane._korvane as kv
        r = kv.Result(2)
        seen = []
        class Touch:
            def __del__(self):
                seen.append(r.fetch())
                r.store("from-del", 1)
        def body():
            r.store(Touch(), 0)
            r.store("second", 0)  # releases Touch
            seen.append(r.fetch())
        t = threading.Thread(target=body, daemon=True)
        t.start()
        t.join(30)
        if t.is_alive():
            print("DEADLOCK", flush=True)
            os._exit(3)
        print(seen)
        """,
    )
    assert out == ["[['second', None], ['second', 'from-del']]"]
