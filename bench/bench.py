"""korvane against asyncio on the same free-threaded interpreter.

Every workload runs on both sides with matching coroutine bodies (only the
awaited primitive differs); each figure is the median over several runs, a
run repeating the workload until it lasts at least the minimum time.
Coroutine objects are made before the clock starts, and on both sides a root
coroutine spawns the tasks, so spawning is timed on the scheduler's own
thread. Completion is a countdown (see Finish) whose last arrival stamps the
end time.

    python3.13t bench/bench.py [--quick] [--json PATH] [--only ID,ID]
"""

import argparse
import asyncio
import concurrent.futures
import json
import os
import platform
import random
import sys
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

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


# ---- the benchmarks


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

    def run_all(self):
        for ident, fn in (("steps", self.steps), ("spawn", self.spawn),
                          ("pingpong", self.pingpong), ("fanin", self.fanin),
                          ("timers", self.timers), ("cpu", self.cpu)):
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


def main(argv=None):
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--quick", action="store_true", help="fewer runs, smaller workloads")
    p.add_argument("--json", default=os.path.join(here, "results.json"),
                   help="where to write the raw figures (default bench/results.json)")
    p.add_argument("--only", default="",
                   help="comma-separated workload ids: steps,floor,spawn,pingpong,fanin,timers,cpu")
    args = p.parse_args(argv)
    if sys._is_gil_enabled():
        print("warning: the GIL is enabled; figures are not representative", file=sys.stderr)
    sizes = Sizes(args.quick)
    only = {x.strip() for x in args.only.split(",") if x.strip()}
    print(f"python {platform.python_version()} ({sys.executable}), korvane {kv.__version__} "
          f"({getattr(kv, '__build_profile__', '?')}), {os.cpu_count()} CPUs, "
          f"{sizes.runs} runs per figure (median), each run >= {sizes.min_seconds} s"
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
