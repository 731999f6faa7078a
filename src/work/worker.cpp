#include "work/worker.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

#include "binding/fatal.hpp"
#include "binding/ref.hpp"
#include "runtime/runtime_state.hpp"
#include "sync/fixed_vec.hpp"
#include "work/pool.hpp"

namespace korvane::work {
namespace {

constexpr std::size_t worker_stack_size = 2 * 1024 * 1024;

// The runs of a periodic look, each of at most own_jobs_between_looks jobs
// in a row.
enum class LookTurn : std::uint8_t {
    // The own deque's oldest jobs while it holds two or more (the last one is
    // the job pop takes next).
    oldest_own,
    // The yield queue's jobs, while any are queued.
    yields,
    // The global queue's jobs, while any are queued.
    global,
};

constexpr std::uint8_t look_turns = 3;

// The search's bookkeeping; only find_job, on the worker's own thread,
// touches it.
struct SearchTurns {
    // Jobs taken from the own deque's newest end or the yield queue since
    // the last look.
    std::uint32_t own_in_a_row = 0;
    // The order of the next look's runs; rotated at every look.
    LookTurn look[look_turns] = {LookTurn::global, LookTurn::oldest_own, LookTurn::yields};
    // The run under way (look_turns: no look is under way) and the jobs it
    // has taken.
    std::uint8_t look_at = look_turns;
    std::uint32_t taken_in_turn = 0;
};

// What one worker thread owns from its start to its end.
struct WorkerStart {
    std::size_t index;
    sync::Arc<WorkerSleepState> sleep_state;
    binding::OwnedRef runtime;
    sync::Parker parker;
    sync::Arc<ExitLatch> latch;
    sync::Deque<Job> local_queue;
    sync::Deque<Job> yield_queue;
    SearchTurns turns = {};
};

using StealResult = sync::Steal<Job>;

Job* steal_global(runtime::RuntimeState& state) noexcept {
    for (;;) {
        StealResult got = state.global_queue->steal();
        if (got.is_success()) return got.value;
        if (got.is_empty()) return nullptr;
    }
}

Job* steal_from(sync::DequeStealer<Job>& stealer) noexcept {
    for (;;) {
        StealResult got = stealer.steal();
        if (got.is_success()) return got.value;
        if (got.is_empty()) return nullptr;
    }
}

// A worker's own deque runs newest first, which keeps the work a job has
// just made hot in cache, and its yield queue runs once the deque is empty;
// both would leave work waiting for as long as newer jobs keep coming: what
// arrives on the global queue (readiness, timer expiries, signals, foreign
// submissions), the older jobs at the bottom of the deque (a task woken, or
// spawned, by a task that then loops on checkpoints), and the tasks that
// yielded None. So once every this many jobs from its own queues a worker
// looks at all three, in runs of at most this many jobs each: the deque's
// oldest jobs, the yield queue's and the global queue's for as long as any
// are queued, so that the global queue is served at the rate its work
// arrives while the worker stays busy. Looks rotate which run comes first. A
// job in the deque thus runs within one look per this many jobs older than
// it, whatever the newer jobs do, and a global job waits behind at most this
// many of the worker's jobs plus the runs ahead of it. When the look served
// the global queue alone, 15 to 61 cost nothing visible over the bench's
// fairness, spawn, pingpong and timers workloads, while the delays grew in
// step beyond that. Prime, so that the look does not fall into step with a
// task that queues a fixed number of jobs each time it runs.
constexpr std::uint32_t own_jobs_between_looks = 31;

void begin_look(SearchTurns& turns) noexcept {
    turns.own_in_a_row = 0;
    std::rotate(turns.look, turns.look + 1, turns.look + look_turns);
    turns.look_at = 0;
    turns.taken_in_turn = 0;
}

Job* take_turn(WorkerStart& worker, runtime::RuntimeState& state, LookTurn turn) noexcept {
    switch (turn) {
        case LookTurn::oldest_own:
            if (!worker.local_queue.holds_several()) return nullptr;
            return worker.local_queue.take_oldest();
        case LookTurn::yields:
            return worker.yield_queue.take_oldest();
        case LookTurn::global:
            break;
    }
    return steal_global(state);
}

// The next job of the look under way, if any is left to it.
Job* look_job(WorkerStart& worker, runtime::RuntimeState& state) noexcept {
    SearchTurns& turns = worker.turns;
    while (turns.look_at < look_turns) {
        if (turns.taken_in_turn < own_jobs_between_looks) {
            if (Job* job = take_turn(worker, state, turns.look[turns.look_at])) {
                ++turns.taken_in_turn;
                return job;
            }
        }
        ++turns.look_at;
        turns.taken_in_turn = 0;
    }
    return nullptr;
}

// The look under way, or one when it is due; else the own deque newest
// first, the yield queue oldest first, the global queue, then the other
// workers' deques and yield queues from index 0 up; no pause between
// attempts.
Job* find_job(WorkerStart& worker, runtime::RuntimeState& state, WorkerSleepState& sleep) noexcept {
    SearchTurns& turns = worker.turns;
    if (Job* job = look_job(worker, state)) return job;
    if (turns.own_in_a_row >= own_jobs_between_looks) {
        begin_look(turns);
        if (Job* job = look_job(worker, state)) return job;
    }
    if (Job* job = worker.local_queue.pop()) {
        ++turns.own_in_a_row;
        return job;
    }
    if (Job* job = worker.yield_queue.take_oldest()) {
        ++turns.own_in_a_row;
        return job;
    }
    turns.own_in_a_row = 0;
    if (Job* job = steal_global(state)) return job;
    for (std::size_t k = 0; k < sleep.count; ++k) {
        if (k == worker.index) continue;
        if (Job* job = steal_from(sleep.stealers[k])) return job;
        if (Job* job = steal_from(sleep.yield_stealers[k])) return job;
    }
    return nullptr;
}

bool stop_requested(runtime::RuntimeState& state) noexcept {
    // acquire: pairs with the release store in stop_workers.
    return state.workers_stop.load(std::memory_order_acquire);
}

void worker_loop(WorkerStart* start) noexcept {
    WorkerSleepState& sleep = *start->sleep_state;
    set_current_worker({&start->local_queue, &start->yield_queue, &sleep});
    const std::size_t index = start->index;
    WorkerContext context{
        start->runtime.get(), &start->local_queue,       &start->yield_queue, &sleep, index,
        &start->parker,       &start->turns.own_in_a_row};
    PyGILState_STATE gil = PyGILState_Ensure();
    runtime::RuntimeState& state = runtime::runtime_state_of(start->runtime.get());

    bool searching = false;
    // Once the stop flag was seen, the worker leaves after the first search
    // that finds nothing, and that search must come after the flag was read:
    // a job queued before the stop was asked for is then visible to it (the
    // flag's release/acquire chain orders the push first), while a search
    // made before the read may have missed it, and a wake from a park comes
    // with no search at all.
    bool stop_seen = false;
    for (;;) {
        Job* job = find_job(*start, state, sleep);
        if (job != nullptr) {
            if (searching) sleep_searcher_took_job(sleep);
            searching = false;
            job_run(job, context);
            continue;
        }
        if (stop_seen) {
            if (searching) sleep_stop_searching(sleep);
            break;
        }
        if (stop_requested(state)) {
            stop_seen = true;
            continue;
        }
        // Announce, then look once more (see sleep_state.hpp).
        sleep_announce(sleep, index);
        job = find_job(*start, state, sleep);
        if (job != nullptr) {
            sleep_withdraw(sleep, index);
            if (searching) sleep_searcher_took_job(sleep);
            searching = false;
            job_run(job, context);
            continue;
        }
        if (stop_requested(state)) {
            // Not parking after all; a claim that came meanwhile is given
            // back with the announcement, `searching` by the last search.
            sleep_withdraw(sleep, index);
            stop_seen = true;
            continue;
        }
        if (searching) {
            // Give the unit back before one more look, so that a job pushed
            // while we still counted as searching is seen here or by its
            // submitter, who now finds searchers back at 0.
            sleep_stop_searching(sleep);
            searching = false;
            if (Job* global = steal_global(state)) {
                sleep_withdraw(sleep, index);
                job_run(global, context);
                continue;
            }
        }
        PyThreadState* saved = PyEval_SaveThread();
        start->parker.park();
        PyEval_RestoreThread(saved);
        // Whatever woke it, a stop included, the worker searches again.
        searching = sleep_after_park(sleep, index);
    }

    set_current_worker({});
    start->runtime.reset();
    PyGILState_Release(gil);
    sync::Arc<ExitLatch> latch = std::move(start->latch);
    {
        std::lock_guard lock(latch->mutex);
        latch->running -= 1;
        latch->left.notify_one();
    }
    latch.reset();
    // Only memory is left: the queues are empty and the sleep state holds no
    // Python object.
    delete start;
}

void* worker_main(void* arg) noexcept {
    worker_loop(static_cast<WorkerStart*>(arg));
    return nullptr;
}

bool spawn_worker(WorkerStart* start) noexcept {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, worker_stack_size);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, worker_main, start);
    pthread_attr_destroy(&attr);
    return rc == 0;
}

