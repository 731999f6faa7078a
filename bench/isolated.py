"""The benchmark parts that need a process of their own: each korvane side
installs its runtime (``ScheduledIO`` works only on the installed runtime,
and a process installs one at most), and the echo clients must not share
the server's cores or interpreter. bench.py starts every role with the same
interpreter and prints the JSON each role writes on its last line.

    python3.13t bench/isolated.py fairness korvane|asyncio WORKERS SAMPLES LOOP_SECONDS
    python3.13t bench/isolated.py fairness-local korvane|asyncio WORKERS SAMPLES LOOP_SECONDS
    python3.13t bench/isolated.py fairness-stream korvane|asyncio WORKERS RATE SECONDS STEP_US
    python3.13t bench/isolated.py echo-server korvane|streams|protocols WORKERS CONNECTIONS
    python3.13t bench/isolated.py echo-client PORT CONNECTIONS THREADS WARMUP SECONDS
    python3.13t bench/isolated.py registration THREADS SECONDS
    python3.13t bench/isolated.py registration-load REGISTERED CLOSES_PER_SECOND SAMPLES
    python3.13t bench/isolated.py timer-memory WAITS TIMEOUT_US
    python3.13t bench/isolated.py refused-starts LIMIT refused|flipping ROUNDS

timer-memory measures the C library allocator's bytes in use, which a sanitizer's allocator
hides; refused-starts needs root, to drop to an unprivileged uid whose thread starts the system
refuses (tests/threadlimit.py).
"""

import asyncio
import ctypes
import json
import os
import random
import resource
import select
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

perf_counter_ns = time.perf_counter_ns
MESSAGE = 100  # bytes per echoed message


def emit(result):
    print(json.dumps(result), flush=True)


def nonblocking_pair():
    a, b = socket.socketpair()
    a.setblocking(False)
    b.setblocking(False)
    return a, b


# ---- fairness: delays while every worker runs a checkpoint loop


class Probe:
    """One kind of arrival, sampled one at a time: `fire()` makes it arrive,
    the side's resumption calls `served(t_ns)`. A sample served after the
    loops ended is counted as starved and ends the sampling: from then on
    nothing competes with it."""

    def __init__(self, name, fire):
        self.name = name
        self.fire = fire
        self.delays = []
        self.starved = 0
        self._t0 = 0
        self._got = threading.Event()
        self._t1 = 0

    def served(self, t_ns):
        self._t1 = t_ns
        self._got.set()

    def record(self):
        self.delays.append((self._t1 - self._t0) / 1e6)

    def sample(self, samples, looping, bound):
        rng = random.Random(7)
        for _ in range(samples):
            # A random gap, so that samples do not lock onto the loops' rhythm.
            time.sleep(rng.uniform(0.0002, 0.001))
            self._got.clear()
            self._t0 = perf_counter_ns()
            self.fire()
            if not self._got.wait(bound):
                raise RuntimeError(f"{self.name}: no arrival served within {bound} s")
            self.record()
            if not looping():
                self.starved += 1
                break

    def result(self):
        return {"delays_ms": self.delays, "starved": self.starved}


def fairness_korvane(workers, samples, loop_seconds):
    from harness import RuntimeThread, kv

    rtt = RuntimeThread(workers)
    kv.set_runtime(rtt.rt)
    rtt.start()
    r, w = nonblocking_pair()
    io = kv.ScheduledIO(r.fileno())
    results = {}
    quit_reader = [False]

    call_soon = Probe("call_soon", None)
    call_soon.fire = lambda: rtt.rt._call_soon(lambda: call_soon.served(perf_counter_ns()))
    readiness = Probe("readiness", lambda: w.send(b"x"))

    async def reader():
        while not quit_reader[0]:
            waiter = io._arm_r()
            if waiter is not None:
                await waiter
            t1 = perf_counter_ns()
            try:
                got = r.recv(64)
            except BlockingIOError:
                io.clear_r()
                continue
            if got == b"q":
                break
            readiness.served(t1)

    rtt.spawn(reader())
    for probe in (call_soon, readiness):
        run_loops(workers, samples, loop_seconds, rtt.spawn, probe, kv.Waiter.checkpoint)
        results[probe.name] = probe.result()
    quit_reader[0] = True
    w.send(b"q")
    rtt.stop()  # runs the reader's last step
    io.close()
    r.close()
    w.close()
    emit(results)


