"""The blocking pool under load: foreign threads and tasks submit blocking
calls at once, and abort some of them before and while they run; foreign
threads submit while the system refuses thread starts."""

import os
import threading
import time

import pytest

import korvane._korvane as kv
import threadlimit
from conftest import TESTS, WAIT, running
from stresskit import Crew, Tally, no_report, scaled

STRESS = os.path.dirname(os.path.abspath(__file__))

# What a submission does, and the outcomes it may end with:
#   plain    returns a value computed in Python    -> [False, value]
#   raises   raises ValueError                     -> [True, that ValueError]
#   racing   short call aborted at once by its submitter, and by a second
#            thread once it has started, so the aborts race the pool
#            thread's take of the call and the call's end
#                                                  -> [False, value] or cancelled
#   running  long call aborted once it has started -> cancelled
KINDS = ("plain", "raises", "racing", "running", "plain")

PLAIN_STEPS = 200
RACING_STEPS = 5000  # long enough for some aborts to land while it runs


def work(x, n=PLAIN_STEPS):
    total = 0
    for i in range(n):
        total += i * x
    return total


def raises(x):
    raise ValueError(x)


def spin(started, release):
    # Runs Python code until released or aborted, bounded in any case.
    started.set()
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        if release.is_set():
            return "released"
        time.sleep(0.0005)
    return "never aborted"


def tell_and_work(tell, x):
    tell()
    return work(x, RACING_STEPS)


def started_gate():
    """A held lock that a racing call releases as its first step. Its
    release is one C call, which the abort's asynchronous CancelledError
    cannot cut in half; threading.Event.set is Python code that the
    exception can leave with the Event's inner lock held for good."""
    gate = threading.Lock()
    gate.acquire()
    return gate


def has_started(started, ended):
    """Waits until the call has released its `started` gate (True) or ended
    without starting (False): a first abort that lands after a pool thread
    took the call but before its first line cancels it there."""
    deadline = time.monotonic() + WAIT
    while not started.acquire(timeout=0.001):
        if ended.is_set():
            return started.acquire(blocking=False)
        assert time.monotonic() < deadline, "a racing call neither started nor ended"
    return True


def submit_short(rt, kind, x, tell):
    """Submits a call of any kind but "running"; a racing call first calls
    `tell()`."""
    if kind == "raises":
        return rt._spawn_blocking(raises, x)
    if kind == "racing":
        return rt._spawn_blocking(tell_and_work, tell, x)
    return rt._spawn_blocking(work, x)


def check(kind, x, out):
    """None when `out` is a right outcome of that kind of call."""
    if type(out) is not list or len(out) != 2:
        return out
    failed, value = out
    cancelled = failed is True and type(value) is kv.CancelledError
    if kind == "plain" and out == [False, work(x)]:
        return None
    if kind == "raises" and failed is True and type(value) is ValueError and value.args == (x,):
        return None
    if kind == "racing" and (out == [False, work(x, RACING_STEPS)] or cancelled):
        return None
    if kind == "running" and cancelled:
        return None
    return out


@pytest.mark.parametrize("threads_blocking", [1, 4], ids=["1-pool-thread", "4-pool-threads"])
def test_blocking_calls_from_threads_and_tasks_end_once_with_a_right_outcome(threads_blocking, capfd):
    submitters, task_submitters, each = 6, 4, scaled(150)
    total = (submitters + task_submitters) * each
    outcomes = Tally(total)
    release = threading.Event()  # ends any call an abort missed
    second = []  # handles of racing calls, for the second aborter
    second_ready = threading.Condition()
    no_more = threading.Event()
    ctls = []  # every handle, aborted again once all calls have ended

    with running(threads=4, threads_blocking=threads_blocking) as rt:

        async def observe(key, kind, x, event, result):
            # Resumed by the pool thread's set: the outcome is complete.
            await event.waiter(None)
            outcomes.add(key, check(kind, x, result.fetch()))

        def submitter(t):
            for j in range(each):
                kind, x = KINDS[(t + j) % len(KINDS)], t * 1000 + j
                if kind == "running":
                    started = threading.Event()
                    ctl, event, result = rt._spawn_blocking(spin, started, release)
                    assert started.wait(WAIT), "the call never started"
                    ctl.abort()
                else:
                    started = started_gate()
                    ctl, event, result = submit_short(rt, kind, x, started.release)
                    if kind == "racing":
                        ctl.abort()
                        with second_ready:
                            second.append((ctl, started, event))
                            second_ready.notify()
                ctls.append(ctl)
                rt._spawn_coro(observe((t, j), kind, x, event, result))

        def second_aborter():
            # Aborts each racing call again once it has started.
            while True:
                with second_ready:
                    if not second_ready.wait_for(lambda: second or no_more.is_set(), WAIT):
                        raise AssertionError("no racing call came")
                    if not second:
                        return
                    ctl, started, ended = second.pop(0)
                if has_started(started, ended):
                    ctl.abort()

        async def task_submitter(t):
            for j in range(each):
                kind, x = KINDS[(t + j) % len(KINDS)], t * 1000 + j
                if kind == "running":
                    # The call tells the task through an Event that it runs.
                    started = kv.Event()
                    ctl, event, result = rt._spawn_blocking(spin, started, release)
                    await started.waiter(None)
                    ctl.abort()
                else:
                    ctl, event, result = submit_short(rt, kind, x, kv.Event().set)
                    if kind == "racing":
                        ctl.abort()
                ctls.append(ctl)
                await event.waiter(None)
                outcomes.add((t, j), check(kind, x, result.fetch()))

        helper = Crew()
        helper.spawn(second_aborter)
        helper.start()
        crew = Crew()
        for t in range(submitters):
            crew.spawn(submitter, t)
        crew.start()
        for t in range(submitters, submitters + task_submitters):
            rt._spawn_coro(task_submitter(t))
        try:
            crew.join()
            assert outcomes.wait(), f"{total - outcomes.count} calls never ended"
        finally:
            no_more.set()
            with second_ready:
                second_ready.notify()
            release.set()
            helper.join()

        # Aborts after the outcome reach nothing: the calls that follow on
        # the same pool threads end normally.
        for ctl in ctls:
            ctl.abort()
        followers = [rt._spawn_blocking(work, i) for i in range(scaled(100))]
        follow = Tally(len(followers))

        async def observe_follower(i, event, result):
            await event.waiter(None)
            follow.add(i, check("plain", i, result.fetch()))

        for i, (_, event, result) in enumerate(followers):
            rt._spawn_coro(observe_follower(i, event, result))
        assert follow.wait()

    expected = {(t, j): [None] for t in range(submitters + task_submitters) for j in range(each)}
    assert outcomes.snapshot() == expected
    assert follow.snapshot() == {i: [None] for i in range(len(followers))}
    no_report(capfd)


