// Parker: token semantics, cross-thread wake-ups, ping-pong and many unparkers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sync/parker.hpp"

namespace {

using korvane::sync::Parker;
using korvane::sync::Unparker;

TEST(Parker, TokenLeftBeforeParkMakesItReturnAtOnce) {
    Parker parker;
    parker.unparker().unpark();
    parker.park();  // would block forever without the token
    SUCCEED();
}

TEST(Parker, RepeatedUnparksLeaveOneToken) {
    Parker parker;
    Unparker unparker = parker.unparker();
    unparker.unpark();
    unparker.unpark();
    unparker.unpark();
    parker.park();
    // No token is left, so this park must wait for the helper's unpark, which comes only after
    // it has set `stage`.
    std::atomic<int> stage{0};
    std::thread helper([&stage, unparker] {
        stage.store(1, std::memory_order_relaxed);
        unparker.unpark();
    });
    parker.park();
    EXPECT_EQ(stage.load(std::memory_order_relaxed), 1);
    helper.join();
}

TEST(Parker, UnparkWakesAThreadAsleepInPark) {
    Parker parker;
    Unparker unparker = parker.unparker();
    std::atomic<bool> about_to_park{false};
    int payload = 0;  // plain: published by unpark, read after park
    std::thread sleeper([&, p = std::move(parker)]() mutable {
        about_to_park.store(true, std::memory_order_release);
        p.park();
        EXPECT_EQ(payload, 42);
    });
    while (!about_to_park.load(std::memory_order_acquire))
        std::this_thread::yield();
    payload = 42;
    unparker.unpark();
    sleeper.join();
}

TEST(Parker, UnparkerOutlivesParker) {
    std::vector<Unparker> unparkers;
    {
        Parker parker;
        unparkers.push_back(parker.unparker());
        unparkers.push_back(unparkers.front());
    }
    unparkers[0].unpark();  // wakes nobody; must not touch freed memory
    unparkers.erase(unparkers.begin());
    unparkers[0].unpark();
}

// Two threads hand a plain counter back and forth; each park must return only after the other
// side's unpark, or the checks fail (and the thread sanitizer sees a race).
TEST(ParkerStress, PingPongHandsOffPlainData) {
    constexpr int rounds = 20000;
    Parker ping;
    Parker pong;
    Unparker wake_ping = ping.unparker();
    Unparker wake_pong = pong.unparker();
    int shared = 0;
    int pong_mismatches = 0;
    std::thread other([&, p = std::move(pong)]() mutable {
        for (int i = 0; i < rounds; ++i) {
            p.park();
            if (shared != 2 * i) ++pong_mismatches;
            shared = 2 * i + 1;
            wake_ping.unpark();
        }
    });
    int ping_mismatches = 0;
    for (int i = 0; i < rounds; ++i) {
        shared = 2 * i;
        wake_pong.unpark();
        ping.park();
        if (shared != 2 * i + 1) ++ping_mismatches;
    }
    other.join();
    EXPECT_EQ(ping_mismatches, 0);
    EXPECT_EQ(pong_mismatches, 0);
}

// Many threads unpark while the owner parks until it has seen every event: a lost wake-up would
// hang here (and fail on the test's time-out).
TEST(ParkerStress, UnparksFromManyThreadsAreNeverLost) {
    constexpr int thread_count = 8;
    constexpr int per_thread = 3000;
    Parker parker;
    std::atomic<int> events{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        threads.emplace_back([&events, unparker = parker.unparker()] {
            for (int i = 0; i < per_thread; ++i) {
                events.fetch_add(1, std::memory_order_relaxed);
                unparker.unpark();
                if (i % 64 == 0) std::this_thread::yield();
            }
        });
    }
    int parks = 0;
    // relaxed suffices: unpark's release and park's acquire order the counter.
    while (events.load(std::memory_order_relaxed) < thread_count * per_thread) {
        parker.park();
        ++parks;
    }
    for (auto& thread : threads)
        thread.join();
    // Each return consumed a token, and each unpark leaves at most one.
    EXPECT_LE(parks, thread_count * per_thread);
}

}  // namespace
