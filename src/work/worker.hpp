// The worker threads of a runtime's pool: started and stopped by the poll
// loop on its own thread (attached), each running worker_loop with the
// interpreter attached except while it parks.
#pragma once

#include <Python.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "sync/arc.hpp"
#include "work/sleep_state.hpp"

namespace korvane::work {

// Counts the workers that have not left yet; stands in for joining the
// detached threads.
struct ExitLatch {
    std::mutex mutex;
    std::condition_variable left;
    std::size_t running = 0;
};

struct StartedPool {
    sync::Arc<WorkerSleepState> sleep_state;
    sync::Arc<ExitLatch> latch;
};

// Builds the pool for the runtime's `threads` workers, clears workers_stop,
// publishes sleep_state and starts the threads in index order. When the
// pool's room for that many workers cannot be had, returns -1 with
// MemoryError set before anything is published or started. When a thread
// cannot be created, returns -1 with RuntimeError "failed to spawn thread"
// set. Either way `out` then holds the pool of the threads that did start
// (none for MemoryError), which the caller tears down as on a normal end.
int start_workers(PyObject* runtime, StartedPool* out) noexcept;

// Sets workers_stop, unparks every worker and waits (interpreter released)
// until every worker has left. Consumes the latch reference.
void stop_workers(PyObject* runtime, sync::Arc<ExitLatch> latch) noexcept;

}  // namespace korvane::work