void wait_for_latch(ExitLatch& latch) noexcept {
    PyThreadState* saved = PyEval_SaveThread();
    {
        std::unique_lock lock(latch.mutex);
        latch.left.wait(lock, [&] { return latch.running == 0; });
    }
    PyEval_RestoreThread(saved);
}

}  // namespace

int start_workers(PyObject* runtime, StartedPool* out) noexcept {
    runtime::RuntimeState& state = runtime::runtime_state_of(runtime);
    const std::size_t n = state.threads;
    sync::FixedVec<sync::Deque<Job>> queues;
    sync::FixedVec<sync::Deque<Job>> yield_queues;
    sync::FixedVec<sync::Parker> parkers;
    auto sleep = sync::Arc<WorkerSleepState>::make();
    // The count is the caller's: room for it that cannot be had is refused
    // here, before anything is published or started.
    if (!queues.try_reserve(n) || !yield_queues.try_reserve(n) || !parkers.try_reserve(n) ||
        !sleep->stealers.try_reserve(n) || !sleep->yield_stealers.try_reserve(n) ||
        !sleep->unparkers.try_reserve(n) || !sleep->idle_flags.try_reserve(n)) {
        out->latch = sync::Arc<ExitLatch>::make();  // no thread to wait for
        PyErr_NoMemory();
        return -1;
    }
    sleep->count = n;
    for (std::size_t k = 0; k < n; ++k) {
        queues.emplace_back();
        sleep->stealers.push_back(queues.back().stealer());
        yield_queues.emplace_back();
        sleep->yield_stealers.push_back(yield_queues.back().stealer());
        parkers.emplace_back();
        sleep->unparkers.push_back(parkers.back().unparker());
        sleep->idle_flags.emplace_back(0);  // published by the store below
    }
    // release: a worker that sees the flag cleared also sees this run's pool.
    state.workers_stop.store(false, std::memory_order_release);
    state.sleep_state.store(sleep);
    auto latch = sync::Arc<ExitLatch>::make();
    latch->running = n;

    for (std::size_t k = 0; k < n; ++k) {
        auto* start = new (std::nothrow) WorkerStart{k,
                                                     sleep,
                                                     binding::OwnedRef::borrow(runtime),
                                                     std::move(parkers[k]),
                                                     latch,
                                                     std::move(queues[k]),
                                                     std::move(yield_queues[k])};
        if (start == nullptr || !spawn_worker(start)) {
            delete start;  // attached: releases its runtime reference here
            {
                std::lock_guard lock(latch->mutex);
                latch->running -= n - k;  // only the threads that started count
            }
            out->sleep_state = std::move(sleep);
            out->latch = std::move(latch);
            PyErr_SetString(PyExc_RuntimeError, "failed to spawn thread");
            return -1;
        }
    }
    out->sleep_state = std::move(sleep);
    out->latch = std::move(latch);
    return 0;
}

void stop_workers(PyObject* runtime, sync::Arc<ExitLatch> latch) noexcept {
    runtime::RuntimeState& state = runtime::runtime_state_of(runtime);
    // release: pairs with the workers' acquire loads after an empty search.
    state.workers_stop.store(true, std::memory_order_release);
    if (auto sleep = state.sleep_state.load()) {
        for (const sync::Unparker& unparker : sleep->unparkers)
            unparker.unpark();
    }
    wait_for_latch(*latch);
    latch.reset();
}

}  // namespace korvane::work