# Rounds of submissions from several threads: in even rounds threads can be
# started; in odd ones the system refuses every start, either once the pool
# has emptied (each call must then fail) or right after a round that started
# threads, so that submissions meet busy, idle and leaving pool threads, and
# each other's refused reservations. The pool's limit is above the number of
# submitters, so it is never full of reservations alone. Every call that
# returned must end within its round, with no later call to start a thread.
REFUSED_ROUNDS = """
import gc, sys, threading, time, weakref
sys.path[:0] = [{tests!r}, {stress!r}]
import korvane._korvane as kv
import threadlimit
from loopkit import WAIT
from stresskit import Crew, scaled

SUBMITTERS, ROUNDS, EACH = 4, 4 * scaled(15), 6
# Idle timeout 0: a pool thread leaves as soon as it finds the queue empty.
rt = kv.Runtime(0, SUBMITTERS + 2, 0, False, b"")

class Marker:
    pass

lock = threading.Lock()
runs = {{}}
accepted, refused = [], []

def run(key, marker):
    with lock:
        runs[key] = runs.get(key, 0) + 1
    return sum(range(key[2] * 500))  # some calls keep their thread busy a little

def until(predicate, what):
    deadline = time.monotonic() + WAIT
    while not predicate():
        assert time.monotonic() < deadline, what
        time.sleep(0.002)

go = threading.Barrier(SUBMITTERS + 1, timeout=WAIT)

def submitter(t):
    for r in range(ROUNDS):
        go.wait()
        for j in range(EACH):
            key, marker = (t, r, j), Marker()
            try:
                event = rt._spawn_blocking(run, key, marker)[1]
            except RuntimeError as e:
                assert str(e) == "failed to spawn thread", e
                refused.append((key, weakref.ref(marker)))
            else:
                accepted.append((key, event))
            del marker
        go.wait()

threadlimit.drop_root()
crew = Crew()
for t in range(SUBMITTERS):
    crew.spawn(submitter, t)
crew.start()
baseline = threadlimit.thread_count()  # no pool thread yet
for r in range(ROUNDS):
    if r % 4 == 1:
        until(lambda: threadlimit.thread_count() == baseline, "the pool threads to leave")
    if r % 2:
        threadlimit.refuse_thread_starts()
    else:
        threadlimit.allow_thread_starts()
    go.wait()
    go.wait()
    until(lambda: all(e.is_set() for _, e in accepted), f"the calls of round {{r}} to end")
threadlimit.allow_thread_starts()
crew.join()
gc.collect()

def some(keys):
    return len(keys), keys[:5]

print("ran refused", some([k for k, _ in refused if k in runs]))
print("kept refused", some([k for k, ref in refused if ref() is not None]))
print("ran twice", some([k for k, n in runs.items() if n != 1]))
print("both kinds", bool(refused), bool(accepted))
print("all counted", len(accepted) + len(refused) == SUBMITTERS * ROUNDS * EACH == len(runs) + len(refused))
"""


def test_submissions_meeting_refused_thread_starts_run_once_or_fail_and_run_nothing(run_py):
    if not threadlimit.can_refuse():
        pytest.skip(threadlimit.SKIP_REASON)
    p = run_py(REFUSED_ROUNDS.format(tests=TESTS, stress=STRESS), timeout=WAIT * 4)
    assert p.returncode == 0, p.stdout + p.stderr
    assert p.stdout.splitlines() == [
        "ran refused (0, [])",
        "kept refused (0, [])",
        "ran twice (0, [])",
        "both kinds True True",
        "all counted True",
    ]
