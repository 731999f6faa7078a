// Protected loads: SwapPtr (hazard slot, uncounted) against
// std::atomic<std::shared_ptr> (libstdc++: a lock around a counted copy),
// with 1-8 threads loading, alone or against one writer swapping new values.
// With N threads, "Time" is wall-clock time over all N threads' loads (the
// aggregate rate); "CPU" is the nanoseconds one load costs its thread.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "sync/swap_ptr.hpp"

namespace {

using korvane::sync::Arc;
using korvane::sync::SwapPtr;

struct Payload {
    std::uint64_t x;
    explicit Payload(std::uint64_t v) : x(v) {}
};

// Runs `swap_once` in a loop on its own thread while the benchmark's
// threads measure; started by thread 0 before timing, stopped once every
// thread has left its loop.
class BackgroundWriter {
  public:
    template <class Swap>
    void start(benchmark::State& state, Swap swap_once) {
        if (state.thread_index() != 0) return;
        finished_.store(0);
        stop_.store(false);
        thread_ = std::thread([this, swap_once] {
            std::uint64_t i = 0;
            while (!stop_.load(std::memory_order_relaxed))
                swap_once(++i);
        });
    }
    void finish(benchmark::State& state) {
        finished_.fetch_add(1);
        if (state.thread_index() != 0) return;
        while (finished_.load() != state.threads())
            std::this_thread::yield();
        stop_.store(true);
        thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<int> finished_{0};
    std::thread thread_;
};

SwapPtr<Payload> swap_field(Arc<Payload>::make(1));
std::atomic<std::shared_ptr<Payload>> atomic_field(std::make_shared<Payload>(1));
BackgroundWriter writer;

void swap_ptr_load(benchmark::State& state) {
    for (auto _ : state) {
        SwapPtr<Payload>::Guard guard = swap_field.load();
        benchmark::DoNotOptimize(guard->x);
    }
}

void atomic_shared_ptr_load(benchmark::State& state) {
    for (auto _ : state) {
        std::shared_ptr<Payload> value = atomic_field.load();
        benchmark::DoNotOptimize(value->x);
    }
}

void bm_swap_ptr_load(benchmark::State& state) {
    swap_ptr_load(state);
}

void bm_swap_ptr_load_with_writer(benchmark::State& state) {
    writer.start(state, [](std::uint64_t i) { swap_field.store(Arc<Payload>::make(i)); });
    swap_ptr_load(state);
    writer.finish(state);
}

void bm_atomic_shared_ptr_load(benchmark::State& state) {
    atomic_shared_ptr_load(state);
}

void bm_atomic_shared_ptr_load_with_writer(benchmark::State& state) {
    writer.start(state, [](std::uint64_t i) { atomic_field.store(std::make_shared<Payload>(i)); });
    atomic_shared_ptr_load(state);
    writer.finish(state);
}

// The writer's side: one swap, including the settle scan of every record.
void bm_swap_ptr_store(benchmark::State& state) {
    std::uint64_t i = 0;
    for (auto _ : state)
        swap_field.store(Arc<Payload>::make(++i));
}

void bm_atomic_shared_ptr_store(benchmark::State& state) {
    std::uint64_t i = 0;
    for (auto _ : state)
        atomic_field.store(std::make_shared<Payload>(++i));
}

BENCHMARK(bm_swap_ptr_load)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(bm_swap_ptr_load_with_writer)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(bm_atomic_shared_ptr_load)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(bm_atomic_shared_ptr_load_with_writer)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(bm_swap_ptr_store);
BENCHMARK(bm_atomic_shared_ptr_store);

}  // namespace

BENCHMARK_MAIN();
