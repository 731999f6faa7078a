"""korvane against asyncio on the same free-threaded interpreter.

Every workload runs on both sides with matching coroutine bodies (only the
awaited primitive differs); each figure is the median over several runs, a
run repeating the workload until it lasts at least the minimum time.
Coroutine objects are made before the clock starts, and on both sides a root
coroutine spawns the tasks, so spawning is timed on the scheduler's own
thread. Completion is a countdown (see Finish) whose last arrival stamps the
end time.

    python3.13t bench/bench.py [--quick] [--json PATH] [--only ID,ID]
                               [--module-root DIR] [--compare DIR]

--module-root DIR loads the korvane package found in DIR (a checkout whose
build put the module into DIR/korvane) instead of the one on the path.
--compare DIR runs every workload twice, alternating, each time in a fresh
interpreter: on DIR's module ("before") and on this run's ("after"), and
prints the two side by side.
"""

import argparse
import asyncio
import concurrent.futures
import json
import os
import platform
import random
import resource
import subprocess
import sys
import tempfile
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)


def _early_module_root(argv):
    """--module-root must act before harness imports the module."""
    for i, arg in enumerate(argv):
        if arg == "--module-root" and i + 1 < len(argv):
            return argv[i + 1]
        if arg.startswith("--module-root="):
            return arg.split("=", 1)[1]
    return None


if _early_module_root(sys.argv[1:]):
    sys.path.insert(0, os.path.abspath(_early_module_root(sys.argv[1:])))

from harness import (  # noqa: E402
    Countdown,
    RuntimeThread,
    has_events,
    kv,
    measure,
    median,
    percentile,
    yield_none,
)

perf_counter = time.perf_counter
perf_counter_ns = time.perf_counter_ns

NOT_BUILT = "n/a (not built)"


# ---- sizes


class Sizes:
    def __init__(self, quick):
        self.quick = quick
        self.runs = 3 if quick else 5
        self.min_seconds = 0.1 if quick else 0.5
        self.steps_coros = 2_000 if quick else 10_000
        self.steps_yields = 100
        self.scaling_yields = 50_000 if quick else 200_000
        self.scaling_workers = 8
        self.spawn_coros = 20_000 if quick else 100_000
        self.pingpong_rounds = 20_000 if quick else 100_000
        self.fanin_rounds = 200 if quick else 1_000
        self.fanin_width = 8
        self.timers = 10_000 if quick else 100_000
        self.timer_min_us = 1_000
        self.timer_max_us = 100_000
        self.timer_workers = (1, 8)
        self.cpu_coros = 16 if quick else 64
        self.cpu_slices = 10 if quick else 50
        self.cpu_workers = (1, 2, 4, 8)
        self.fairness_workers = (1, 8)
        self.fairness_samples = 50 if quick else 200
        self.fairness_loop_seconds = 1.0 if quick else 2.0
        self.stream_rates = (1_000, 4_000)
        self.stream_seconds = 0.5 if quick else 1.5
        self.stream_step_us = 50
        self.echo_connections = (64, 256)
        self.echo_workers = (1, 8)
        self.echo_client_threads = 8
        self.echo_warmup = 0.2 if quick else 0.5
        self.echo_seconds = 0.5 if quick else 1.5
        self.echo_runs = 1 if quick else 3
        self.registration_threads = (1, 4)
        self.registration_seconds = 0.5 if quick else 1.0
        self.registration_runs = 3 if quick else 5
        self.loaded_registered = 10_000 if quick else 45_000
        self.loaded_closes = 2_000
        self.loaded_samples = 500 if quick else 2_000
        self.timer_memory_waits = 100_000 if quick else 1_000_000
        self.timer_memory_timeout_us = 3_000_000
        self.refused_rounds = 10 if quick else 30
        self.refused_limits = (1, 2)


# ---- completion shared by both sides


