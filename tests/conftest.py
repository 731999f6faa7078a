import os
import subprocess
import sys
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _module_root():
    """The folder holding the korvane package this process imported (a
    sanitizer build keeps its own, outside the source tree)."""
    import korvane

    return os.path.dirname(os.path.dirname(os.path.abspath(korvane.__file__)))


def run_python(code, env_extra=None, timeout=60):
    """Runs code in a fresh interpreter of the same kind, on the same module;
    returns the process."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([_module_root(), ROOT, env.get("PYTHONPATH", "")])
    # The working folder would come before PYTHONPATH and may hold another build.
    env["PYTHONSAFEPATH"] = "1"
    if env_extra:
        env.update(env_extra)
    return subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=env,
    )


@pytest.fixture
def run_py():
    return run_python


@pytest.fixture
def run_short_of_memory(run_py, tmp_path):
    """Runs body in a fresh interpreter whose allocations that cannot be had
    return null, as they do without a sanitizer, instead of ending the
    process; returns its output lines. The interpreter's allocator and the C
    library's map memory only as they need it (no reserve, one arena for
    every thread), so a limit on the address space holds for every
    allocation. A sanitizer writes a warning for each refused
    allocation into tmp_path, where any other report fails the test."""

    def run(body):
        log = f"log_path={tmp_path / 'report'}"
        env = {"MIMALLOC_ARENA_RESERVE": "0", "MALLOC_ARENA_MAX": "1"}
        if "TSAN_OPTIONS" in os.environ:
            env["TSAN_OPTIONS"] = f"{os.environ['TSAN_OPTIONS']} allocator_may_return_null=1 {log}"
        if "ASAN_OPTIONS" in os.environ:
            env["ASAN_OPTIONS"] = f"{os.environ['ASAN_OPTIONS']}:allocator_may_return_null=1:{log}"
        code = f"import sys\nsys.path.insert(0, {TESTS!r})\n" + textwrap.dedent(body)
        p = run_py(code, env_extra=env, timeout=WAIT * 4)
        reports = [
            line
            for report in sorted(tmp_path.iterdir())
            for line in report.read_text().splitlines()
            if "Sanitizer" in line and "failed to allocate" not in line
        ]
        assert reports == [], "\n".join(reports)
        assert p.returncode == 0, p.stdout + p.stderr
        return p.stdout.splitlines()

    return run


def run_isolated(run_py, body):
    """Runs body in a fresh interpreter on the module this process imported."""
    p = run_py(textwrap.dedent(body), timeout=WAIT * 2)
    assert p.returncode == 0, p.stdout + p.stderr
    return p.stdout.splitlines()


from loopkit import SANITIZED, WAIT, LoopThread, drain, running, yield_none  # noqa: F401  (re-exported)
import korvane._korvane as kv

TESTS = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(params=[1, 4], ids=["1-worker", "4-workers"])
def runtime(request):
    with running(request.param) as rt:
        yield rt


_installed = []


@pytest.fixture(scope="session")
def installed_runtime():
    """The process's installed runtime (set once, for the whole session).

    Tests that need no runtime installed run in a subprocess instead."""
    if not _installed:
        rt = kv.Runtime(4, 2, 1, False, b"")
        kv.set_runtime(rt)
        _installed.append(rt)
    return _installed[0]


@pytest.fixture
def installed_loop(installed_runtime):
    """Runs the installed runtime's _run for one test."""
    rt = installed_runtime
    rt._stopping = False
    loop = LoopThread(rt).start(wait_running=True)
    try:
        yield loop
    finally:
        assert loop.stop() is None
