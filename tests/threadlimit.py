"""Makes the system refuse new threads for real, in a subprocess started as
root: the process drops to the unprivileged uid 65534 (root is exempt from
RLIMIT_NPROC) and lowers its soft RLIMIT_NPROC to 0. The uid has threads
already (this process's), so every thread start fails with EAGAIN, however
many threads come and go meanwhile. The hard limit stays where it was, so
the soft one can be raised again. refusal_rounds drives blocking calls into
such refusals and tells which of them were left queued."""

import os
import resource
import threading
import time

NOBODY = 65534
SKIP_REASON = "refusing thread starts needs root, to drop to an unprivileged uid"


def can_refuse():
    return os.geteuid() == 0


def thread_count():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no Threads: line in /proc/self/status")


def drop_root():
    """Becomes uid and gid 65534 for good. Call after every import and
    after building the runtime, with nothing running yet."""
    # A sanitizer runtime may start a helper thread of its own at the first
    # thread start: it must not be that one which is refused.
    warm = threading.Thread(target=lambda: None)
    warm.start()
    warm.join()
    # join() returns before the system thread is gone: a count taken later must not include it.
    deadline = time.monotonic() + 30
    while os.path.exists(f"/proc/self/task/{warm.native_id}"):
        assert time.monotonic() < deadline, "the first thread did not end"
        time.sleep(0.001)
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


def refuse_thread_starts():
    _, hard = resource.getrlimit(resource.RLIMIT_NPROC)
    resource.setrlimit(resource.RLIMIT_NPROC, (0, hard))


def allow_thread_starts():
    _, hard = resource.getrlimit(resource.RLIMIT_NPROC)
    resource.setrlimit(resource.RLIMIT_NPROC, (hard, hard))


def refusal_rounds(kv, limit, mode, rounds, settle, stop_at_first=False):
    """Rounds of 3 threads x 20 `_spawn_blocking` calls at once, each round on a fresh
    Runtime(0, limit, 0) (a pool thread leaves as soon as it finds the queue empty), while the
    system refuses thread starts to the round's end; in "flipping" rounds the threads first make
    20 calls each while they turn starts on and off. So calls meet a pool full of reservations
    that the system then refuses, and threads leaving as they do. Call after drop_root().

    After each round, with starts allowed again and nothing submitted, a call that returned and
    has not run within `settle` seconds is left queued. Returns a dict: "left", a (round, calls
    left, calls returned) for each round that left any (the first only, with stop_at_first);
    the counts of calls "returned" and "refused"; "ran_refused", the refused calls that ran; and
    "ran_twice", the calls that ran more than once."""
    submitters, each = 3, 20
    lock = threading.Lock()
    runs = {}

    def run(key):
        with lock:
            runs[key] = runs.get(key, 0) + 1

    def call(rt, key, returned, refused):
        try:
            event = rt._spawn_blocking(run, key)[1]
        except RuntimeError as e:
            assert str(e) == "failed to spawn thread", e
            refused.append(key)
        else:
            returned.append(event)

    def submitter(rt, r, t, go, returned, refused):
        if mode == "flipping":
            go.wait()
            for j in range(each):
                if (j + t) % 2:
                    refuse_thread_starts()
                else:
                    allow_thread_starts()
                call(rt, (r, t, "flipping", j), returned, refused)
            go.wait()
        go.wait()  # starts refused from here to the round's end
        for j in range(each):
            call(rt, (r, t, "refused", j), returned, refused)

    left, all_refused, returned_count = [], [], 0
    for r in range(rounds):
        rt = kv.Runtime(0, limit, 0, False, b"")
        go = threading.Barrier(submitters + 1, timeout=60)
        returned, refused = [], []
        crew = [threading.Thread(target=submitter, args=(rt, r, t, go, returned, refused))
                for t in range(submitters)]
        for thread in crew:
            thread.start()
        if mode == "flipping":
            go.wait()
            go.wait()
        refuse_thread_starts()
        go.wait()
        for thread in crew:
            thread.join(60)
            assert not thread.is_alive(), "a submitter hung"
        allow_thread_starts()
        all_refused += refused
        returned_count += len(returned)
        deadline = time.monotonic() + settle
        while not all(event.is_set() for event in returned) and time.monotonic() < deadline:
            time.sleep(0.005)
        stranded = sum(1 for event in returned if not event.is_set())
        if stranded:
            left.append((r, stranded, len(returned)))
            if stop_at_first:
                break
    with lock:
        return {"left": left, "returned": returned_count, "refused": len(all_refused),
                "ran_refused": [key for key in all_refused if key in runs],
                "ran_twice": [key for key, n in runs.items() if n != 1]}