class Finish:
    """Counts the arrivals of `n` tasks; the last one stamps the time and
    then calls `wake` (a future's result for asyncio). Task i arrives through
    `arrive_for(i)`: tasks are spread over up to 64 counters, each behind its
    own lock, so that workers finishing tasks at once rarely meet on one lock
    (one shared lock made 8 workers slower than 1 in the spawn workload)."""

    groups_max = 64

    def __init__(self, n, wake=None):
        self.t_end = None
        self._wake = wake
        self.done = threading.Event()
        groups = max(1, min(self.groups_max, n))
        self._outer = Countdown(groups, self._last)
        self._counts = [Countdown(n // groups + (1 if g < n % groups else 0), self._outer.arrive)
                        for g in range(groups)]
        self._arrivals = [c.arrive for c in self._counts]

    def arrive_for(self, i):
        return self._arrivals[i % len(self._arrivals)]

    def _last(self):
        self.t_end = perf_counter()
        self.done.set()
        if self._wake is not None:
            self._wake()

    def wait(self, timeout):
        if not self.done.wait(timeout):
            left = sum(c.left for c in self._counts)
            raise RuntimeError(f"benchmark did not finish within {timeout} s ({left} left)")


def korvane_time(rtt, n, make, timeout=120):
    """Runs one repetition on a started runtime: `make(arrive_for)` returns the
    coroutines, a root task spawns them all. Seconds from the root's start
    to the last arrival."""
    finish = Finish(n)
    coros = make(finish.arrive_for)
    box = {}
    spawn = rtt.rt._spawn_coro

    async def root():
        box["t0"] = perf_counter()
        for c in coros:
            spawn(c)

    spawn(root())
    finish.wait(timeout)
    return finish.t_end - box["t0"]


def asyncio_time(n, make):
    """The same on a fresh asyncio loop: a root coroutine makes a task of
    each and waits for the last arrival."""

    async def main():
        loop = asyncio.get_running_loop()
        done = loop.create_future()
        finish = Finish(n, wake=lambda: done.set_result(None))
        coros = make(finish.arrive_for)
        create_task = loop.create_task
        t0 = perf_counter()
        tasks = [create_task(c) for c in coros]
        await done
        del tasks
        return finish.t_end - t0

    return asyncio.run(main())


# ---- workloads: coroutine bodies


async def kv_steps(yields, arrive):
    for _ in range(yields):
        await yield_none()
    arrive()


async def kv_checkpoints(n, arrive):
    checkpoint = kv.Waiter.checkpoint
    for _ in range(n):
        await checkpoint()
    arrive()


async def aio_steps(yields, arrive):
    sleep = asyncio.sleep
    for _ in range(yields):
        await sleep(0)
    arrive()


async def just_arrive(arrive):
    arrive()


def cpu_slice(n):
    x = 1
    for _ in range(n):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
    return x


async def kv_cpu(slices, n, arrive):
    for _ in range(slices):
        x = 1
        for _ in range(n):
            x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        await yield_none()
    arrive()


async def aio_cpu(slices, n, arrive):
    sleep = asyncio.sleep
    for _ in range(slices):
        x = 1
        for _ in range(n):
            x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        await sleep(0)
    arrive()


def pool_cpu(slices, n):
    for _ in range(slices):
        x = 1
        for _ in range(n):
            x = (x * 1103515245 + 12345) & 0x7FFFFFFF
    return x


def calibrate_slice(target_seconds=0.001):
    """Iterations of the arithmetic loop that take about `target_seconds`."""
    n = 1000
    while True:
        t0 = perf_counter()
        cpu_slice(n)
        dt = perf_counter() - t0
        if dt > 0.02:
            break
        n *= 2
    best = dt
    for _ in range(4):
        t0 = perf_counter()
        cpu_slice(n)
        best = min(best, perf_counter() - t0)
    return max(1, int(n * target_seconds / best))


# ---- the table


class Row:
    """One line of the table. `ratio` is always "how many times better
    korvane is" (baseline cost / korvane cost); `target` is a predicate on
    the row's figures with its description."""

    def __init__(self, ident, label, unit, kv_value, base_value, base_name="asyncio",
                 target=None, target_text="", note="", lower_is_better=True, has_ratio=True):
        self.ident = ident
        self.label = label
        self.unit = unit
        self.kv_value = kv_value
        self.base_value = base_value
        self.base_name = base_name
        self.target = target
        self.target_text = target_text
        self.note = note
        self.lower_is_better = lower_is_better
        self.has_ratio = has_ratio

    def ratio(self):
        if not self.has_ratio:
            return None
        if not isinstance(self.kv_value, (int, float)) or not isinstance(
            self.base_value, (int, float)
        ):
            return None
        if self.lower_is_better:
            return self.base_value / self.kv_value if self.kv_value > 0 else None
        return self.kv_value / self.base_value if self.base_value > 0 else None

    def met(self):
        if self.target is None:
            return None
        if not isinstance(self.kv_value, (int, float)):
            return None
        return bool(self.target(self))

    def as_dict(self):
        return {
            "id": self.ident,
            "label": self.label,
            "unit": self.unit,
            "korvane": self.kv_value,
            "baseline": self.base_value,
            "baseline_name": self.base_name,
            "ratio": self.ratio(),
            "target": self.target_text,
            "met": self.met(),
            "note": self.note,
            "lower_is_better": self.lower_is_better,
            "has_ratio": self.has_ratio,
        }


def fmt(value):
    if value is None:
        return "-"
    if isinstance(value, str):
        return value
    if value == 0:
        return "0"
    a = abs(value)
    if a >= 100:
        return f"{value:,.0f}"
    if a >= 10:
        return f"{value:.1f}"
    if a >= 1:
        return f"{value:.2f}"
    return f"{value:.3f}"


def print_table(rows, out=sys.stdout):
    header = ["workload", "unit", "korvane", "baseline", "ratio", "target", "met"]
    lines = []
    for r in rows:
        ratio = r.ratio()
        met = r.met()
        lines.append([
            r.label,
            r.unit,
            fmt(r.kv_value),
            (fmt(r.base_value) + (f" ({r.base_name})" if r.base_name else "")),
            "-" if ratio is None else fmt(ratio) + "x",
            r.target_text or "",
            "" if met is None else ("met" if met else "NOT MET"),
        ])
        if r.note:
            lines[-1][-1] = (lines[-1][-1] + " " + r.note).strip()
    widths = [max(len(h), *(len(line[i]) for line in lines)) for i, h in enumerate(header)]
    def show(cells):
        print("  ".join(c.ljust(w) for c, w in zip(cells, widths)).rstrip(), file=out)
    show(header)
    show(["-" * w for w in widths])
    for line in lines:
        show(line)
    print("ratio: how many times better korvane is than the baseline (baseline cost / korvane "
          "cost; > 1 is korvane ahead).", file=out)


# ---- workloads in processes of their own (bench/isolated.py)

ECHO_MESSAGE = 100  # bytes; bench/isolated.py sends this size


def module_root():
    """The folder holding the korvane package this process imported."""
    return os.path.dirname(os.path.dirname(os.path.abspath(kv.__file__)))


def role_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([module_root(), env.get("PYTHONPATH", "")])
    env["PYTHONSAFEPATH"] = "1"  # the working folder may hold another build
    return env


def role_command(args):
    return [sys.executable, os.path.join(HERE, "isolated.py"), *args]


def last_json(text, what):
    lines = [line for line in text.splitlines() if line.startswith("{")]
    if not lines:
        raise RuntimeError(f"{what} printed no result")
    return json.loads(lines[-1])


def run_role(args, timeout):
    p = subprocess.run(role_command(args), capture_output=True, text=True, timeout=timeout,
                       env=role_env())
    if p.returncode != 0:
        raise RuntimeError(f"{' '.join(args)} failed ({p.returncode}): {p.stderr[-2000:]}")
    return last_json(p.stdout, " ".join(args))


def echo_run(kind, workers, connections, s):
    """One server process and one client process; the client's figures."""
    server = subprocess.Popen(role_command(["echo-server", kind, str(workers), str(connections)]),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=role_env())
    try:
        port = last_json(server.stdout.readline(), f"echo-server {kind}")["port"]
        result = run_role(["echo-client", str(port), str(connections),
                           str(s.echo_client_threads), str(s.echo_warmup), str(s.echo_seconds)],
                          timeout=s.echo_warmup + s.echo_seconds + 120)
        # The server leaves once every client connection has closed.
        server.wait(60)
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
    if server.returncode != 0:
        raise RuntimeError(f"echo-server {kind} failed ({server.returncode}): "
                           f"{server.stderr.read()[-2000:]}")
    return result


# ---- the benchmarks

# In the order they run; the steps workload also gives the floor rows.
WORKLOADS = ("steps", "spawn", "pingpong", "fanin", "timers", "timer_memory", "cpu", "fairness",
             "echo", "registration", "refused_starts")
WORKLOAD_IDS = ("steps", "floor") + WORKLOADS[1:]


class Suite:
    def __init__(self, sizes, only):
        self.s = sizes
        self.only = only
        self.rows = []
        self.raw = {}
        self.failed = []

    def wanted(self, ident):
        return not self.only or ident in self.only

    def say(self, text):
        print(text, flush=True)

    def timed(self, run_once):
        repeats, samples = measure(run_once, self.s.runs, self.s.min_seconds)
        return {"repeats_per_run": repeats, "seconds": samples, "median": median(samples)}

    # steps and floor

    def steps(self):
        n, y = self.s.steps_coros, self.s.steps_yields
        total = n * (y + 1)  # the last send ends the coroutine
        self.say(f"steps: {n:,} coroutines x {y} yields ({total:,} steps), 1 worker; "
                 f"korvane `yield None`, asyncio `await asyncio.sleep(0)`")
        with RuntimeThread(1) as rtt:
            k = self.timed(
                lambda: korvane_time(rtt, n, lambda a: [kv_steps(y, a(i)) for i in range(n)]))
        a = self.timed(lambda: asyncio_time(n, lambda a: [aio_steps(y, a(i)) for i in range(n)]))

        def floor_once():
            finish = Finish(n)
            coros = [kv_steps(y, finish.arrive_for(i)) for i in range(n)]
            t0 = perf_counter()
            for _ in range(y):
                for c in coros:
                    c.send(None)
            for c in coros:
                try:
                    c.send(None)
                except StopIteration:
                    pass
            return perf_counter() - t0

        self.say("floor: the same coroutines stepped by a plain loop of coro.send(None), "
                 "one thread")
        f = self.timed(floor_once)
        self.raw["steps"] = {"params": {"coroutines": n, "yields": y, "steps": total, "workers": 1},
                             "korvane": k, "asyncio": a}
        self.raw["floor"] = {"params": {"coroutines": n, "yields": y, "steps": total}, "floor": f}
        ns = lambda d: d["median"] / total * 1e9  # noqa: E731
        self.rows.append(Row("steps", "steps (1 worker)", "ns/step", ns(k), ns(a),
                             target=lambda r: r.ratio() >= 3, target_text=">= 3x"))
        self.rows.append(Row("floor", "steps vs floor", "ns/step", ns(k), ns(f), base_name="floor",
                             target=lambda r: r.kv_value <= 2 * r.base_value,
                             target_text="<= 2x floor cost"))
        if self.wanted("steps"):
            self.steps_scaling()
            self.steps_many_scaling()
            self.checkpoint_scaling()

    def one_a_worker(self, ident, label, unit, body, y, per_task, ratio, raw_key, params):
        """`body(y, arrive)` as one task a worker on the scaling count of
        workers against one on 1 worker: a row of the cost of one of its
        `per_task` units (all over wall time), whose target is `ratio`."""
        w = self.s.scaling_workers
        res = {}
        for workers in (1, w):
            with RuntimeThread(workers) as rtt:
                res[workers] = self.timed(lambda: korvane_time(
                    rtt, workers, lambda a: [body(y, a(i)) for i in range(workers)]))
        self.raw[raw_key] = {"params": {**params, "workers": [1, w]},
                             "korvane": {f"{n}_workers": res[n] for n in res}}
        ns = lambda d, n: d["median"] / (n * per_task) * 1e9  # noqa: E731
        self.rows.append(Row(ident, label, unit, ns(res[w], w), ns(res[1], 1),
                             base_name="korvane 1w", target=lambda r: r.ratio() >= ratio,
                             target_text=f">= {ratio}x"))

    def steps_scaling(self):
        y, w = self.s.scaling_yields, self.s.scaling_workers
        self.say(f"steps scaling: one coroutine a worker, {y:,} yields each; korvane "
                 f"`yield None` on {w} workers against one coroutine on 1 worker")
        self.one_a_worker("steps", f"steps ({w} workers, {w} coroutines)", "ns/step", kv_steps,
                          y, y + 1, 5, "steps_scaling", {"yields": y})

    def steps_many_scaling(self):
        y, w = self.s.scaling_yields, self.s.scaling_workers
        n = 8 * w
        each = max(1, y // 8)
        self.say(f"steps scaling, many: {n} coroutines on {w} workers, {each:,} yields each, "
                 f"against one coroutine on 1 worker ({y:,} yields); korvane `yield None`")
        res = {}
        with RuntimeThread(1) as rtt:
            res[1] = self.timed(lambda: korvane_time(rtt, 1, lambda a: [kv_steps(y, a(0))]))
        with RuntimeThread(w) as rtt:
            res[w] = self.timed(lambda: korvane_time(
                rtt, n, lambda a: [kv_steps(each, a(i)) for i in range(n)]))
        self.raw["steps_many_scaling"] = {"params": {"yields_1": y, "yields_each": each,
                                                     "coroutines": n, "workers": [1, w]},
                                          "korvane": {f"{k}_workers": res[k] for k in res}}
        self.rows.append(Row("steps", f"steps ({w} workers, {n} coroutines)", "ns/step",
                             res[w]["median"] / (n * (each + 1)) * 1e9,
                             res[1]["median"] / (y + 1) * 1e9, base_name="korvane 1w",
                             target=lambda r: r.ratio() >= 4, target_text=">= 4x"))

    def checkpoint_scaling(self):
        y, w = self.s.scaling_yields, self.s.scaling_workers
        self.say(f"checkpoint scaling: one loop a worker, {y:,} `await Waiter.checkpoint()` "
                 f"each, on {w} workers against one loop on 1 worker")
        self.one_a_worker("checkpoint", f"checkpoint ({w} workers, {w} loops)", "ns/checkpoint",
                          kv_checkpoints, y, y, 4, "checkpoint_scaling", {"checkpoints": y})

    # spawn

    def spawn(self):
        n = self.s.spawn_coros
        self.say(f"spawn: {n:,} coroutines that return at once, all waited for; "
                 f"korvane `_spawn_coro` on 1 and 8 workers, asyncio `create_task`")
        make = lambda arrive_for: [just_arrive(arrive_for(i)) for i in range(n)]  # noqa: E731
        res = {}
        for w in (1, 8):
            with RuntimeThread(w) as rtt:
                res[w] = self.timed(lambda: korvane_time(rtt, n, make))
        a = self.timed(lambda: asyncio_time(n, make))
        self.raw["spawn"] = {"params": {"coroutines": n},
                             "korvane": {f"{w}_workers": res[w] for w in res}, "asyncio": a}
        ns = lambda d: d["median"] / n * 1e9  # noqa: E731
        self.rows.append(Row("spawn", "spawn (1 worker)", "ns/task", ns(res[1]), ns(a),
                             target=lambda r: r.ratio() >= 2, target_text=">= 2x"))
        self.rows.append(Row("spawn", "spawn (8 workers)", "ns/task", ns(res[8]), ns(a)))

    # pingpong

    def pingpong(self):
        n = self.s.pingpong_rounds
        self.say(f"pingpong: two coroutines pass the turn back and forth {n:,} times "
                 f"({2 * n:,} hand-offs) through two events; korvane `Event.waiter(None)` on 1 "
                 f"and 2 workers, asyncio `asyncio.Event`; a wait that returns with its event "
                 f"not set is counted as spurious and waited again")
        spurious = []

        def make_kv(arrive_for):
            e1, e2 = kv.Event(), kv.Event()

            async def ping(done):
                extra = 0
                for _ in range(n):
                    e1.set()
                    await e2.waiter(None)
                    while not e2.is_set():
                        extra += 1
                        await e2.waiter(None)
                    e2.clear()
                spurious.append(extra)
                done()

            async def pong(done):
                extra = 0
                for _ in range(n):
                    await e1.waiter(None)
                    while not e1.is_set():
                        extra += 1
                        await e1.waiter(None)
                    e1.clear()
                    e2.set()
                spurious.append(extra)
                done()

            return [ping(arrive_for(0)), pong(arrive_for(1))]

        def make_aio(arrive_for):
            e1, e2 = asyncio.Event(), asyncio.Event()

            async def ping(done):
                for _ in range(n):
                    e1.set()
                    await e2.wait()
                    while not e2.is_set():
                        await e2.wait()
                    e2.clear()
                done()

            async def pong(done):
                for _ in range(n):
                    await e1.wait()
                    while not e1.is_set():
                        await e1.wait()
                    e1.clear()
                    e2.set()
                done()

            return [ping(arrive_for(0)), pong(arrive_for(1))]

        a = self.timed(lambda: asyncio_time(2, make_aio))
        us = lambda d: d["median"] / (2 * n) * 1e6  # noqa: E731
        res, notes = {}, {}
        if has_events():
            for w in (1, 2):
                spurious.clear()
                with RuntimeThread(w) as rtt:
                    res[w] = self.timed(lambda: korvane_time(rtt, 2, make_kv))
                res[w]["spurious_wakes"] = sum(spurious)
                notes[w] = (f"{sum(spurious):,} spurious wakes in {len(spurious) // 2} runs"
                            if sum(spurious) else "")
        self.raw["pingpong"] = {"params": {"round_trips": n, "hand_offs": 2 * n},
                                "korvane": {f"{w}_workers": res[w] for w in res}, "asyncio": a}
        k1 = us(res[1]) if res else NOT_BUILT
        k2 = us(res[2]) if res else NOT_BUILT
        self.rows.append(Row("pingpong", "pingpong (1 worker)", "us/hand-off", k1, us(a),
                             target=lambda r: r.kv_value <= r.base_value,
                             target_text="no slower", note=notes.get(1, "")))
        self.rows.append(Row("pingpong", "pingpong (2 workers)", "us/hand-off", k2, us(a),
                             target=lambda r: r.kv_value < 10, target_text="< 10 us",
                             note=notes.get(2, "")))

    # fanin

    def fanin(self):
        rounds, width = self.s.fanin_rounds, self.s.fanin_width
        self.say(f"fanin: {rounds:,} waits for all of {width} events each; a setter coroutine "
                 f"sets the {width} events of a round once the waiter asks for it; korvane "
                 f"`Waiter(*events)` on 1 worker, asyncio `gather` of `Event.wait()`")
        spurious = []

        def make_kv(arrive_for):
            groups = [[kv.Event() for _ in range(width)] for _ in range(rounds)]
            go = kv.Event()

            async def waiter(done):
                extra = 0
                for evs in groups:
                    go.set()
                    await kv.Waiter(*evs)
                    # The setter sets a round's events in order: the last one set means all.
                    while not evs[-1].is_set():
                        extra += 1
                        await kv.Waiter(*evs)
                spurious.append(extra)
                done()

            async def setter(done):
                extra = 0
                for evs in groups:
                    await go.waiter(None)
                    while not go.is_set():
                        extra += 1
                        await go.waiter(None)
                    go.clear()
                    for e in evs:
                        e.set()
                spurious.append(extra)
                done()

            return [waiter(arrive_for(0)), setter(arrive_for(1))]

        def make_aio(arrive_for):
            groups = [[asyncio.Event() for _ in range(width)] for _ in range(rounds)]
            go = asyncio.Event()

            async def waiter(done):
                gather = asyncio.gather
                for evs in groups:
                    go.set()
                    await gather(*[e.wait() for e in evs])
                    while not evs[-1].is_set():
                        await gather(*[e.wait() for e in evs])
                done()

            async def setter(done):
                for evs in groups:
                    await go.wait()
                    while not go.is_set():
                        await go.wait()
                    go.clear()
                    for e in evs:
                        e.set()
                done()

            return [waiter(arrive_for(0)), setter(arrive_for(1))]

        a = self.timed(lambda: asyncio_time(2, make_aio))
        k, note = None, ""
        if has_events():
            with RuntimeThread(1) as rtt:
                k = self.timed(lambda: korvane_time(rtt, 2, make_kv))
            k["spurious_wakes"] = sum(spurious)
            if sum(spurious):
                note = f"{sum(spurious):,} spurious wakes in {len(spurious) // 2} runs"
        self.raw["fanin"] = {"params": {"rounds": rounds, "width": width, "workers": 1},
                             "korvane": k, "asyncio": a}
        us = lambda d: d["median"] / rounds * 1e6  # noqa: E731
        self.rows.append(Row("fanin", f"fanin of {width} (1 worker)", "us/round",
                             us(k) if k else NOT_BUILT, us(a), note=note))

    # timers

    def timers(self):
        n, lo, hi = self.s.timers, self.s.timer_min_us, self.s.timer_max_us
        rng = random.Random(20240601)
        timeouts = [rng.randint(lo, hi) for _ in range(n)]
        self.say(f"timers: {n:,} waits with timeouts uniform in {lo / 1000:g}..{hi / 1000:g} ms on "
                 f"events never set, all spawned at once, all waited for; korvane "
                 f"`event.waiter(t_us)` on 1 and 8 workers, asyncio `asyncio.timeout` + "
                 f"`Event.wait()`; "
                 f"lateness = (after - before) - timeout, perf_counter_ns")

        def run(make_body, make_event, late_all):
            late = [0] * n

            def make(arrive_for):
                return [make_body(make_event(), timeouts[i], late, i, arrive_for(i))
                        for i in range(n)]

            def finish_run(seconds):
                late_all.append(late[:])
                return seconds

            return make, finish_run

        async def kv_timer(ev, t_us, late, i, arrive):
            before = perf_counter_ns()
            await ev.waiter(t_us)
            late[i] = perf_counter_ns() - before - t_us * 1000
            arrive()

        async def aio_timer(ev, t_us, late, i, arrive):
            before = perf_counter_ns()
            try:
                async with asyncio.timeout(t_us / 1e6):
                    await ev.wait()
            except TimeoutError:
                pass
            late[i] = perf_counter_ns() - before - t_us * 1000
            arrive()

        def lateness_stats(late_runs):
            medians, p99s, mins = [], [], []
            for late in late_runs:
                s = sorted(late)
                medians.append(percentile(s, 0.5) / 1e6)
                p99s.append(percentile(s, 0.99) / 1e6)
                mins.append(s[0] / 1e6)
            return {"median_ms": median(medians), "p99_ms": median(p99s), "min_ms": min(mins),
                    "early": sum(1 for late in late_runs for x in late if x < 0)}

        def side(body, event_type, timed_run):
            late_runs = []
            make, finish_run = run(body, event_type, late_runs)
            d = self.timed(lambda: finish_run(timed_run(make)))
            d["lateness"] = lateness_stats(late_runs)
            return d

        a = side(aio_timer, asyncio.Event, lambda make: asyncio_time(n, make))
        res = {}
        if has_events():
            for w in self.s.timer_workers:
                with RuntimeThread(w) as rtt:
                    res[w] = side(kv_timer, kv.Event, lambda make: korvane_time(rtt, n, make))
        self.raw["timers"] = {"params": {"timers": n, "timeout_us": [lo, hi]},
                              "korvane": {f"{w}_workers": res[w] for w in res}, "asyncio": a}
        al = a["lateness"]
        nb = NOT_BUILT

        def early_note(side_name, stats):
            return f"EARLY! {side_name}: {stats['early']:,} early" if stats["early"] else ""

        for w in self.s.timer_workers:
            k = res.get(w)
            kl = k["lateness"] if k else None
            tag = f"{w} worker{'s' if w > 1 else ''}"
            self.rows.append(Row("timers", f"timers total ({tag})", "s/run",
                                 k["median"] if k else nb, a["median"]))
            self.rows.append(Row("timers", f"timers lateness median ({tag})", "ms",
                                 kl["median_ms"] if kl else nb, al["median_ms"],
                                 target=lambda r: r.kv_value < 1.5, target_text="< 1.5 ms"))
            self.rows.append(Row("timers", f"timers lateness p99 ({tag})", "ms",
                                 kl["p99_ms"] if kl else nb, al["p99_ms"]))
            note = " ".join(x for x in (early_note("korvane", kl) if kl else "",
                                        early_note("asyncio", al)) if x)
            self.rows.append(Row("timers", f"timers lateness min ({tag})", "ms",
                                 kl["min_ms"] if kl else nb, al["min_ms"],
                                 target=lambda r: r.kv_value >= 0,
                                 target_text="never early (>= 0)", note=note, has_ratio=False))

    # timer memory

    def timer_memory(self):
        n, t_us = self.s.timer_memory_waits, self.s.timer_memory_timeout_us
        self.say(f"timer_memory: one coroutine awaits `ready.waiter({t_us:_})` {n:,} times on an "
                 f"Event already set, 1 worker: native bytes in use (the C library allocator's) "
                 f"per wait once the waits are done, their deadlines pending, and once every "
                 f"deadline has passed")
        raw = run_role(["timer-memory", str(n), str(t_us)], timeout=t_us / 1e6 + 900)
        self.raw["timer_memory"] = raw
        for key, what in (("pending_bytes", "while pending"), ("after_bytes", "after deadlines")):
            value = raw[key] / n if raw[key] is not None else "n/a (allocator not measurable)"
            self.rows.append(Row("timer_memory", f"timer memory {what} ({n:,} ended waits)",
                                 "B/wait", value, None, base_name=""))

    # refused thread starts

    def refused_starts(self):
        rounds = self.s.refused_rounds
        self.say(f"refused_starts: {rounds} rounds, each on a fresh Runtime(0, limit, 0): 3 "
                 f"threads x 20 `_spawn_blocking` calls at once while the system refuses thread "
                 f"starts (\"flipping\": first 20 calls each while they turn starts on and "
                 f"off); a call left queued is one that returned and has not run a second after "
                 f"starts are allowed again, with nothing submitted")
        raw = {}
        for limit in self.s.refused_limits:
            for mode in ("refused", "flipping"):
                raw[f"{limit}_{mode}"] = run_role(
                    ["refused-starts", str(limit), mode, str(rounds)], timeout=rounds * 3 + 300)
        self.raw["refused_starts"] = raw
        for key, r in raw.items():
            limit, mode = key.split("_")
            tag = f"limit {limit}, {mode}"
            if "skipped" in r:
                for label in ("rounds with calls left queued", "calls left queued"):
                    self.rows.append(Row("refused_starts", f"refused starts {label} ({tag})", "",
                                         "n/a (needs root)", None, base_name="",
                                         has_ratio=False))
                continue
            note = f"{r['accepted']:,} returned, {r['refused']:,} raised"
            if r["ran_refused"] or r["ran_twice"]:
                note += f"; RAN REFUSED {r['ran_refused']}, RAN TWICE {r['ran_twice']}"
            self.rows.append(Row("refused_starts",
                                 f"refused starts rounds with calls left queued ({tag})",
                                 f"of {r['rounds']}", r["stranded_rounds"], None, base_name="",
                                 has_ratio=False, target=lambda row: row.kv_value == 0,
                                 target_text="0"))
            self.rows.append(Row("refused_starts", f"refused starts calls left queued ({tag})",
                                 "calls", r["stranded_calls"], None, base_name="",
                                 has_ratio=False, target=lambda row: row.kv_value == 0,
                                 target_text="0", note=note))

    # cpu

    def cpu(self):
        n, slices = self.s.cpu_coros, self.s.cpu_slices
        iters = calibrate_slice()
        self.say(f"cpu: {n} coroutines x {slices} slices of pure-Python arithmetic "
                 f"({iters:,} loop iterations, about 1 ms a slice) with a yield between "
                 f"slices; korvane on 1/2/4/8 workers (one runtime each), asyncio on one loop, "
                 f"ThreadPoolExecutor with 1/2/4/8 threads running the same {n} jobs")
        res = {}
        for w in self.s.cpu_workers:
            with RuntimeThread(w) as rtt:
                res[w] = self.timed(
                    lambda: korvane_time(rtt, n, lambda a: [kv_cpu(slices, iters, a(i))
                                                            for i in range(n)]))
        a = self.timed(lambda: asyncio_time(n, lambda a: [aio_cpu(slices, iters, a(i))
                                                           for i in range(n)]))
        slice_ms = a["median"] / (n * slices) * 1e3
        self.say(f"  measured: {slice_ms:.2f} ms a slice on asyncio's one thread")
        pool = {}
        for w in self.s.cpu_workers:
            with concurrent.futures.ThreadPoolExecutor(w) as ex:
                # Start the threads before timing.
                list(ex.map(lambda _: None, range(w)))

                def pool_once():
                    t0 = perf_counter()
                    futures = [ex.submit(pool_cpu, slices, iters) for _ in range(n)]
                    for f in futures:
                        f.result()
                    return perf_counter() - t0

                pool[w] = self.timed(pool_once)
        self.raw["cpu"] = {"params": {"coroutines": n, "slices": slices, "iterations": iters,
                                      "slice_ms_asyncio": slice_ms},
                           "korvane": {f"{w}_workers": res[w] for w in res}, "asyncio": a,
                           "thread_pool": {f"{w}_threads": pool[w] for w in pool}}
        for w in self.s.cpu_workers:
            target, text = None, ""
            if w == 8:
                target, text = (lambda r: r.ratio() >= 6), ">= 6x"
            self.rows.append(Row("cpu", f"cpu ({w} worker{'s' if w > 1 else ''})", "s/run",
                                 res[w]["median"], a["median"], target=target, target_text=text))
        for w in self.s.cpu_workers:
            target, text = None, ""
            if w == 8:
                target, text = (lambda r: r.kv_value <= 1.1 * r.base_value), "within 10%"
            self.rows.append(Row("cpu", f"cpu ({w}w) vs thread pool", "s/run", res[w]["median"],
                                 pool[w]["median"], base_name=f"pool {w}", target=target,
                                 target_text=text))
        if 8 in res and 1 in res:
            self.rows.append(Row("cpu", "cpu 8 workers vs 1 worker", "s/run", res[8]["median"],
                                 res[1]["median"], base_name="korvane 1w",
                                 target=lambda r: r.ratio() >= 6, target_text=">= 6x"))

    # fairness

    def fairness(self):
        n, secs = self.s.fairness_samples, self.s.fairness_loop_seconds
        self.say(f"fairness: every worker runs `while not stop: await Waiter.checkpoint()`; "
                 f"{n} samples each of the delay from a foreign `_call_soon` to its run and "
                 f"from a byte sent to a socket armed with `ScheduledIO._arm_r` to the "
                 f"coroutine's resumption; korvane on 1 and 8 workers, asyncio with as many "
                 f"`await asyncio.sleep(0)` loops, `call_soon_threadsafe` and `add_reader`; "
                 f"the loops end by themselves after {secs:g} s, and a sample served only "
                 f"then counts as starved and ends the sampling")
        raw = self.sampled_roles("fairness", n, secs, timeout=4 * secs + 120)
        self.raw["fairness"] = {"params": {"samples": n, "loop_seconds": secs}, "runs": raw}
        self.delay_rows(raw, (("call_soon", "_call_soon", True), ("readiness", "readiness", True)))
        self.fairness_local()
        self.fairness_stream()

    def sampled_roles(self, role, samples, loop_seconds, timeout):
        """The figures of a sampling role on either side, by side and worker
        count."""
        return {f"{side}_{w}": run_role([role, side, str(w), str(samples), str(loop_seconds)],
                                        timeout=timeout)
                for w in self.s.fairness_workers for side in ("korvane", "asyncio")}

    def delay_rows(self, raw, kinds):
        """A median and a p99 row of each kind of delay sampled in `raw` (by
        side and worker count), korvane beside asyncio; the median's target
        is < 1 ms where the kind's flag says so."""
        for w in self.s.fairness_workers:
            tag = f"{w} worker{'s' if w > 1 else ''}"
            for kind, what, has_target in kinds:
                k, a = raw[f"korvane_{w}"][kind], raw[f"asyncio_{w}"][kind]
                kd, ad = sorted(k["delays_ms"]), sorted(a["delays_ms"])
                note = " ".join(f"{side}: {d['starved']} starved" for side, d in
                                (("korvane", k), ("asyncio", a)) if d["starved"])
                target, text = None, ""
                if has_target:
                    target, text = (lambda r: r.kv_value < 1), "< 1 ms"
                self.rows.append(Row("fairness", f"fairness {what} median ({tag})", "ms",
                                     percentile(kd, 0.5), percentile(ad, 0.5), target=target,
                                     target_text=text, note=note))
                self.rows.append(Row("fairness", f"fairness {what} p99 ({tag})", "ms",
                                     percentile(kd, 0.99), percentile(ad, 0.99)))

    def fairness_local(self):
        n, secs = self.s.fairness_samples, self.s.fairness_loop_seconds
        self.say(f"fairness, local work: every worker runs a checkpoint loop (asyncio: as many "
                 f"`sleep(0)` loops); the loop on one of them, asked {n} times, sets an Event one "
                 f"task awaits (woken), spawns a task (spawned), or sets the Events 300 tasks "
                 f"await (300 woken, fewer samples); the delay from there to each task's first "
                 f"step; a sample served only after the loops ended ({secs:g} s) counts as "
                 f"starved and ends the sampling")
        raw = self.sampled_roles("fairness-local", n, secs, timeout=12 * secs + 240)
        self.raw["fairness_local"] = {"params": {"samples": n, "loop_seconds": secs}, "runs": raw}
        self.delay_rows(raw, (("woken", "woken task", True), ("spawned", "spawned task", True),
                              ("many", "300 woken", False)))

    def fairness_stream(self):
        secs, step = self.s.stream_seconds, self.s.stream_step_us
        self.say(f"fairness, a stream: every worker runs a checkpoint loop with {step:g} us of "
                 f"work a step (asyncio: as many `sleep(0)` loops); a foreign thread submits "
                 f"{' and '.join(f'{r:,}' for r in self.s.stream_rates)} `_call_soon` callbacks a "
                 f"second (asyncio `call_soon_threadsafe`) for {secs:g} s; the delay from each "
                 f"submission to its run")
        raw = {}
        for w in self.s.fairness_workers:
            for rate in self.s.stream_rates:
                for side in ("korvane", "asyncio"):
                    raw[f"{side}_{w}_{rate}"] = run_role(
                        ["fairness-stream", side, str(w), str(rate), str(secs), str(step)],
                        timeout=secs + 240)
        self.raw["fairness_stream"] = {"params": {"seconds": secs, "step_us": step,
                                                  "rates": list(self.s.stream_rates)}, "runs": raw}
        for w in self.s.fairness_workers:
            for rate in self.s.stream_rates:
                tag = f"{rate:,}/s, {w} worker{'s' if w > 1 else ''}"
                k, a = raw[f"korvane_{w}_{rate}"], raw[f"asyncio_{w}_{rate}"]
                note = " ".join(f"{side}: {d['starved']} after the loops" for side, d in
                                (("korvane", k), ("asyncio", a)) if d["starved"])
                self.rows.append(Row("fairness", f"fairness stream p99 ({tag})", "ms",
                                     percentile(sorted(k["delays_ms"]), 0.99),
                                     percentile(sorted(a["delays_ms"]), 0.99),
                                     target=lambda r: r.kv_value < 5, target_text="< 5 ms",
                                     note=note))

    # echo

    def echo(self):
        s = self.s
        self.say(f"echo: closed-loop clients in another process ({s.echo_client_threads} "
                 f"threads) send {ECHO_MESSAGE}-byte messages over {', '.join(map(str, s.echo_connections))} "
                 f"loopback TCP connections and wait for each echo; servers: korvane (a coroutine a "
                 f"connection over ScheduledIO and non-blocking sockets) on 1 and 8 workers, asyncio "
                 f"streams and protocols; {s.echo_warmup:g} s warm-up, {s.echo_seconds:g} s "
                 f"measured, median of {s.echo_runs} runs")
        servers = [("korvane", w) for w in s.echo_workers] + [("streams", 1), ("protocols", 1)]
        raw = {}
        for c in s.echo_connections:
            for kind, w in servers:
                runs = [echo_run(kind, w, c, s) for _ in range(s.echo_runs)]
                raw[f"{kind}_{w}_{c}"] = {
                    "runs": runs,
                    "per_second": median([r["round_trips"] / r["seconds"] for r in runs]),
                    "p99_ms": median([r["p99_ms"] for r in runs]),
                }
        self.raw["echo"] = {"params": {"connections": list(s.echo_connections),
                                       "message": ECHO_MESSAGE,
                                       "client_threads": s.echo_client_threads}, "servers": raw}
        for c in s.echo_connections:
            proto, streams = raw[f"protocols_1_{c}"], raw[f"streams_1_{c}"]
            for w in s.echo_workers:
                k = raw[f"korvane_{w}_{c}"]
                tag = f"{c} conns, {w} worker{'s' if w > 1 else ''}"
                target, text = None, ""
                if w == max(s.echo_workers):
                    target, text = (lambda r: r.ratio() >= 3), ">= 3x protocols"
                self.rows.append(Row("echo", f"echo ({tag})", "round trips/s", k["per_second"],
                                     proto["per_second"], base_name="protocols",
                                     lower_is_better=False, target=target, target_text=text))
                self.rows.append(Row("echo", f"echo ({tag}) vs streams", "round trips/s",
                                     k["per_second"], streams["per_second"], base_name="streams",
                                     lower_is_better=False))
                self.rows.append(Row("echo", f"echo p99 ({tag})", "ms", k["p99_ms"],
                                     proto["p99_ms"], base_name="protocols"))

    # registration

    def registration(self):
        s = self.s
        self.say(f"registration: `ScheduledIO(fd).close()` pairs a second from "
                 f"{' and '.join(map(str, s.registration_threads))} threads at once, each on "
                 f"sockets of its own, {s.registration_seconds:g} s, median of "
                 f"{s.registration_runs} runs; then the delay of a foreign `_call_soon` on 4 "
                 f"workers while up to {s.loaded_registered:,} descriptors (as many as the "
                 f"descriptor limit allows) are registered and "
                 f"{s.loaded_closes:,} a second closed by their owner before their ScheduledIO "
                 f"({s.loaded_samples:,} samples)")
        # A descriptor a registration: as many as the process may open, less a
        # margin for the rest of the process.
        registered = min(s.loaded_registered,
                         (resource.getrlimit(resource.RLIMIT_NOFILE)[1] - 2_000) // 2 * 2)
        rates = {}
        for t in s.registration_threads:
            runs = [run_role(["registration", str(t), str(s.registration_seconds)], timeout=120)
                    for _ in range(s.registration_runs)]
            rates[t] = {"runs": runs,
                        "per_second": median([r["pairs"] / r["seconds"] for r in runs])}
        loaded = run_role(["registration-load", str(registered), str(s.loaded_closes),
                           str(s.loaded_samples)], timeout=600)
        self.raw["registration"] = {"params": {"threads": list(s.registration_threads),
                                               "registered": registered,
                                               "closes_per_second": s.loaded_closes},
                                    "pairs": rates, "loaded": loaded}
        one = rates[min(s.registration_threads)]["per_second"]
        for t in s.registration_threads:
            target, text = None, ""
            if t > 1:
                target, text = (lambda r: r.kv_value >= r.base_value), ">= 1 thread"
            self.rows.append(Row("registration", f"registration ({t} thread{'s' if t > 1 else ''})",
                                 "pairs/s", rates[t]["per_second"], one if t > 1 else None,
                                 base_name="korvane 1 thread" if t > 1 else "",
                                 lower_is_better=False, target=target, target_text=text))
        delays = sorted(loaded["delays_ms"])
        tag = f"{registered:,} registered, {s.loaded_closes:,} closes/s"
        note = f"closes/s reached: {loaded['closes_per_second']:,.0f}"
        self.rows.append(Row("registration", f"_call_soon delay median ({tag})", "ms",
                             percentile(delays, 0.5), None, base_name="", has_ratio=False,
                             note=note))
        self.rows.append(Row("registration", f"_call_soon delay p99 ({tag})", "ms",
                             percentile(delays, 0.99), None, base_name="", has_ratio=False,
                             target=lambda r: r.kv_value < 1, target_text="< 1 ms", note=note))

    def run_all(self):
        for ident in WORKLOADS:
            fn = getattr(self, ident)
            if self.wanted(ident) or (ident == "steps" and self.wanted("floor")):
                t0 = perf_counter()
                try:
                    fn()
                except Exception as error:  # one broken workload must not hide the others
                    traceback.print_exc()
                    self.failed.append(ident)
                    self.raw[ident] = {"failed": repr(error)}
                    self.rows.append(Row(ident, f"{ident}: FAILED", "", "FAILED", None,
                                         base_name="", note=str(error)))
                self.say(f"  ({perf_counter() - t0:.1f} s)")


def change(before, after):
    """How many times better `after` is than `before` (> 1: after ahead)."""
    b, a = before.get("korvane"), after.get("korvane")
    if not after.get("has_ratio", True):
        return None
    if not isinstance(b, (int, float)) or not isinstance(a, (int, float)) or a <= 0 or b <= 0:
        return None
    return b / a if after.get("lower_is_better", True) else a / b


def compare(args, only):
    """Each workload on the module in args.compare, then on this one, each in
    a fresh interpreter; one table of the two."""
    roots = (("before", os.path.abspath(args.compare)), ("after", module_root()))
    idents = [i for i in WORKLOADS if not only or i in only or (i == "steps" and "floor" in only)]
    results = {"before": {}, "after": {}}
    failed = []
    for ident in idents:
        for side, root in roots:
            print(f"== {ident}, {side}: {root}", flush=True)
            fd, path = tempfile.mkstemp(suffix=".json")
            os.close(fd)
            sub_only = ident if ident != "steps" or not only else ",".join(
                x for x in ("steps", "floor") if x in only)
            cmd = [sys.executable, os.path.abspath(__file__), "--only", sub_only,
                   "--module-root", root, "--json", path] + (["--quick"] if args.quick else [])
            code = subprocess.run(cmd).returncode
            try:
                with open(path) as f:
                    results[side][ident] = json.load(f)
            except (OSError, ValueError):
                results[side][ident] = {"rows": []}
            os.unlink(path)
            if code != 0:
                failed.append(f"{ident} ({side})")
    header = ["workload", "unit", "before", "after", "change", "baseline (after run)", "target",
              "met before", "met after"]
    lines = []
    for ident in idents:
        before = {r["label"]: r for r in results["before"][ident]["rows"]}
        for r in results["after"][ident]["rows"]:
            b = before.get(r["label"], {})
            c = change(b, r)
            met = lambda row: {None: "", True: "met", False: "NOT MET"}[row.get("met")]  # noqa: E731
            lines.append([r["label"], r["unit"], fmt(b.get("korvane")), fmt(r["korvane"]),
                          "-" if c is None else fmt(c) + "x",
                          fmt(r["baseline"]) + (f" ({r['baseline_name']})"
                                                if r["baseline_name"] else ""),
                          r["target"], met(b), met(r)])
    widths = [max(len(h), *(len(line[i]) for line in lines)) if lines else len(h)
              for i, h in enumerate(header)]
    print()
    for cells in [header, ["-" * w for w in widths]] + lines:
        print("  ".join(c.ljust(w) for c, w in zip(cells, widths)).rstrip())
    print("change: how many times better after is than before (> 1 is after ahead).")
    with open(args.json, "w") as f:
        json.dump({"before_root": roots[0][1], "after_root": roots[1][1], **results}, f,
                  indent=1)
    print(f"raw figures: {args.json}")
    if failed:
        print(f"FAILED workloads: {', '.join(failed)}", file=sys.stderr)
        return 1
    return 0


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--quick", action="store_true", help="fewer runs, smaller workloads")
    p.add_argument("--json", default=os.path.join(HERE, "results.json"),
                   help="where to write the raw figures (default bench/results.json)")
    p.add_argument("--only", default="",
                   help="comma-separated workload ids: " + ",".join(WORKLOAD_IDS))
    p.add_argument("--module-root", default=None,
                   help="load the korvane package from this folder")
    p.add_argument("--compare", default=None, metavar="DIR",
                   help="run every workload on DIR's module (before) and on this one (after)")
    args = p.parse_args(argv)
    only = {x.strip() for x in args.only.split(",") if x.strip()}
    unknown = only - set(WORKLOAD_IDS)
    if unknown:
        p.error(f"unknown workload ids: {', '.join(sorted(unknown))}")
    if args.compare:
        return compare(args, only)
    if sys._is_gil_enabled():
        print("warning: the GIL is enabled; figures are not representative", file=sys.stderr)
    sizes = Sizes(args.quick)
    print(f"python {platform.python_version()} ({sys.executable}), korvane {kv.__version__} "
          f"({getattr(kv, '__build_profile__', '?')}) from {module_root()}, {os.cpu_count()} "
          f"CPUs, {sizes.runs} runs per figure (median), each run >= {sizes.min_seconds} s"
          f"{', quick' if args.quick else ''}")
    if not has_events():
        print("note: this build has no Event/Waiter: pingpong, fanin and timers show "
              f"'{NOT_BUILT}' for korvane")
    suite = Suite(sizes, only)
    suite.run_all()
    print()
    print_table(suite.rows)
    result = {
        "python": sys.version,
        "korvane": kv.__version__,
        "module_root": module_root(),
        "cpus": os.cpu_count(),
        "quick": args.quick,
        "runs": sizes.runs,
        "min_seconds": sizes.min_seconds,
        "events_built": has_events(),
        "failed": suite.failed,
        "rows": [r.as_dict() for r in suite.rows],
        "raw": suite.raw,
    }
    with open(args.json, "w") as f:
        json.dump(result, f, indent=1)
    print(f"raw figures: {args.json}")
    if suite.failed:
        print(f"FAILED workloads: {', '.join(suite.failed)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
