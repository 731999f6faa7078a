import gc
import sys
import threading
import weakref

import pytest

import korvane._korvane as kv
from conftest import SANITIZED, WAIT, run_isolated


def make(threads=0, threads_blocking=0, timeout=0, context=False, signals=b""):
    return kv.Runtime(threads, threads_blocking, timeout, context, signals)


class FakeNumpyBool:
    """Stands in for numpy.bool_: recognised by name and module only."""

    def __init__(self, value):
        self.value = value

    def __bool__(self):
        return self.value


FakeNumpyBool.__name__ = "bool_"
FakeNumpyBool.__qualname__ = "bool_"
FakeNumpyBool.__module__ = "numpy"


class NoLenSequence:
    def __len__(self):
        raise RuntimeError("no length")

    def __getitem__(self, i):
        if i < 3:
            return 2 + i
        raise IndexError(i)


def test_minimal_runtime_defaults():
    rt = make()
    assert rt._sigset == []
    assert rt._context is False
    for flag in ("_closed", "_stopping", "_sig_listening"):
        assert getattr(rt, flag) is False
    for field in ("_sig_wfd", "_ssock_r", "_ssock_w"):
        assert getattr(rt, field) is None


def test_keywords_equal_positions():
    a = kv.Runtime(2, 3, 4, True, [5, 6])
    b = kv.Runtime(signals=[5, 6], context=True, threads_blocking_timeout=4, threads_blocking=3, threads=2)
    assert sorted(a._sigset) == sorted(b._sigset) == [5, 6]
    assert a._context is b._context is True


@pytest.mark.parametrize(
    "signals",
    [[2, 15, 2], bytearray(b"\x02\x0f"), (2, 15), b"\x0f\x02\x02", range(2, 16, 13), NoLenSequence()],
    ids=["list", "bytearray", "tuple", "bytes", "range", "no-len"],
)
def test_signal_sources(signals):
    expected = [2, 15] if not isinstance(signals, NoLenSequence) else [2, 3, 4]
    assert sorted(make(signals=signals)._sigset) == expected


@pytest.mark.skipif(SANITIZED, reason="the bytearray itself takes no lock here, which a sanitizer reports")
def test_a_bytearray_is_held_while_it_is_read():
    # A resize from another thread while a construction reads the bytearray
    # fails in the resizer instead of moving the bytes under the read.
    ba = bytearray(b"\x03" * 3)
    refused = threading.Event()
    stop = threading.Event()

    def resizer():
        while not stop.is_set():
            for data in (b"\x02" * 4096, b"\x03" * 3):
                try:
                    ba[:] = data
                except BufferError:
                    refused.set()

    thread = threading.Thread(target=resizer)
    thread.start()
    try:
        for _ in range(200_000):
            make(signals=ba)
            if refused.is_set():
                break
    finally:
        stop.set()
        thread.join(WAIT)
    assert not thread.is_alive()
    assert refused.is_set()
    ba.extend(b"\x04")  # nothing holds it any more
    assert sorted(make(signals=ba)._sigset) in ([2, 4], [3, 4])


def test_a_length_beyond_memory_reserves_nothing(run_py):
    # The length is only a hint: the items are what counts.
    out = run_isolated(
        run_py,
        """
        import korvane._korvane as kv

        class Huge:
            def __len__(self):
                return 2**40

            def __getitem__(self, i):
                if i < 3:
                    return (15, 2, 15)[i]
                raise IndexError(i)

        print(sorted(kv.Runtime(0, 0, 0, False, Huge())._sigset))
        """,
    )
    assert out == ["[2, 15]"]


def test_numpy_bool_accepted_for_context():
    assert make(context=FakeNumpyBool(True))._context is True
    assert make(context=FakeNumpyBool(False))._context is False


@pytest.mark.parametrize(
    "kwargs, exc, message, note",
    [
        ({"signals": "ab"}, TypeError, None, "signals"),
        ({"signals": 5}, TypeError, None, "signals"),
        ({"signals": [256]}, OverflowError, "out of range integral type conversion attempted", "signals"),
        ({"signals": [-1]}, OverflowError, "out of range integral type conversion attempted", "signals"),
        ({"signals": [2**70]}, OverflowError, None, "signals"),
        ({"signals": [1.5]}, TypeError, None, "signals"),
        ({"context": 1}, TypeError, None, "context"),
        ({"context": None}, TypeError, None, "context"),
        ({"threads": -1}, OverflowError, None, "threads"),
        ({"threads": 2**64}, OverflowError, None, "threads"),
        ({"threads": "1"}, TypeError, None, "threads"),
        ({"threads_blocking": -3}, OverflowError, None, "threads_blocking"),
        ({"timeout": 1.5}, TypeError, None, "threads_blocking_timeout"),
    ],
    ids=lambda v: repr(v) if not isinstance(v, dict) else ",".join(f"{k}={v[k]!r}" for k in v),
)
def test_conversion_failures_carry_a_note(kwargs, exc, message, note):
    with pytest.raises(exc) as info:
        make(**kwargs)
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{note}'"]


def test_signal_iteration_error_propagates():
    class Broken:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        make(signals=Broken())


def test_index_objects_are_accepted():
    class Idx:
        def __index__(self):
            return 3

    rt = make(threads=Idx(), signals=[Idx()])
    assert rt._sigset == [3]


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1, 2), {}, "Runtime.__new__() missing 3 required positional arguments: "
         "'threads_blocking_timeout', 'context', and 'signals'"),
        ((1, 2, 3, False, b"", 6), {}, "Runtime.__new__() takes 5 positional arguments but 6 were given"),
        ((1, 2, 3, False, b""), {"x": 1}, "Runtime.__new__() got an unexpected keyword argument 'x'"),
        ((1, 2, 3, False, b""), {"threads": 1}, "Runtime.__new__() got multiple values for argument 'threads'"),
    ],
    ids=["missing", "surplus", "unexpected", "doubled"],
)
def test_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        kv.Runtime(*args, **kwargs)
    assert str(info.value) == message


