"""Events under load: many tasks on several workers wait on shared Events
while other tasks and foreign threads set and clear them."""

import gc
import random
import sys
import threading
import weakref

import pytest

import korvane._korvane as kv
from conftest import WAIT, drain, running, yield_none
from stresskit import Crew, Tally, no_report, scaled


def make_wait(events, picks, how):
    if len(picks) > 1:
        return kv.Waiter(*[events[p] for p in picks])
    e = events[picks[0]]
    return e.waiter(None) if how == 0 else kv.Waiter(e)


def expected_value(picks):
    return None if len(picks) == 1 else [None] * len(picks)


@pytest.mark.parametrize("workers", [1, 4, 8], ids=lambda n: f"{n}-workers")
def test_set_clear_storm_resumes_every_wait_once_and_never_before_a_set(workers, capfd):
    rounds, n_tasks, waits_each = 4, scaled(1000), 4
    n_events, togglers, toggles = 6, 3, scaled(3000)
    rng = random.Random(20261219 + workers)
    checks = []
    with running(threads=workers) as rt:
        for r in range(rounds):
            events = [kv.Event() for _ in range(n_events)]
            # Whoever sets events[k] first makes released[k] True, in the
            # same thread: a wait that resumes while a flag of its events is
            # still False resumed before any set of that Event.
            released = [False] * n_events
            # One to three events per wait (repeats allowed), a single event
            # through Event.waiter or through Waiter.
            plans = [
                [
                    ([rng.randrange(n_events) for _ in range(rng.choice([1, 1, 2, 3]))], rng.randrange(2))
                    for _ in range(waits_each)
                ]
                for _ in range(n_tasks)
            ]
            early = []
            waits = Tally(n_tasks)
            toggled = Tally(togglers)

            async def waiter(i):
                got = []
                for picks, how in plans[i]:
                    value = await make_wait(events, picks, how)
                    if not all(released[p] for p in picks):
                        early.append((i, picks, list(released)))
                    got.append(value)
                waits.add(i, got)

            def storm(trng):
                # Releases every Event once, then sets and clears at random,
                # yielding after each toggle so a coroutine can give its
                # worker away now and then.
                for k in trng.sample(range(n_events), n_events):
                    released[k] = True
                    events[k].set()
                for j in range(toggles):
                    k = trng.randrange(n_events)
                    if trng.random() < 0.5:
                        events[k].clear()
                    else:
                        released[k] = True
                        events[k].set()
                    yield j

            def foreign_toggler(seed, start):
                start.wait(WAIT)
                for _ in storm(random.Random(seed)):
                    pass

            async def task_toggler(seed):
                for j in storm(random.Random(seed)):
                    if j % 16 == 0:
                        await yield_none()
                toggled.add(seed)

            half = n_tasks // 2
            for i in range(half):
                rt._spawn_coro(waiter(i))
            drain(rt)  # most of the first half wait on unreleased Events now
            start = threading.Barrier(togglers + 1)
            crew = Crew()
            for t in range(togglers):
                crew.spawn(foreign_toggler, rng.random(), start)
            crew.start()
            start.wait(WAIT)
            for t in range(togglers):
                rt._spawn_coro(task_toggler(rng.random()))
            for i in range(half, n_tasks):  # these register during the storm
                rt._spawn_coro(waiter(i))
            crew.join()
            assert toggled.wait()
            for k in range(n_events):
                released[k] = True
                events[k].set()  # the last word: nobody clears after this
            assert waits.wait(), f"round {r}: waits never resumed: {waits.missing(range(n_tasks))[:10]}"
            assert early == []
            expected = {i: [[expected_value(p) for p, _ in plans[i]]] for i in range(n_tasks)}
            assert waits.snapshot() == expected
            checks.append((waits, expected))
    # Stopping ran every queued step: a second resumption in any round would
    # show in its tally by now, or as a report.
    for waits, expected in checks:
        assert waits.snapshot() == expected
    no_report(capfd)


def test_a_long_loop_of_timed_out_waits_keeps_a_small_event(capfd):
    # `while ...: await stop.waiter(t)` on a long-lived Event never set: what
    # the Event holds stays as small as after the first waits.
    waits = max(scaled(100_000), 5_000)
    stop = kv.Event()
    empty = sys.getsizeof(stop)
    sizes = []
    done = threading.Event()

    async def watcher():
        for i in range(waits):
            await stop.waiter(0)
            if i == 100:
                sizes.append(sys.getsizeof(stop))
        sizes.append(sys.getsizeof(stop))
        done.set()

    with running(threads=1) as rt:
        coro = watcher()
        ref = weakref.ref(coro)
        rt._spawn_coro(coro)
        del coro
        assert done.wait(WAIT * 4)
        drain(rt)
        gc.collect()
        assert ref() is None
    early, late = sizes
    assert late <= early <= empty + 1024
    assert not stop.is_set()
    no_report(capfd)