def busy_loops(workers, spawn, checkpoint, loop_seconds, ident, act=None, step=None):
    """Starts one loop a worker (`checkpoint()` between steps); every loop
    calls `step()` and loop 0 also `act()` at every step. Returns
    (on_every_worker, looping, stop, ended)."""
    stop = [False]
    where = [None] * workers
    reached = [False]
    on_every_worker = threading.Event()
    ended = threading.Semaphore(0)

    async def loop(i):
        deadline = time.monotonic() + loop_seconds
        while not stop[0]:
            if not reached[0]:
                # Loops spread by stealing; wait until no worker has two.
                where[i] = ident()
                if None not in where and len(set(where)) == workers:
                    reached[0] = True
                    on_every_worker.set()
            if step is not None:
                step()
            if i == 0 and act is not None:
                act()
            if time.monotonic() > deadline:
                stop[0] = True
            await checkpoint()
        ended.release()

    for i in range(workers):
        spawn(loop(i))
    return on_every_worker, (lambda: not stop[0]), stop, ended


def run_loops(workers, samples, loop_seconds, spawn, probe, checkpoint,
              ident=threading.get_ident, act=None):
    """Starts one checkpoint loop a worker (busy_loops), samples the probe
    once they run on every worker, then stops them and waits until each has
    ended."""
    on_every_worker, looping, stop, ended = busy_loops(workers, spawn, checkpoint, loop_seconds,
                                                       ident, act=act)
    if not on_every_worker.wait(loop_seconds + 30):
        raise RuntimeError("the loops did not reach every worker")
    probe.sample(samples, looping, loop_seconds + 30)
    stop[0] = True
    for _ in range(workers):
        ended.acquire()


def fairness_asyncio(loops, samples, loop_seconds):
    results = {}
    started = threading.Event()
    box = {}

    def run_thread():
        asyncio.run(main())

    async def main():
        box["loop"] = asyncio.get_running_loop()
        started.set()
        await box.setdefault("done", asyncio.get_running_loop().create_future())

    thread = threading.Thread(target=run_thread)
    thread.start()
    started.wait()
    aloop = box["loop"]
    r, w = nonblocking_pair()

    call_soon = Probe("call_soon", None)
    call_soon.fire = lambda: aloop.call_soon_threadsafe(
        lambda: call_soon.served(perf_counter_ns()))
    readiness = Probe("readiness", lambda: w.send(b"x"))
    wake = {"future": None}

    def on_readable():
        r.recv(64)
        fut = wake["future"]
        if fut is not None and not fut.done():
            fut.set_result(None)

    async def reader():
        # The coroutine awaits a future that add_reader's callback resolves:
        # the resumption is the coroutine's, as on korvane.
        while True:
            wake["future"] = aloop.create_future()
            await wake["future"]
            readiness.served(perf_counter_ns())

    def spawn(coro):
        aloop.call_soon_threadsafe(aloop.create_task, coro)

    aloop.call_soon_threadsafe(aloop.add_reader, r.fileno(), on_readable)
    reader_task = asyncio.run_coroutine_threadsafe(reader(), aloop)
    for probe in (call_soon, readiness):
        run_aio_loops(loops, samples, loop_seconds, spawn, probe)
        results[probe.name] = probe.result()
    reader_task.cancel()
    aloop.call_soon_threadsafe(aloop.remove_reader, r.fileno())
    aloop.call_soon_threadsafe(lambda: box["done"].set_result(None))
    thread.join()
    r.close()
    w.close()
    emit(results)


def run_aio_loops(loops, samples, loop_seconds, spawn, probe):
    stop = [False]
    running = threading.Semaphore(0)
    ended = threading.Semaphore(0)

    async def loop():
        deadline = time.monotonic() + loop_seconds
        sleep = asyncio.sleep
        running.release()
        while not stop[0]:
            if time.monotonic() > deadline:
                stop[0] = True
            await sleep(0)
        ended.release()

    for _ in range(loops):
        spawn(loop())
    for _ in range(loops):
        running.acquire()
    probe.sample(samples, lambda: not stop[0], loop_seconds + 30)
    stop[0] = True
    for _ in range(loops):
        ended.acquire()


# ---- fairness inside a worker: work a busy worker queues for itself, and a
# stream of foreign jobs faster than one a look at the global queue


