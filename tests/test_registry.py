"""The process-wide registry is set once per process, so each case runs in a
fresh interpreter."""

import textwrap

import pytest

PRELUDE = textwrap.dedent(
    """
    import gc, sys, threading, weakref
    import korvane._korvane as kv
    def make():
        return kv.Runtime(0, 0, 0, False, b"")
    """
)


def run(run_py, body, env=None):
    p = run_py(PRELUDE + textwrap.dedent(body), env_extra=env)
    assert p.returncode == 0, p.stdout + p.stderr
    return p.stdout.strip().splitlines()


def test_install_then_get_from_any_thread(run_py):
    out = run(
        run_py,
        """
        rt = make()
        print(kv.set_runtime(rt))
        seen = []
        ts = [threading.Thread(target=lambda: seen.append(kv.get_runtime() is rt)) for _ in range(8)]
        for t in ts: t.start()
        for t in ts: t.join(30)
        print(seen == [True] * 8)
        """,
    )
    assert out == ["None", "True"]


def test_keyword_and_second_install(run_py):
    out = run(
        run_py,
        """
        rt = make()
        kv.set_runtime(runtime=rt)
        for other in (rt, make()):
            try:
                kv.set_runtime(other)
            except kv.RuntimeAlreadyInitializedError as e:
                print("refused", e.args)
        print(kv.get_runtime() is rt)
        """,
    )
    assert out == ["refused ()", "refused ()", "True"]


@pytest.mark.parametrize("arg", ["object()", "5", "kv.Runtime"])
def test_wrong_type_is_refused(run_py, arg):
    out = run(
        run_py,
        f"""
        try:
            kv.set_runtime({arg})
        except TypeError as e:
            print("TypeError", "runtime" in str(e), "Runtime" in str(e), e.__notes__)
        try:
            kv.get_runtime()
        except kv.RuntimeNotInitializedError:
            print("still empty")
        """,
    )
    assert out == ["TypeError True True [\"while processing 'runtime'\"]", "still empty"]


def test_installed_runtime_is_never_released(run_py):
    out = run(
        run_py,
        """
        class Sub(kv.Runtime):
            pass
        rt = Sub(0, 0, 0, False, b"")
        ref = weakref.ref(rt)
        kv.set_runtime(rt)
        del rt
        gc.collect()
        print(ref() is not None, type(kv.get_runtime()).__name__)
        """,
    )
    assert out == ["True Sub"]


def test_runtime_installed_while_its_owner_uses_it_is_never_released(run_py):
    # The thread that made the runtime keeps counting references to it while
    # another thread installs it. Each trial needs a fresh registry, so each
    # runs in a forked child of this single-threaded interpreter.
    out = run(
        run_py,
        """
        import os
        class Sub(kv.Runtime):
            pass
        def trial():
            rt = Sub(0, 0, 0, False, b"")
            ref = weakref.ref(rt)
            go, installed = threading.Event(), threading.Event()
            def install():
                go.wait()
                kv.set_runtime(rt)
                installed.set()
            t = threading.Thread(target=install)
            t.start()
            go.set()
            while not installed.is_set():
                refs = [rt] * 1000  # local counting by the owning thread
                del refs
            t.join()
            del rt
            gc.collect()
            if ref() is None:
                return 2
            return 0 if kv.get_runtime() is ref() else 3
        trials, failed = 60, []
        for _ in range(trials):
            pid = os.fork()
            if pid == 0:
                code = 1
                try:
                    code = trial()
                finally:
                    os._exit(code)
            _, status = os.waitpid(pid, 0)
            if status != 0:
                failed.append(status)
        print(len(failed), failed[:5])
        """,
    )
    assert out == ["0 []"]


def test_exactly_one_concurrent_install_wins(run_py):
    out = run(
        run_py,
        """
        runtimes = [make() for _ in range(16)]
        barrier = threading.Barrier(16)
        results = [None] * 16
        def go(i):
            barrier.wait()
            try:
                kv.set_runtime(runtimes[i])
                results[i] = "won"
            except kv.RuntimeAlreadyInitializedError:
                results[i] = "refused"
        ts = [threading.Thread(target=go, args=(i,)) for i in range(16)]
        for t in ts: t.start()
        for t in ts: t.join(30)
        print(results.count("won"), results.count("refused"))
        print(kv.get_runtime() is runtimes[results.index("won")])
        """,
    )
    assert out == ["1 15", "True"]


def test_gil_enabled_refuses_install(run_py):
    out = run(
        run_py,
        """
        print(sys._is_gil_enabled())
        rt = make()
        try:
            kv.set_runtime(rt)
        except RuntimeError as e:
            print(type(e).__name__, e)
        try:
            kv.get_runtime()
        except kv.RuntimeNotInitializedError:
            print("still empty")
        """,
        env={"PYTHON_GIL": "1"},
    )
    assert out == ["True", "RuntimeError GIL detected", "still empty"]


def test_non_bool_gil_answer_is_refused(run_py):
    out = run(
        run_py,
        """
        sys._is_gil_enabled = lambda: 0
        try:
            kv.set_runtime(make())
        except TypeError as e:
            print("TypeError")
        sys._is_gil_enabled = lambda: (_ for _ in ()).throw(ValueError("x"))
        try:
            kv.set_runtime(make())
        except ValueError as e:
            print("ValueError", e)
        """,
    )
    assert out == ["TypeError", "ValueError x"]


def test_install_from_an_import_hook_during_the_first_install(run_py):
    # The first set_runtime imports sys through builtins.__import__; a hook
    # there that installs another runtime re-enters the same import.
    out = run(
        run_py,
        """
        import builtins
        first, second = make(), make()
        real_import = builtins.__import__
        entered = []
        def hook(name, *args, **kwargs):
            if name == "sys" and not entered:
                entered.append(name)
                kv.set_runtime(second)
            return real_import(name, *args, **kwargs)
        builtins.__import__ = hook
        try:
            kv.set_runtime(first)
        except kv.RuntimeAlreadyInitializedError:
            print("outer refused")
        finally:
            builtins.__import__ = real_import
        print(entered, kv.get_runtime() is second)
        """,
    )
    assert out == ["outer refused", "['sys'] True"]
