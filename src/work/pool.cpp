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

// A worker's pool outlives the worker's jobs, so its sleep state is reached
// without the load of the runtime's shared handle.
void submit_local(runtime::RuntimeState& state, Job* job) noexcept {
    const WorkerQueues& worker = current_queues;
    if (worker.local == nullptr) {
        submit_global(state, job);
        return;
    }
    worker.local->push(job);
    sleep_try_wake(*worker.sleep);
}

void submit_yield(runtime::RuntimeState& state, Job* job) noexcept {
    const WorkerQueues& worker = current_queues;
    if (worker.yields == nullptr) {
        submit_global(state, job);
        return;
    }
    worker.yields->push(job);
    sleep_try_wake(*worker.sleep);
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
