"""The abort race of the stress suite, free of the test framework so that
a fresh interpreter can run it on a runtime of its own: Waiter.abort
reaches the installed runtime, which is set once per process."""

import random
import threading

import korvane._korvane as kv
from loopkit import WAIT, yield_none
from stresskit import Crew, Tally, scaled

CANCELLED = ("cancelled", kv.CancelledError, ("Execution aborted",))

# The wait each task makes once its handle is installed: evs are the task's
# own three Events, of which evs[1] and evs[2] are set beforehand; only
# evs[0] is ever set by the race.
WAITS = {
    "single": (lambda evs, timeout: evs[0].waiter(None), None),
    "all-of": (lambda evs, timeout: kv.Waiter(evs[1], evs[0], evs[2]), [None, None, None]),
    "timed": (lambda evs, timeout: evs[0].waiter(timeout), None),
}
# Who goes for a task's wait: a setter, an aborter, or both at once.
ROLES = ("set", "abort", "both")


def race(rt, kind, stop, rounds):
    """Runs `rounds` rounds of the race on the installed runtime `rt` while
    its loop runs; `stop` ends the loop once every task has finished."""
    make, value = WAITS[kind]
    n = scaled(1500)
    setters, aborters, task_aborters = 3, 3, 2
    rng = random.Random(77)
    checks = []
    for r in range(rounds):
        roles = [ROLES[rng.randrange(3)] for _ in range(n)]
        # Timed waits get deadlines from at once to a few milliseconds, so
        # their timers race the setters and the aborters too.
        timeouts = [rng.choice([0, rng.randrange(1, 3000)]) for _ in range(n)]
        handles = [kv.Waiter.checkpoint() for _ in range(n)]
        evsets = [[kv.Event() for _ in range(3)] for _ in range(n)]
        for evs in evsets:
            evs[1].set()
            evs[2].set()
        park = kv.Event()
        outcomes, finished = Tally(n), Tally(n)

        async def task(i):
            evs = evsets[i]
            try:
                await handles[i]  # an abort that came first raises here
                out = ("value", await make(evs, timeouts[i]))
            except kv.CancelledError as ex:
                out = ("cancelled", type(ex), ex.args)
            outcomes.add(i, (out, evs[0].is_set()))
            await kv.Waiter.checkpoint()  # a fresh handle: nothing aborts it
            # A second resumption of the raced wait would end this wait
            # before park is set, or fail the task.
            await park.waiter(None)
            finished.add(i, park.is_set())

        def picks(role_set, k, stride):
            return [i for i in range(k, n, stride) if roles[i] in role_set]

        def setter(k, start):
            start.wait(WAIT)
            for i in picks(("set", "both"), k, setters):
                evsets[i][0].set()

        def aborter(k, start):
            start.wait(WAIT)
            for i in picks(("abort", "both"), k, aborters + task_aborters):
                assert handles[i].abort() is None

        aborted_by_tasks = Tally(task_aborters)

        async def task_aborter(k):
            for j, i in enumerate(picks(("abort", "both"), k, aborters + task_aborters)):
                assert handles[i].abort() is None
                if j % 8 == 0:
                    await yield_none()
            aborted_by_tasks.add(k)

        # Half the tasks are spawned before the race starts, half while it
        # runs, so aborts meet handles before, during and after their wait.
        start = threading.Barrier(setters + aborters + 1)
        crew = Crew()
        for k in range(setters):
            crew.spawn(setter, k, start)
        for k in range(aborters):
            crew.spawn(aborter, k, start)
        for i in range(n // 2):
            rt._spawn_coro(task(i))
        crew.start()
        start.wait(WAIT)
        for k in range(task_aborters):
            rt._spawn_coro(task_aborter(aborters + k))
        for i in range(n // 2, n):
            rt._spawn_coro(task(i))
        crew.join()
        assert aborted_by_tasks.wait()
        assert outcomes.wait(), f"round {r}: waits never ended: {outcomes.missing(range(n))[:10]}"
        park.set()
        assert finished.wait(), f"round {r}: tasks never finished: {finished.missing(range(n))[:10]}"
        checks.append((roles, outcomes, finished))

    # Stopping runs every queued job: a second resumption would show by then.
    assert stop() is None
    for roles, outcomes, finished in checks:
        got, ends = outcomes.snapshot(), finished.snapshot()
        for i, role in enumerate(roles):
            assert ends.get(i) == [True], (i, role, ends.get(i))
            assert len(got.get(i, [])) == 1, (i, role, got.get(i))
            [(out, was_set)] = got[i]
            if out == CANCELLED:
                assert role != "set", (i, role, out)
            else:
                assert out == ("value", value), (i, role, out)
                # Without a timer only the set can end the wait.
                assert was_set or kind == "timed", (i, role, out)
                assert role != "abort" or kind == "timed", (i, role, out)