def test_subclass_constructs_and_keeps_state():
    class Sub(kv.Runtime):
        pass

    rt = Sub(1, 1, 1, True, b"\x07")
    assert isinstance(rt, kv.Runtime) and type(rt) is Sub
    rt.extra = 5  # subclasses get a __dict__
    assert rt._sigset == [7] and rt.extra == 5


def test_class_frame():
    assert kv.Runtime.__module__ == "korvane._korvane"
    assert kv.Runtime.__qualname__ == "Runtime"
    assert kv.Runtime.__text_signature__ == "(threads, threads_blocking, threads_blocking_timeout, context, signals)"
    rt = make()
    with pytest.raises(AttributeError):
        rt.unknown = 1
    with pytest.raises(TypeError):
        weakref.ref(rt)


def test_attribute_order():
    names = [n for n, v in vars(kv.Runtime).items() if type(v).__name__ == "getset_descriptor"]
    assert names == ["_clock", "_context", "_closed", "_stopping", "_sig_listening",
                     "_sig_wfd", "_sigset", "_ssock_r", "_ssock_w"]


# ---- attributes


def test_clock_is_monotonic_microseconds():
    rt = make()
    first = rt._clock
    assert 0 <= first < 10_000_000
    readings = [rt._clock for _ in range(1000)]
    assert readings == sorted(readings) and readings[0] >= first


def test_sigset_returns_new_list():
    rt = make(signals=[2, 2])
    a, b = rt._sigset, rt._sigset
    assert a == b == [2] and a is not b


@pytest.mark.parametrize("name", ["_closed", "_stopping", "_sig_listening"])
@pytest.mark.parametrize(
    "value, ok, expected",
    [(True, True, True), (False, True, False), (FakeNumpyBool(True), True, True),
     (1, False, None), (0, False, None), (None, False, None), ("yes", False, None)],
    ids=["True", "False", "numpy", "1", "0", "None", "str"],
)
def test_flag_setters_are_strict(name, value, ok, expected):
    rt = make()
    if ok:
        setattr(rt, name, value)
        assert getattr(rt, name) is expected
    else:
        with pytest.raises(TypeError) as info:
            setattr(rt, name, value)
        assert info.value.__notes__ == ["while processing 'val'"]
        assert getattr(rt, name) is False


@pytest.mark.parametrize("name", ["_closed", "_stopping", "_sig_listening", "_sig_wfd", "_ssock_r", "_ssock_w"])
def test_settable_attributes_have_no_deleter(name):
    rt = make()
    before = getattr(rt, name)
    with pytest.raises(AttributeError) as info:
        delattr(rt, name)
    assert str(info.value) == "property has no deleter"
    assert getattr(rt, name) is before


@pytest.mark.parametrize("name", ["_clock", "_context", "_sigset"])
def test_read_only_attributes(name):
    rt = make()
    with pytest.raises(AttributeError) as info:
        setattr(rt, name, 1)
    assert "not writable" in str(info.value)
    with pytest.raises(AttributeError):
        delattr(rt, name)


@pytest.mark.parametrize("name", ["_sig_wfd", "_ssock_r", "_ssock_w"])
def test_object_fields_keep_identity(name):
    rt = make()
    obj = object()
    setattr(rt, name, obj)
    assert getattr(rt, name) is obj
    setattr(rt, name, None)
    assert getattr(rt, name) is None


def test_stopping_on_idle_runtime_only_stores():
    rt = make()
    rt._stopping = True
    assert rt._stopping is True
    rt._stopping = False
    assert rt._stopping is False


class Token:
    pass


def test_object_field_releases_replaced_objects():
    rt = make()
    obj = Token()
    ref = weakref.ref(obj)
    rt._sig_wfd = obj
    del obj
    gc.collect()
    assert ref() is not None
    rt._sig_wfd = None
    gc.collect()
    assert ref() is None


def test_dropping_runtime_releases_its_objects():
    rt = make()
    obj = Token()
    ref = weakref.ref(obj)
    rt._ssock_r = obj
    rt._ssock_w = obj
    del obj, rt
    gc.collect()
    assert ref() is None


def test_sig_wfd_stress_identity_and_release():
    rt = make()
    stored = []
    refs = []
    lock = threading.Lock()
    errors = []
    stop = threading.Event()
    n_writers, n_readers, per_writer = 4, 8, 2000

    def writer():
        for _ in range(per_writer):
            t = Token()
            with lock:
                refs.append(weakref.ref(t))
            rt._sig_wfd = t

    def reader():
        while not stop.is_set():
            v = rt._sig_wfd
            if v is not None and type(v) is not Token:
                errors.append(v)

    readers = [threading.Thread(target=reader) for _ in range(n_readers)]
    writers = [threading.Thread(target=writer) for _ in range(n_writers)]
    for t in readers + writers:
        t.start()
    for t in writers:
        t.join(60)
    stop.set()
    for t in readers:
        t.join(60)
    assert not any(t.is_alive() for t in readers + writers)
    assert errors == []
    assert len(refs) == n_writers * per_writer
    last = rt._sig_wfd
    assert type(last) is Token
    del stored
    gc.collect()
    alive = [r for r in refs if r() is not None]
    assert alive == [weakref.ref(last)] or [r() for r in alive] == [last]
    rt._sig_wfd = None
    del last
    gc.collect()
    assert all(r() is None for r in refs)