class LocalProbe(Probe):
    """Delays of work that the loop on one busy worker queues for itself: the
    sampler asks, loop 0 takes the request at its next step, stamps the time
    and acts (sets an Event another task awaits, or spawns a task); each task
    so queued stamps its first step, and the sample is served once all did."""

    def __init__(self, kind, tasks):
        super().__init__(kind, self._request)
        self.tasks = tasks  # tasks one request queues
        self.requested = False
        self._lock = threading.Lock()
        self._left = 0

    def _request(self):
        self._left = self.tasks
        self.requested = True

    def take_request(self):
        if not self.requested:
            return False
        self.requested = False
        self._t0 = perf_counter_ns()
        return True

    def served(self, t_ns):
        with self._lock:
            self.delays.append((t_ns - self._t0) / 1e6)
            self._left -= 1
            if self._left == 0:
                self._got.set()

    def record(self):
        pass  # each task's delay is in already

    def result(self):
        return {**super().result(), "tasks": self.tasks}


LOCAL_KINDS = {"woken": 1, "spawned": 1, "many": 300}


def local_samples(kind, samples):
    return max(5, samples // 20) if kind == "many" else samples


def local_run(kind, workers, samples, loop_seconds, spawn, checkpoint, new_event, wait, ident):
    """One kind of local work, on either side: `wait(event)` is the awaitable
    of a wait on one event."""
    probe = LocalProbe(kind, LOCAL_KINDS[kind])
    quit_ = [False]
    events = [new_event() for _ in range(probe.tasks)]

    async def woken(event):
        while True:
            await wait(event)
            t1 = perf_counter_ns()
            event.clear()
            if quit_[0]:
                return
            probe.served(t1)

    async def spawned():
        probe.served(perf_counter_ns())

    if kind == "spawned":
        def act():
            if probe.take_request():
                spawn(spawned())
    else:
        for event in events:
            spawn(woken(event))

        def act():
            if probe.take_request():
                for event in events:
                    event.set()

    run_loops(workers, local_samples(kind, samples), loop_seconds, spawn, probe, checkpoint,
              ident, act)
    quit_[0] = True
    for event in events:
        event.set()
    return probe.result()


class AioThread:
    """An asyncio loop on a thread of its own; `spawn` is thread-safe."""

    def __init__(self):
        started = threading.Event()
        box = {}

        async def main():
            box["loop"] = asyncio.get_running_loop()
            box["done"] = box["loop"].create_future()
            started.set()
            await box["done"]

        self._thread = threading.Thread(target=lambda: asyncio.run(main()))
        self._thread.start()
        started.wait()
        self.loop, self._done = box["loop"], box["done"]

    def spawn(self, coro):
        self.loop.call_soon_threadsafe(self.loop.create_task, coro)

    def stop(self):
        self.loop.call_soon_threadsafe(self._done.set_result, None)
        self._thread.join()


def fairness_local(side, workers, samples, loop_seconds):
    results = {}
    if side == "korvane":
        from harness import RuntimeThread, kv

        rtt = RuntimeThread(workers)
        rtt.start()
        for kind in LOCAL_KINDS:
            results[kind] = local_run(kind, workers, samples, loop_seconds, rtt.spawn,
                                      kv.Waiter.checkpoint, kv.Event,
                                      lambda event: event.waiter(None), threading.get_ident)
        rtt.stop()
    else:
        aio = AioThread()

        def spawn(coro):
            # From a loop, as korvane's loop 0 spawns from its worker.
            if threading.get_ident() == aio._thread.ident:
                aio.loop.create_task(coro)
            else:
                aio.spawn(coro)

        # One thread: every loop counts as on a worker of its own.
        counter = iter(range(10**9))
        for kind in LOCAL_KINDS:
            results[kind] = local_run(kind, workers, samples, loop_seconds, spawn,
                                      lambda: asyncio.sleep(0), asyncio.Event,
                                      lambda event: event.wait(), lambda: next(counter))
        aio.stop()
    emit(results)


def fairness_stream(side, workers, rate, seconds, step_us):
    """Every worker loops on checkpoints with `step_us` of work a step; a
    foreign thread submits `rate` callbacks a second for `seconds`. Each
    callback's delay from its submission to its run; those that ran only
    after the loops ended count as starved."""
    n = max(1, int(rate * seconds))
    step_ns = int(step_us * 1000)
    delays = [None] * n
    after_loops = [0]
    left = [n]
    lock = threading.Lock()
    all_ran = threading.Event()
    looping = [True]

    def ran(i, t0):
        t1 = perf_counter_ns()
        delays[i] = (t1 - t0) / 1e6
        with lock:
            if not looping[0]:
                after_loops[0] += 1
            left[0] -= 1
            if left[0] == 0:
                all_ran.set()

    def spin():
        end = perf_counter_ns() + step_ns
        while perf_counter_ns() < end:
            pass

    if side == "korvane":
        from harness import RuntimeThread, kv

        rtt = RuntimeThread(workers)
        rtt.start()
        spawn, checkpoint, submit, ident = (rtt.spawn, kv.Waiter.checkpoint, rtt.rt._call_soon,
                                            threading.get_ident)
    else:
        aio = AioThread()
        counter = iter(range(10**9))
        spawn, checkpoint, ident = aio.spawn, (lambda: asyncio.sleep(0)), (lambda: next(counter))
        submit = aio.loop.call_soon_threadsafe

    bound = seconds + 10
    on_every_worker, _, stop, ended = busy_loops(workers, spawn, checkpoint, bound + 30, ident,
                                                 step=spin)
    if not on_every_worker.wait(60):
        raise RuntimeError("the loops did not reach every worker")
    t_start = perf_counter_ns()
    for i in range(n):
        due = t_start + int(i * 1e9 / rate)
        while True:
            now = perf_counter_ns()
            if now >= due:
                break
            if due - now > 200_000:
                time.sleep((due - now - 100_000) / 1e9)
        submit(lambda i=i, t0=perf_counter_ns(): ran(i, t0))
    all_ran.wait(bound)
    with lock:
        looping[0] = False
    stop[0] = True
    for _ in range(workers):
        ended.acquire()
    if not all_ran.wait(60):
        raise RuntimeError("the stream was not served")
    if side == "korvane":
        rtt.stop()
    else:
        aio.stop()
    emit({"delays_ms": delays, "starved": after_loops[0]})


# ---- echo


def listener():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(1024)
    return s


def echo_korvane(workers, connections):
    from harness import RuntimeThread, kv

    rtt = RuntimeThread(workers)
    kv.set_runtime(rtt.rt)
    rtt.start()
    ls = listener()
    emit({"port": ls.getsockname()[1]})
    closed = threading.Semaphore(0)

    async def handle(conn, io):
        recv, send = conn.recv, conn.send
        arm_r, arm_w = io._arm_r, io._arm_w
        try:
            while True:
                waiter = arm_r()
                if waiter is not None:
                    await waiter
                    continue  # the next arm records the event and answers at once
                try:
                    data = recv(65536)
                except BlockingIOError:
                    io.clear_r()
                    continue
                if not data:
                    break
                while data:
                    try:
                        sent = send(data)
                    except BlockingIOError:
                        io.clear_w()
                        sent = 0
                    data = data[sent:]
                    if data:
                        waiter = arm_w()
                        if waiter is not None:
                            await waiter
        except OSError:
            pass
        finally:
            io.close()
            conn.close()
            closed.release()

    socks = []
    for _ in range(connections):
        conn, _ = ls.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn.setblocking(False)
        socks.append(conn)
    for conn in socks:
        rtt.spawn(handle(conn, kv.ScheduledIO(conn.fileno())))
    for _ in range(connections):
        closed.acquire()
    ls.close()
    rtt.stop()


class EchoProtocol(asyncio.Protocol):
    def connection_made(self, transport):
        self.transport = transport

    def data_received(self, data):
        self.transport.write(data)


def echo_asyncio(kind, connections):
    async def main():
        loop = asyncio.get_running_loop()
        ls = listener()
        left = [connections]
        all_closed = loop.create_future()

        def one_closed():
            left[0] -= 1
            if left[0] == 0 and not all_closed.done():
                all_closed.set_result(None)

        if kind == "protocols":
            class Counted(EchoProtocol):
                def connection_lost(self, exc):
                    one_closed()

            server = await loop.create_server(Counted, sock=ls)
        else:
            async def handle(reader, writer):
                try:
                    while data := await reader.read(65536):
                        writer.write(data)
                        await writer.drain()
                except ConnectionError:
                    pass
                writer.close()
                one_closed()

            server = await asyncio.start_server(handle, sock=ls)
        emit({"port": ls.getsockname()[1]})
        await all_closed
        server.close()

    asyncio.run(main())


def echo_client(port, connections, threads, warmup, seconds):
    """Closed-loop clients: each connection sends one message, waits for its
    echo, and sends the next. Threads of this free-threaded interpreter each
    drive their share of the connections through an epoll set."""
    socks = []
    for _ in range(connections):
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.setblocking(False)
        socks.append(s)
    payload = b"x" * MESSAGE
    t_start = time.monotonic() + 0.05
    t_measure = t_start + warmup
    t_end = t_measure + seconds
    per_thread = [[] for _ in range(threads)]
    counts = [0] * threads

    def drive(k):
        mine = socks[k::threads]
        ep = select.epoll()
        by_fd = {s.fileno(): s for s in mine}
        got = dict.fromkeys(by_fd, 0)
        sent_at = {}
        rtts = per_thread[k]
        count = 0
        while time.monotonic() < t_start:
            time.sleep(0.001)
        for fd, s in by_fd.items():
            ep.register(fd, select.EPOLLIN)
            sent_at[fd] = perf_counter_ns()
            s.send(payload)
        measuring = False
        while True:
            now = time.monotonic()
            if now >= t_end:
                break
            if not measuring and now >= t_measure:
                measuring = True
            for fd, _ in ep.poll(0.5):
                s = by_fd[fd]
                n = got[fd] + len(s.recv(65536))
                if n < MESSAGE:
                    got[fd] = n
                    continue
                got[fd] = n - MESSAGE
                t = perf_counter_ns()
                if measuring:
                    rtts.append(t - sent_at[fd])
                    count += 1
                sent_at[fd] = t
                s.send(payload)
        counts[k] = count
        ep.close()

    ts = [threading.Thread(target=drive, args=(k,)) for k in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    for s in socks:
        s.close()
    rtts = sorted(x for part in per_thread for x in part)
    p99 = rtts[min(len(rtts) - 1, int(len(rtts) * 0.99))] / 1e6 if rtts else float("nan")
    p50 = rtts[len(rtts) // 2] / 1e6 if rtts else float("nan")
    emit({"round_trips": sum(counts), "seconds": seconds, "p50_ms": p50, "p99_ms": p99})


# ---- registration: ScheduledIO() and close() pairs, and the loop under them


def installed_runtime(workers):
    from harness import RuntimeThread, kv

    rtt = RuntimeThread(workers)
    kv.set_runtime(rtt.rt)
    rtt.start()
    return rtt, kv


def registration(threads, seconds):
    """Pairs of ScheduledIO(fd) and close() a second, from `threads` threads
    at once, each on sockets of its own."""
    rtt, kv = installed_runtime(2)
    pairs = [[nonblocking_pair() for _ in range(16)] for _ in range(threads)]
    start = threading.Barrier(threads + 1)
    stop = [False]
    counts = [0] * threads

    def churn(t):
        fds = [a.fileno() for a, _ in pairs[t]]
        scheduled_io = kv.ScheduledIO
        n = 0
        start.wait()
        while not stop[0]:
            for fd in fds:
                scheduled_io(fd).close()
            n += len(fds)
        counts[t] = n

    crew = [threading.Thread(target=churn, args=(t,)) for t in range(threads)]
    for t in crew:
        t.start()
    start.wait()
    t0 = time.perf_counter()
    time.sleep(seconds)
    stop[0] = True
    for t in crew:
        t.join()
    elapsed = time.perf_counter() - t0
    rtt.stop()
    for group in pairs:
        for a, b in group:
            a.close()
            b.close()
    emit({"pairs": sum(counts), "seconds": elapsed})


def registration_load(registered, closes_per_second, samples):
    """The delay of a foreign `_call_soon` while `registered` descriptors
    (both ends of socket pairs) are registered and `closes_per_second` of
    them are closed by their owner before their ScheduledIO, each pair then
    replaced by a new one."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    rtt, kv = installed_runtime(4)

    def new_pair():
        a, b = nonblocking_pair()
        return a, b, kv.ScheduledIO(a.fileno()), kv.ScheduledIO(b.fileno())

    live = [new_pair() for _ in range(registered // 2)]
    stop = threading.Event()
    closed = [0]

    def churn():
        rng = random.Random(3)
        period = 2 / closes_per_second  # two records a pair
        next_at = time.perf_counter()
        while not stop.is_set():
            i = rng.randrange(len(live))
            a, b, ia, ib = live[i]
            a.close()
            b.close()
            ia.close()
            ib.close()
            live[i] = new_pair()
            closed[0] += 2
            next_at += period
            pause = next_at - time.perf_counter()
            if pause > 0:
                time.sleep(pause)

    call_soon = Probe("call_soon", None)
    call_soon.fire = lambda: rtt.rt._call_soon(lambda: call_soon.served(perf_counter_ns()))
    churner = threading.Thread(target=churn)
    churner.start()
    t0 = time.perf_counter()
    call_soon.sample(samples, lambda: True, 30)
    elapsed = time.perf_counter() - t0
    stop.set()
    churner.join()
    rtt.stop()
    for a, b, ia, ib in live:
        a.close()
        b.close()
    emit({"delays_ms": call_soon.delays, "closes_per_second": closed[0] / elapsed,
          "registered": len(live) * 2})
# ---- timer memory: timed waits that end at once, their deadlines far off


def native_in_use():
    """Bytes the C library's allocator has handed out (the native code's; the interpreter's
    objects have an allocator of their own), or None where another allocator stands in."""
    class Info(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in (
            "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
            "fordblks", "keepcost")]

    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = Info
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]

    def in_use():
        info = libc.mallinfo2()
        return info.uordblks + info.hblkhd

    before = in_use()
    block = libc.malloc(1 << 16)
    seen = in_use() - before >= 1 << 16
    libc.free(block)
    return in_use if seen else None


def timer_memory(waits, timeout_us):
    from harness import RuntimeThread, kv

    in_use = native_in_use()
    ready = kv.Event()
    ready.set()
    done, probed = threading.Event(), threading.Event()
    times = {}

    async def ends_at_once():
        t0 = time.perf_counter()
        for _ in range(waits):
            await ready.waiter(timeout_us)
        times["waits"] = time.perf_counter() - t0
        done.set()

    async def probe():
        # Its deadline comes after every other one; on one worker, their timer jobs run first.
        await kv.Event().waiter(timeout_us + 50_000)
        probed.set()

    with RuntimeThread(1) as rtt:
        base = in_use() if in_use else 0
        rtt.spawn(ends_at_once())
        if not done.wait(600):
            raise RuntimeError("the waits did not end")
        pending = in_use() - base if in_use else None
        rtt.spawn(probe())
        if not probed.wait(timeout_us / 1e6 + 600):
            raise RuntimeError("the deadlines did not pass")
        after = in_use() - base if in_use else None
    emit({"waits": waits, "seconds": times["waits"], "pending_bytes": pending,
          "after_bytes": after})


# ---- refused thread starts: calls left queued with no pool thread to run them


def refused_starts(limit, mode, rounds):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                    "tests"))
    import threadlimit
    from harness import kv

    if not threadlimit.can_refuse():
        emit({"skipped": threadlimit.SKIP_REASON})
        return
    threadlimit.drop_root()
    t0 = time.perf_counter()
    got = threadlimit.refusal_rounds(kv, limit, mode, rounds, 1.0)
    emit({"rounds": rounds, "stranded_rounds": len(got["left"]),
          "stranded_calls": sum(n for _, n, _ in got["left"]), "accepted": got["returned"],
          "refused": got["refused"], "ran_refused": len(got["ran_refused"]),
          "ran_twice": len(got["ran_twice"]), "seconds": time.perf_counter() - t0})


def main(argv):
    role = argv[0]
    if role == "fairness":
        side, workers, samples, loop_seconds = argv[1], int(argv[2]), int(argv[3]), float(argv[4])
        if side == "korvane":
            fairness_korvane(workers, samples, loop_seconds)
        else:
            fairness_asyncio(workers, samples, loop_seconds)
    elif role == "fairness-local":
        fairness_local(argv[1], int(argv[2]), int(argv[3]), float(argv[4]))
    elif role == "fairness-stream":
        fairness_stream(argv[1], int(argv[2]), float(argv[3]), float(argv[4]), float(argv[5]))
    elif role == "echo-server":
        side, workers, connections = argv[1], int(argv[2]), int(argv[3])
        if side == "korvane":
            echo_korvane(workers, connections)
        else:
            echo_asyncio(side, connections)
    elif role == "echo-client":
        echo_client(int(argv[1]), int(argv[2]), int(argv[3]), float(argv[4]), float(argv[5]))
    elif role == "registration":
        registration(int(argv[1]), float(argv[2]))
    elif role == "registration-load":
        registration_load(int(argv[1]), int(argv[2]), int(argv[3]))
    elif role == "timer-memory":
        timer_memory(int(argv[1]), int(argv[2]))
    elif role == "refused-starts":
        refused_starts(int(argv[1]), argv[2], int(argv[3]))
    else:
        raise SystemExit(f"unknown role {role!r}")


if __name__ == "__main__":
    main(sys.argv[1:])
