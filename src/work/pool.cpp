#include "work/pool.hpp"

#include "runtime/runtime_state.hpp"
#include "work/sleep_state.hpp"

namespace korvane::work {
namespace {

// Set on worker threads for the whole of worker_loop (see worker.cpp).
thread_local WorkerQueues current_queues;

}  // namespace

const WorkerQueues& current_worker() noexcept {
    return current_queues;
}

void set_current_worker(WorkerQueues queues) noexcept {
    current_queues = queues;
}

void try_wake_worker(runtime::RuntimeState& state) noexcept {
    if (auto sleep = state.sleep_state.load()) sleep_try_wake(*sleep);
}

bool nothing_queued_before(const WorkerContext& context, runtime::RuntimeState& state) noexcept {
    // The global queue first: under load it is the one that holds work. A
    // stale view of any only errs towards "queued" (the owner's view of its
    // own queues is exact when empty), which takes the ordinary path.
    return state.global_queue->is_empty() && context.local_queue->is_empty() &&
           context.yield_queue->is_empty();
}

namespace {

// From a worker: onto one of its own queues, then a wake in its own pool,
// which outlives the worker's jobs, so that its sleep state is reached
// without the load of the runtime's shared handle; elsewhere: as
// submit_global.
void submit_to_worker(runtime::RuntimeState& state, Job* job,
                      sync::Deque<Job>* WorkerQueues::*queue) noexcept {
    const WorkerQueues& worker = current_queues;
    if (worker.*queue == nullptr) {
        submit_global(state, job);
        return;
    }
    (worker.*queue)->push(job);
    sleep_try_wake(*worker.sleep);
}

}  // namespace

void submit_local(runtime::RuntimeState& state, Job* job) noexcept {
    submit_to_worker(state, job, &WorkerQueues::local);
}

void submit_yield(runtime::RuntimeState& state, Job* job) noexcept {
    submit_to_worker(state, job, &WorkerQueues::yields);
}

void submit_global(runtime::RuntimeState& state, Job* job) noexcept {
    state.global_queue->push(job);
    try_wake_worker(state);
}

void submit_global_wake(runtime::RuntimeState& state, Job* job) noexcept {
    state.global_queue->push(job);
    if (auto sleep = state.sleep_state.load()) sleep_force_wake(*sleep);
}

}  // namespace korvane::work
