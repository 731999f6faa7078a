// Worker pool queues: the injector against a mutex-guarded ring with 1-8 threads each pushing
// then popping one element per iteration; the deque's owner push+pop; and steals by 1-8 threads
// from a pre-filled deque. Time is wall-clock ns per iteration over all threads together (Google
// Benchmark divides the run's wall time by the iterations of every thread), so it is the inverse
// of the total throughput; one thread's own latency per iteration is Time x threads.
#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "sync/cpu.hpp"
#include "sync/deque.hpp"
#include "sync/injector.hpp"

namespace {

using korvane::sync::cpu_relax;
using korvane::sync::Deque;
using korvane::sync::DequeStealer;
using korvane::sync::Injector;
using korvane::sync::Steal;

struct Item {
    std::uint64_t id;
};

Item item{1};

void add_counters(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// The baseline: a fixed ring behind one std::mutex.
class MutexRing {
  public:
    void push(Item* value) {
        std::lock_guard<std::mutex> lock(mutex_);
        slots_[tail_++ % slots_.size()] = value;
    }
    Item* pop() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (head_ == tail_) return nullptr;
        return slots_[head_++ % slots_.size()];
    }

  private:
    std::mutex mutex_;
    std::array<Item*, 1024> slots_{};
    std::uint64_t head_ = 0;
    std::uint64_t tail_ = 0;
};

Injector<Item> injector;
MutexRing ring;

void injector_push_pop(benchmark::State& state) {
    for (auto _ : state) {
        injector.push(&item);
        // Never empty here: every thread's pop follows its own push.
        Steal<Item> got = injector.steal();
        while (!got.is_success()) {
            cpu_relax();
            got = injector.steal();
        }
        benchmark::DoNotOptimize(got.value);
    }
    add_counters(state);
}

void mutex_ring_push_pop(benchmark::State& state) {
    for (auto _ : state) {
        ring.push(&item);
        Item* got = ring.pop();
        benchmark::DoNotOptimize(got);
    }
    add_counters(state);
}

void deque_owner_push_pop(benchmark::State& state) {
    Deque<Item> deque;
    for (auto _ : state) {
        deque.push(&item);
        benchmark::DoNotOptimize(deque.pop());
    }
    add_counters(state);
}

// Thread 0 fills the deque before the timed loop (the other threads wait at its start), with
// exactly as many elements as all threads will steal, so no steal sees it empty.
constexpr std::int64_t steal_iterations = 1 << 20;
Deque<Item> steal_deque;

void deque_steal(benchmark::State& state) {
    if (state.thread_index() == 0) {
        for (std::int64_t i = 0; i < steal_iterations * state.threads(); ++i) {
            steal_deque.push(&item);
        }
    }
    DequeStealer<Item> stealer = steal_deque.stealer();
    std::int64_t retries = 0;
    for (auto _ : state) {
        Steal<Item> got = stealer.steal();
        while (!got.is_success()) {
            ++retries;
            got = stealer.steal();
        }
        benchmark::DoNotOptimize(got.value);
    }
    add_counters(state);
    state.counters["retries"] = benchmark::Counter(static_cast<double>(retries));
}

}  // namespace

BENCHMARK(injector_push_pop)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(mutex_ring_push_pop)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(deque_owner_push_pop)->UseRealTime();
BENCHMARK(deque_steal)->ThreadRange(1, 8)->Iterations(steal_iterations)->UseRealTime();

BENCHMARK_MAIN();
