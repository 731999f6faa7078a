// Queueing work on a runtime's pool, from any thread, at any time (before
// the pool starts, while it runs, after it stopped: without a pool the jobs
// only wait in the global queue). Each submit takes over the job and wakes
// at most one idle worker.
#pragma once

#include "work/job.hpp"

namespace korvane::runtime {
struct RuntimeState;
}

namespace korvane::work {

// The owner ends of the queues of the pool worker running this code, and
// its pool's sleep state; all null on any thread that is not a pool worker.
struct WorkerQueues {
    sync::Deque<Job>* local = nullptr;   // newest first
    sync::Deque<Job>* yields = nullptr;  // first in, first out
    WorkerSleepState* sleep = nullptr;
};
const WorkerQueues& current_worker() noexcept;
void set_current_worker(WorkerQueues queues) noexcept;

// From a worker: onto its own deque (whatever runtime `state` belongs to),
// then a wake in the worker's own pool, whose workers can steal it;
// elsewhere: the back of the global queue, then try_wake_worker.
void submit_local(runtime::RuntimeState& state, Job* job) noexcept;
// The back of the global queue, then try_wake_worker.
void submit_global(runtime::RuntimeState& state, Job* job) noexcept;
// The back of the global queue, then wakes an idle worker even while others
// search (for work the loop thread makes from signals, readiness, closes).
void submit_global_wake(runtime::RuntimeState& state, Job* job) noexcept;
// A task's step after it yielded None. From a worker: the back of its yield
// queue, which it serves after its own deque and thieves steal from, then a
// wake as for submit_local; elsewhere: as submit_global.
void submit_yield(runtime::RuntimeState& state, Job* job) noexcept;

// On the worker running a job (given its context): true when the worker's own
// deque, its yield queue and the global queue are all empty, so that a job
// queued behind them now would be the next job this worker takes. Advisory:
// work queued right after the check is ordered after it.
bool nothing_queued_before(const WorkerContext& context, runtime::RuntimeState& state) noexcept;

// On the worker running a job: counts a step the job takes again at once, in
// place of a job it would have queued for itself, towards the worker's next
// periodic look; work that arrives meanwhile then waits no longer than it
// would behind queued steps.
inline void count_own_step(const WorkerContext& context) noexcept {
    ++*context.own_in_a_row;
}

// Wakes the lowest idle worker unless none is idle or one already searches.
void try_wake_worker(runtime::RuntimeState& state) noexcept;

}  // namespace korvane::work
