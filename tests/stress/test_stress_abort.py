"""Aborts under load: abort handles used from foreign threads and from other
tasks while the same waits are woken by Event.set and by their timers.
Waiter.abort reaches the installed runtime, which is set once per process:
the session's own has four workers, other worker counts run in a fresh
interpreter."""

import os

import pytest

import korvane._korvane as kv
from abortrace import WAITS, race
from conftest import TESTS, run_isolated
from stresskit import no_report

STRESS = os.path.dirname(os.path.abspath(__file__))


@pytest.mark.parametrize("kind", list(WAITS))
def test_aborts_racing_sets_and_timers_end_each_wait_once_with_a_right_outcome(installed_loop, kind, capfd):
    # The fixture's own stop afterwards finds the loop gone and does nothing.
    race(installed_loop.rt, kind, installed_loop.stop, 5)
    no_report(capfd)


@pytest.mark.parametrize("workers", [1, 8], ids=["1-worker", "8-workers"])
def test_aborts_racing_sets_and_timers_on_other_worker_counts(run_py, workers):
    lines = run_isolated(
        run_py,
        f"""
        import sys
        sys.path[:0] = [{TESTS!r}, {STRESS!r}]
        import korvane._korvane as kv
        assert kv.__file__ == {kv.__file__!r}, kv.__file__
        from abortrace import WAITS, race
        from loopkit import LoopThread

        rt = kv.Runtime({workers}, 1, 1, False, b"")
        kv.set_runtime(rt)
        for kind in WAITS:  # fewer rounds each: one interpreter runs them all
            rt._stopping = False
            loop = LoopThread(rt).start(wait_running=True)
            race(rt, kind, loop.stop, 2)
            print("raced", kind)
        """,
    )
    assert not any("UNHANDLED COROUTINE" in line for line in lines), lines
    assert lines == [f"raced {kind}" for kind in WAITS]
