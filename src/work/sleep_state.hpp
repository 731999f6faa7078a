// The worker pool's shared state for one start of the pool: the stealer ends
// and unparkers of every worker and the idle bookkeeping through which
// submitters wake at most one idle worker. Held by reference count (the
// runtime's sleep_state field, the loop thread, every worker).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "sync/cpu.hpp"
#include "sync/deque.hpp"
#include "sync/fixed_vec.hpp"
#include "sync/parker.hpp"
#include "work/job.hpp"

namespace korvane::work {

struct WorkerSleepState {
    // One entry a worker, index k for worker k; sized from the pool's count.
    sync::FixedVec<sync::DequeStealer<Job>> stealers;
    sync::FixedVec<sync::DequeStealer<Job>> yield_stealers;
    sync::FixedVec<sync::Unparker> unparkers;
    // idle_flags[k] is 1 while worker k announced itself idle and no waker
    // claimed it; one compare-and-swap takes it back to 0.
    sync::FixedVec<std::atomic<std::uint8_t>> idle_flags;
    std::size_t count = 0;
    // Idle workers that were neither claimed nor withdrew.
    alignas(sync::cache_line) std::atomic<std::size_t> sleepers{0};
    // Claimed workers still searching, plus wake-ups reserved by a waker.
    alignas(sync::cache_line) std::atomic<std::size_t> searchers{0};
};

// The idle protocol. Every counter operation is seq_cst: a worker's
// announcement (flag, then sleepers) comes before its re-check of the
// queues, and every submit's push before its read of sleepers, so for a job
// pushed while a worker is about to park, either the re-check finds it or
// the submitter sees sleepers above 0.

// Claims the idle worker with the lowest index and unparks it; called right
// after one unit was added to searchers, which passes to the claimed worker
// (or is given back when nobody is idle). Any thread.
void claim_idle_worker(WorkerSleepState& state) noexcept;

// A submitter's wake: nobody when no worker is idle or one already searches.
void sleep_try_wake(WorkerSleepState& state) noexcept;
// The loop thread's wake: an idle worker even while others search.
void sleep_force_wake(WorkerSleepState& state) noexcept;

// Worker k's side (k's own thread only).
void sleep_announce(WorkerSleepState& state, std::size_t k) noexcept;
// Takes back an announcement after the re-check found work.
void sleep_withdraw(WorkerSleepState& state, std::size_t k) noexcept;
// A searching worker took a job: gives its unit back and, as the last
// searcher while others sleep, wakes one more.
void sleep_searcher_took_job(WorkerSleepState& state) noexcept;
// A searcher that found nothing gives its unit back.
void sleep_stop_searching(WorkerSleepState& state) noexcept;
// After a park: true when a waker claimed k (k now searches), false when
// the wake came unclaimed (a stop, or a token an earlier claim left).
bool sleep_after_park(WorkerSleepState& state, std::size_t k) noexcept;

}  // namespace korvane::work
