// The idle protocol's wake rules, driven step by step for four workers whose
// parkers stand in for parked threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "work/sleep_state.hpp"

namespace {

using korvane::work::WorkerSleepState;
namespace work = korvane::work;

struct Pool {
    std::vector<korvane::sync::Parker> parkers;
    WorkerSleepState state;

    explicit Pool(std::size_t n) {
        state.count = n;
        if (!state.unparkers.try_reserve(n) || !state.idle_flags.try_reserve(n)) std::abort();
        for (std::size_t k = 0; k < n; ++k) {
            parkers.emplace_back();
            state.unparkers.push_back(parkers.back().unparker());
            state.idle_flags.emplace_back(0);
        }
    }

    // Worker k has announced itself and is (about to be) parked.
    void idle(std::size_t k) { work::sleep_announce(state, k); }

    // Whether a waker took worker k's idle flag (and so unparked it).
    bool claimed(std::size_t k) const { return state.idle_flags[k].load() == 0; }

    std::size_t sleepers() const { return state.sleepers.load(); }
    std::size_t searchers() const { return state.searchers.load(); }
};

TEST(SleepState, SubmitWakesTheLowestIdleWorker) {
    Pool pool(4);
    for (std::size_t k = 0; k < 4; ++k)
        pool.idle(k);
    work::sleep_try_wake(pool.state);
    EXPECT_TRUE(pool.claimed(0));
    for (std::size_t k = 1; k < 4; ++k)
        EXPECT_FALSE(pool.claimed(k));
    EXPECT_EQ(pool.sleepers(), 3u);
    EXPECT_EQ(pool.searchers(), 1u);  // worker 0's unit
    // The claimed worker's park returns at once on the token left for it.
    pool.parkers[0].park();
    EXPECT_TRUE(work::sleep_after_park(pool.state, 0));
}

TEST(SleepState, NobodyElseWakesWhileOneSearches) {
    Pool pool(4);
    for (std::size_t k = 0; k < 4; ++k)
        pool.idle(k);
    work::sleep_try_wake(pool.state);  // worker 0 searches
    work::sleep_try_wake(pool.state);  // a second submit: nobody
    EXPECT_FALSE(pool.claimed(1));
    EXPECT_EQ(pool.sleepers(), 3u);
    // Worker 0 takes a job as the last searcher: it hands on to worker 1.
    work::sleep_searcher_took_job(pool.state);
    EXPECT_TRUE(pool.claimed(1));
    EXPECT_FALSE(pool.claimed(2));
    EXPECT_EQ(pool.searchers(), 1u);
    EXPECT_EQ(pool.sleepers(), 2u);
}

TEST(SleepState, ForcedWakeWakesEvenWhileOthersSearch) {
    Pool pool(4);
    pool.idle(0);
    pool.idle(1);
    pool.state.searchers.store(1);  // worker 2 searches
    work::sleep_try_wake(pool.state);
    EXPECT_FALSE(pool.claimed(0));
    work::sleep_force_wake(pool.state);
    EXPECT_TRUE(pool.claimed(0));
    EXPECT_FALSE(pool.claimed(1));
    EXPECT_EQ(pool.searchers(), 2u);
    EXPECT_EQ(pool.sleepers(), 1u);
}

TEST(SleepState, WakeWithNobodyIdleDoesNothing) {
    Pool pool(2);
    work::sleep_try_wake(pool.state);
    work::sleep_force_wake(pool.state);
    EXPECT_EQ(pool.searchers(), 0u);
    EXPECT_EQ(pool.sleepers(), 0u);
}

TEST(SleepState, ClaimThatFindsNobodyGivesTheUnitBack) {
    Pool pool(2);
    pool.state.sleepers.store(1);  // a worker counted but already withdrawing
    work::sleep_force_wake(pool.state);
    EXPECT_EQ(pool.searchers(), 0u);
}

TEST(SleepState, WithdrawAfterAClaimGivesBackTheWakersUnit) {
    Pool pool(2);
    pool.idle(0);
    work::sleep_try_wake(pool.state);  // claims worker 0 (searchers 1, sleepers 0)
    // Worker 0's re-check found a job before it parked.
    work::sleep_withdraw(pool.state, 0);
    EXPECT_EQ(pool.searchers(), 0u);
    EXPECT_EQ(pool.sleepers(), 0u);
    // The claim's token is still there: the next park returns at once, unclaimed.
    pool.idle(0);
    pool.parkers[0].park();
    EXPECT_FALSE(work::sleep_after_park(pool.state, 0));
    EXPECT_EQ(pool.sleepers(), 0u);
}

TEST(SleepState, WithdrawWithoutClaim) {
    Pool pool(2);
    pool.idle(1);
    work::sleep_withdraw(pool.state, 1);
    EXPECT_EQ(pool.sleepers(), 0u);
    EXPECT_EQ(pool.searchers(), 0u);
    EXPECT_EQ(pool.state.idle_flags[1].load(), 0u);
}

// Many submitters against workers that announce, re-check and park: every
// submitted unit of work is picked up, no wake-up is lost.
TEST(SleepStateStress, NoWakeUpIsLost) {
    constexpr std::size_t workers = 4;
    constexpr int jobs = 20000;
    Pool pool(workers);
    std::atomic<int> queued{0};
    std::atomic<int> taken{0};
    std::atomic<bool> stop{false};
    auto try_take = [&] {
        int q = queued.load();
        while (q > 0) {
            if (queued.compare_exchange_weak(q, q - 1)) return true;
        }
        return false;
    };
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < workers; ++k) {
        threads.emplace_back([&, k] {
            bool searching = false;
            bool stop_seen = false;
            for (;;) {
                if (try_take()) {
                    if (searching) work::sleep_searcher_took_job(pool.state);
                    searching = false;
                    taken.fetch_add(1);
                    continue;
                }
                if (stop_seen) {
                    if (searching) work::sleep_stop_searching(pool.state);
                    break;
                }
                if (stop.load()) {
                    stop_seen = true;
                    continue;
                }
                work::sleep_announce(pool.state, k);
                if (try_take()) {
                    work::sleep_withdraw(pool.state, k);
                    if (searching) work::sleep_searcher_took_job(pool.state);
                    searching = false;
                    taken.fetch_add(1);
                    continue;
                }
                if (stop.load()) {
                    work::sleep_withdraw(pool.state, k);
                    stop_seen = true;
                    continue;
                }
                if (searching) {
                    work::sleep_stop_searching(pool.state);
                    searching = false;
                    if (try_take()) {
                        work::sleep_withdraw(pool.state, k);
                        taken.fetch_add(1);
                        continue;
                    }
                }
                pool.parkers[k].park();
                searching = work::sleep_after_park(pool.state, k);
            }
        });
    }
    std::vector<std::thread> submitters;
    for (int s = 0; s < 3; ++s) {
        submitters.emplace_back([&] {
            for (int i = 0; i < jobs / 3; ++i) {
                queued.fetch_add(1);
                work::sleep_try_wake(pool.state);
            }
        });
    }
    for (auto& t : submitters)
        t.join();
    const int total = (jobs / 3) * 3;
    // Every job is taken without any further wake from us.
    for (int spins = 0; taken.load() < total && spins < 200000; ++spins)
        std::this_thread::yield();
    EXPECT_EQ(taken.load(), total);
    stop.store(true);
    for (auto& u : pool.state.unparkers)
        u.unpark();
    for (auto& t : threads)
        t.join();
    // Every worker gives back its announcement and its searching unit before
    // it leaves, so the counts settle at zero.
    EXPECT_EQ(pool.sleepers(), 0u);
    EXPECT_EQ(pool.searchers(), 0u);
}

}  // namespace
