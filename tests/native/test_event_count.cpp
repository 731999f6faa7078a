// EventCount: a wait past a generation that has moved returns at once, one that has not waits
// for the next advance, and a waiter that looks at some state between reading the generation and
// waiting never misses a change made after its look.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "sync/event_count.hpp"

namespace {

using korvane::sync::EventCount;

TEST(EventCount, WaitPastAnOlderGenerationReturnsAtOnce) {
    EventCount count;
    const std::uint64_t seen = count.generation();
    count.advance();
    EXPECT_NE(count.generation(), seen);
    count.wait_past(seen);  // would block forever had the advance been missed
}

TEST(EventCount, WaitReturnsOnlyAfterTheNextAdvance) {
    EventCount count;
    std::atomic<int> stage{0};
    const std::uint64_t seen = count.generation();
    std::thread helper([&] {
        // relaxed: the advance below orders it before the waiter's return.
        stage.store(1, std::memory_order_relaxed);
        count.advance();
    });
    count.wait_past(seen);
    EXPECT_EQ(stage.load(std::memory_order_relaxed), 1);
    helper.join();
}

// Each waiter reads the generation, looks at `state`, and waits only when it has not reached its
// target: a change made after the look must wake it, or the test hangs.
TEST(EventCount, StressLookThenWaitMissesNoChange) {
    constexpr int waiters = 4;
    constexpr int changes = 20000;
    EventCount count;
    std::atomic<int> state{0};
    std::vector<std::thread> ts;
    for (int w = 0; w < waiters; ++w) {
        ts.emplace_back([&] {
            for (int target = 1; target <= changes;) {
                const std::uint64_t seen = count.generation();
                // seq_cst: after the generation read, as the pool's looks are.
                if (state.load(std::memory_order_seq_cst) >= target) {
                    ++target;
                    continue;
                }
                count.wait_past(seen);
            }
        });
    }
    for (int i = 0; i < changes; ++i) {
        state.fetch_add(1, std::memory_order_seq_cst);  // seq_cst: before the advance
        count.advance();
    }
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(state.load(std::memory_order_relaxed), changes);
}

}  // namespace
