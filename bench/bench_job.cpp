// The pool's cost of one job without Python: allocate an empty job, submit it, take it back and
// run it (which frees it). Variants: through the global injector (push + steal) and through a
// worker's own deque (push + pop), one thread; and the injector with 1-8 threads each submitting
// and running one job per iteration. Time is wall-clock ns per iteration over all threads.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>

#include "sync/cpu.hpp"
#include "sync/deque.hpp"
#include "sync/injector.hpp"
#include "work/job.hpp"

namespace {

using korvane::sync::cpu_relax;
using korvane::sync::Deque;
using korvane::sync::Injector;
using korvane::sync::Steal;
using korvane::work::Job;
using korvane::work::JobKind;
using korvane::work::WorkerContext;

struct Empty {};

void empty_run(Job* job, WorkerContext& context) noexcept {
    benchmark::DoNotOptimize(context.index);
    korvane::work::job_delete<Empty>(job);
}

const JobKind empty_kind{korvane::work::job_delete<Empty>, empty_run};

Job* empty_job() noexcept {
    return korvane::work::job_new(&empty_kind, Empty{});
}

thread_local std::uint32_t own_in_a_row = 0;

WorkerContext context_for(Deque<Job>* local, std::size_t index) noexcept {
    return WorkerContext{nullptr, local, nullptr, nullptr, index, nullptr, &own_in_a_row};
}

Injector<Job> shared_injector;

void add_counters(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Submit to the global queue, steal it back, run it: one thread owns the queue.
void job_injector_submit_run(benchmark::State& state) {
    Injector<Job> injector;
    WorkerContext context = context_for(nullptr, 0);
    for (auto _ : state) {
        injector.push(empty_job());
        Steal<Job> got = injector.steal();
        // One thread alone: the steal only fails while the head crosses a block, never empty.
        while (!got.is_success()) {
            cpu_relax();
            got = injector.steal();
        }
        korvane::work::job_run(got.value, context);
    }
    add_counters(state);
}

// Push to the worker's own deque, pop it, run it.
void job_deque_submit_run(benchmark::State& state) {
    Deque<Job> local;
    WorkerContext context = context_for(&local, 0);
    for (auto _ : state) {
        local.push(empty_job());
        Job* job = local.pop();
        korvane::work::job_run(job, context);
    }
    add_counters(state);
}

// Every thread submits one job to a shared injector and runs one job it steals (not always its
// own). A thread may find the queue empty for a moment while another holds the head; it retries.
void job_injector_shared_submit_run(benchmark::State& state) {
    WorkerContext context = context_for(nullptr, static_cast<std::size_t>(state.thread_index()));
    for (auto _ : state) {
        shared_injector.push(empty_job());
        Steal<Job> got = shared_injector.steal();
        while (!got.is_success()) {
            cpu_relax();
            got = shared_injector.steal();
        }
        korvane::work::job_run(got.value, context);
    }
    add_counters(state);
}

}  // namespace

BENCHMARK(job_injector_submit_run);
BENCHMARK(job_deque_submit_run);
BENCHMARK(job_injector_shared_submit_run)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();

BENCHMARK_MAIN();
