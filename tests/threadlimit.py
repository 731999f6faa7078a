"""Makes the system refuse new threads for real, in a subprocess started as
root: the process drops to the unprivileged uid 65534 (root is exempt from
RLIMIT_NPROC) and lowers its soft RLIMIT_NPROC to 0. The uid has threads
already (this process's), so every thread start fails with EAGAIN, however
many threads come and go meanwhile. The hard limit stays where it was, so
the soft one can be raised again."""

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
