// The timer heap: ordering, the exact sift rules on equal deadlines (checked
// against a direct model of the push and pop rules), expiry passes, dropping
// the entries of waits that ended early and giving storage back, and the
// loop's millisecond rounding of the remaining time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/timer_heap.hpp"

namespace {

using korvane::runtime::Micros;
using korvane::runtime::timer_wait_ms;
using korvane::runtime::TimerEntry;
using korvane::runtime::TimerHeap;

using IdHeap = TimerHeap<int>;

// Pops everything due at `now`, in pop order, as (deadline, id).
std::vector<std::pair<std::uint64_t, int>> expire_at(IdHeap& heap, Micros now) {
    std::vector<std::pair<std::uint64_t, int>> out;
    heap.expire([now]() noexcept { return now; },
                [&out](TimerEntry<int>&& e) noexcept {
                    out.emplace_back(static_cast<std::uint64_t>(e.deadline), e.registration);
                });
    return out;
}

// The rules the heap must follow, written out plainly: sift up while
// strictly less than the parent; pop by sinking the hole to the bottom along
// the smaller child (right on a tie), then sifting the last entry up.
struct ModelHeap {
    std::vector<std::pair<std::uint64_t, int>> a;

    void sift_up(std::size_t pos) {
        auto entry = a[pos];
        while (pos > 0) {
            std::size_t parent = (pos - 1) / 2;
            if (!(entry.first < a[parent].first)) break;
            a[pos] = a[parent];
            pos = parent;
        }
        a[pos] = entry;
    }
    void push(std::uint64_t deadline, int id) {
        a.emplace_back(deadline, id);
        sift_up(a.size() - 1);
    }
    std::pair<std::uint64_t, int> pop() {
        auto top = a.front();
        auto last = a.back();
        a.pop_back();
        if (a.empty()) return top;
        std::size_t hole = 0;
        for (;;) {
            std::size_t left = 2 * hole + 1;
            if (left >= a.size()) break;
            std::size_t child = left;
            if (left + 1 < a.size() && a[left + 1].first <= a[left].first) child = left + 1;
            a[hole] = a[child];
            hole = child;
        }
        a[hole] = last;
        sift_up(hole);
        return top;
    }
    std::vector<std::pair<std::uint64_t, int>> expire_at(std::uint64_t now) {
        std::vector<std::pair<std::uint64_t, int>> out;
        while (!a.empty() && a.front().first <= now)
            out.push_back(pop());
        return out;
    }
};

TEST(TimerHeap, ManyRandomDeadlinesPopNonDecreasing) {
    std::mt19937_64 rng(12345);
    IdHeap heap(32);
    constexpr int count = 5000;
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE(heap.push({rng() % 100000, i}));
    ASSERT_EQ(heap.size(), static_cast<std::size_t>(count));
    auto out = expire_at(heap, std::numeric_limits<std::uint64_t>::max());
    ASSERT_EQ(out.size(), static_cast<std::size_t>(count));
    EXPECT_TRUE(std::is_sorted(out.begin(), out.end(),
                               [](const auto& x, const auto& y) { return x.first < y.first; }));
    std::vector<int> ids;
    for (auto& [d, id] : out)
        ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(ids[i], i);
    EXPECT_EQ(heap.size(), 0u);
}

TEST(TimerHeap, ExpireTakesExactlyTheDueEntriesInOnePass) {
    IdHeap heap(4);
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(
            heap.push({static_cast<Micros>(10 * (i % 4)), i}));  // deadlines 0,10,20,30 twice
    EXPECT_TRUE(expire_at(heap, 9).size() == 2);                 // both entries at 0
    auto due = expire_at(heap, 20);                              // both at 10 and both at 20
    ASSERT_EQ(due.size(), 4u);
    EXPECT_EQ(due[0].first, 10u);
    EXPECT_EQ(due[1].first, 10u);
    EXPECT_EQ(due[2].first, 20u);
    EXPECT_EQ(due[3].first, 20u);
    EXPECT_TRUE(expire_at(heap, 29).empty());
    EXPECT_EQ(expire_at(heap, 30).size(), 2u);
    EXPECT_EQ(heap.size(), 0u);
}

TEST(TimerHeap, ExpireReadsTheClockOncePerPassAndNotWhenEmpty) {
    IdHeap heap(4);
    int reads = 0;
    auto now = [&reads]() noexcept -> Micros {
        ++reads;
        return 100;
    };
    int taken = 0;
    auto take = [&taken](TimerEntry<int>&&) noexcept { ++taken; };
    heap.expire(now, take);
    EXPECT_EQ(reads, 0);
    ASSERT_TRUE(heap.push({50, 1}));
    ASSERT_TRUE(heap.push({100, 2}));
    ASSERT_TRUE(heap.push({101, 3}));
    heap.expire(now, take);
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(taken, 2);
    EXPECT_EQ(heap.size(), 1u);
}

TEST(TimerHeap, EqualDeadlineStaysBelowItsParent) {
    IdHeap heap(4);
    ASSERT_TRUE(heap.push({5, 1}));
    ASSERT_TRUE(heap.push({5, 2}));  // equal to its parent: does not rise above it
    ASSERT_TRUE(heap.push({5, 3}));
    auto out = expire_at(heap, 5);
    ASSERT_EQ(out.size(), 3u);
    // [1, 2, 3] in push order; an entry rising on equality would have put 3
    // at the root.
    EXPECT_EQ(out[0].second, 1);
    EXPECT_EQ(out[1].second, 2);
    EXPECT_EQ(out[2].second, 3);
}

TEST(TimerHeap, PopHoleFollowsTheRightChildOnATie) {
    IdHeap heap(4);
    ASSERT_TRUE(heap.push({1, 0}));
    ASSERT_TRUE(heap.push({5, 1}));  // left child of the root
    ASSERT_TRUE(heap.push({5, 2}));  // right child
    ASSERT_TRUE(heap.push({9, 3}));  // left child of 1; the last entry
    EXPECT_EQ(expire_at(heap, 1), (std::vector<std::pair<std::uint64_t, int>>{{1, 0}}));
    // The hole went right (2 rose), 3 filled the right slot: [2, 1, 3].
    auto out = expire_at(heap, 9);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].second, 2);
    EXPECT_EQ(out[1].second, 1);
    EXPECT_EQ(out[2].second, 3);
}

TEST(TimerHeap, PopSinksTheHoleToTheBottomBeforePlacingTheLastEntry) {
    IdHeap heap(4);
    ASSERT_TRUE(heap.push({1, 0}));
    ASSERT_TRUE(heap.push({5, 1}));
    ASSERT_TRUE(heap.push({5, 2}));
    ASSERT_TRUE(heap.push({5, 3}));  // the last entry, equal to both children of the root
    expire_at(heap, 1);
    // The hole sinks to position 2 (right child on the tie) and 3 goes there,
    // below 2, instead of stopping at the root as a plain sift-down would.
    auto out = expire_at(heap, 5);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].second, 2);
    EXPECT_EQ(out[1].second, 1);
    EXPECT_EQ(out[2].second, 3);
}

TEST(TimerHeap, PopOrderMatchesTheModelWithManyTies) {
    std::mt19937_64 rng(777);
    for (int round = 0; round < 200; ++round) {
        IdHeap heap(32);
        ModelHeap model;
        int next_id = 0;
        std::uint64_t clock = 0;
        const std::uint64_t spread = 1 + rng() % 8;  // few distinct deadlines: many ties
        for (int op = 0; op < 300; ++op) {
            if (rng() % 3 != 0) {
                std::uint64_t deadline = clock + rng() % spread;
                ASSERT_TRUE(heap.push({deadline, next_id}));
                model.push(deadline, next_id);
                ++next_id;
            } else {
                clock += rng() % 3;
                ASSERT_EQ(expire_at(heap, clock), model.expire_at(clock)) << "round " << round;
            }
        }
        ASSERT_EQ(heap.size(), model.a.size());
        ASSERT_EQ(expire_at(heap, std::numeric_limits<std::uint64_t>::max()),
                  model.expire_at(std::numeric_limits<std::uint64_t>::max()));
    }
}

TEST(TimerHeap, RemainingTimeUntilTheEarliestDeadline) {
    IdHeap heap(4);
    EXPECT_EQ(heap.remaining(0), std::nullopt);
    ASSERT_TRUE(heap.push({1000, 1}));
    ASSERT_TRUE(heap.push({300, 2}));
    EXPECT_EQ(heap.remaining(0), std::optional<std::uint64_t>(300));
    EXPECT_EQ(heap.remaining(299), std::optional<std::uint64_t>(1));
    EXPECT_EQ(heap.remaining(300), std::optional<std::uint64_t>(0));
    EXPECT_EQ(heap.remaining(5000), std::optional<std::uint64_t>(0));
    EXPECT_EQ(heap.size(), 2u);  // asking takes nothing out
    IdHeap far(1);
    ASSERT_TRUE(far.push({static_cast<Micros>(1) << 100, 1}));
    EXPECT_EQ(far.remaining(0), std::optional<std::uint64_t>(UINT64_MAX));
}

TEST(TimerHeap, EntriesOwnTheirReferenceUntilTakenOrHandedOut) {
    auto counted = std::make_shared<int>(7);
    TimerHeap<std::shared_ptr<int>> heap(2);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(heap.push({static_cast<Micros>(i), counted}));  // grows past the reserve
    EXPECT_EQ(counted.use_count(), 6);
    std::vector<TimerEntry<std::shared_ptr<int>>> taken;
    heap.expire(
        []() noexcept -> Micros { return 1; },
        [&taken](TimerEntry<std::shared_ptr<int>>&& e) noexcept { taken.push_back(std::move(e)); });
    EXPECT_EQ(taken.size(), 2u);
    EXPECT_EQ(counted.use_count(), 6);  // moved out, not copied
    taken.clear();
    EXPECT_EQ(counted.use_count(), 4);
    auto rest = heap.take_all();
    EXPECT_EQ(rest.size(), 3u);
    EXPECT_EQ(heap.size(), 0u);
    EXPECT_EQ(counted.use_count(), 4);
    rest.clear();
    EXPECT_EQ(counted.use_count(), 1);
}

TEST(TimerHeap, MoveOnlyReferences) {
    TimerHeap<std::unique_ptr<int>> heap(1);
    for (int i = 3; i >= 0; --i)
        ASSERT_TRUE(heap.push({static_cast<Micros>(i), std::make_unique<int>(i)}));
    std::vector<int> seen;
    heap.expire([]() noexcept -> Micros { return 10; },
                [&seen](TimerEntry<std::unique_ptr<int>>&& e) noexcept {
                    seen.push_back(*e.registration);
                });
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
}

TEST(TimerHeap, StressConcurrentPushesAndExpiry) {
    constexpr int pushers = 4;
    constexpr int per_pusher = 4000;
    IdHeap heap(32);
    std::atomic<std::uint64_t> clock{0};
    std::atomic<int> done_pushers{0};
    std::vector<int> seen;
    bool ordered = true;
    std::thread loop([&] {
        for (;;) {
            // acquire: pairs with each pusher's release increment, so a
            // pass after the last one sees every push.
            bool finished = done_pushers.load(std::memory_order_acquire) == pushers;
            // relaxed: the clock only orders expiry among entries already pushed.
            Micros now = clock.fetch_add(50, std::memory_order_relaxed);
            std::uint64_t pass_floor = 0;
            heap.expire([now]() noexcept { return now; },
                        [&](TimerEntry<int>&& e) noexcept {
                            auto d = static_cast<std::uint64_t>(e.deadline);
                            if (d < pass_floor) ordered = false;  // non-decreasing within a pass
                            pass_floor = d;
                            seen.push_back(e.registration);
                        });
            if (finished && heap.size() == 0) break;
        }
    });
    std::vector<std::thread> ts;
    for (int p = 0; p < pushers; ++p) {
        ts.emplace_back([&, p] {
            std::mt19937 rng(static_cast<unsigned>(p));
            for (int i = 0; i < per_pusher; ++i) {
                // relaxed: any recent reading will do as a base.
                Micros base = clock.load(std::memory_order_relaxed);
                EXPECT_TRUE(heap.push({base + rng() % 2000, p * per_pusher + i}));
            }
            // release: pairs with the loop's acquire load.
            done_pushers.fetch_add(1, std::memory_order_release);
        });
    }
    for (auto& t : ts)
        t.join();
    loop.join();
    EXPECT_TRUE(ordered);
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(pushers * per_pusher));
    std::sort(seen.begin(), seen.end());
    for (int i = 0; i < pushers * per_pusher; ++i)
        ASSERT_EQ(seen[i], i);
}

// ---- waits that end before their deadline

// A wait the heap's entries reference; `ended` once it can no longer be
// resumed by its timer.
struct Wait {
    int id;
    std::atomic<bool> ended{false};
    explicit Wait(int i) : id(i) {}
};
using WaitRef = std::shared_ptr<Wait>;

struct WaitEnded {
    bool operator()(const WaitRef& w) const noexcept {
        // relaxed: a snapshot, as the heap takes it.
        return w->ended.load(std::memory_order_relaxed);
    }
};

using WaitHeap = TimerHeap<WaitRef, WaitEnded>;

void end_wait(WaitHeap& heap, const WaitRef& w) {
    w->ended.store(true, std::memory_order_relaxed);  // relaxed: see WaitEnded
    heap.note_ended();
}

std::vector<std::pair<std::uint64_t, int>> expire_waits(WaitHeap& heap, Micros now) {
    std::vector<std::pair<std::uint64_t, int>> out;
    heap.expire([now]() noexcept { return now; },
                [&out](TimerEntry<WaitRef>&& e) noexcept {
                    out.emplace_back(static_cast<std::uint64_t>(e.deadline), e.registration->id);
                });
    return out;
}

std::vector<WaitRef> push_waits(WaitHeap& heap, int count, std::uint64_t deadline_base = 1000) {
    std::vector<WaitRef> waits;
    for (int i = 0; i < count; ++i) {
        waits.push_back(std::make_shared<Wait>(i));
        EXPECT_TRUE(heap.push({deadline_base + static_cast<std::uint64_t>(i % 7), waits.back()}));
    }
    return waits;
}

TEST(TimerHeapEnded, EndedEntriesStayWhileAtMostHalfOfTheHeap) {
    WaitHeap heap(32);
    auto waits = push_waits(heap, 100);
    for (int i = 0; i < 50; ++i)
        end_wait(heap, waits[i]);
    ASSERT_TRUE(heap.push({5000, std::make_shared<Wait>(100)}));
    EXPECT_EQ(heap.size(), 101u);
    EXPECT_EQ(waits[0].use_count(), 2);  // still held by its entry
}

TEST(TimerHeapEnded, APushDropsTheEndedEntriesOnceTheyAreMoreThanHalf) {
    WaitHeap heap(32);
    auto waits = push_waits(heap, 100);
    for (int i = 0; i < 100; i += 5) {
        for (int k = 1; k < 4; ++k)
            end_wait(heap, waits[i + k]);  // 60 of 100
    }
    ASSERT_TRUE(heap.push({5000, std::make_shared<Wait>(100)}));
    EXPECT_EQ(heap.size(), 41u);
    for (int i = 0; i < 100; ++i) {
        // Let go of by the time the push returned, the live ones kept.
        EXPECT_EQ(waits[i].use_count(), waits[i]->ended ? 1 : 2) << i;
    }
    EXPECT_LE(heap.capacity(), 128u);
    std::vector<int> ids;
    for (auto& [deadline, id] : expire_waits(heap, UINT64_MAX))
        ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    std::vector<int> live;
    for (int i = 0; i < 100; ++i) {
        if (!waits[i]->ended) live.push_back(i);
    }
    live.push_back(100);
    EXPECT_EQ(ids, live);
}

TEST(TimerHeapEnded, AnExpiryPassDropsThemToo) {
    WaitHeap heap(32);
    auto waits = push_waits(heap, 200, 1000);
    for (int i = 0; i < 150; ++i)
        end_wait(heap, waits[i]);
    EXPECT_TRUE(expire_waits(heap, 10).empty());  // nothing due, the ended go
    EXPECT_EQ(heap.size(), 50u);
    EXPECT_EQ(waits[0].use_count(), 1);
    EXPECT_LE(heap.capacity(), 128u);
}

TEST(TimerHeapEnded, SmallHeapsKeepTheirEndedEntriesUntilTheyExpire) {
    WaitHeap heap(32);
    auto waits = push_waits(heap, 40);
    for (auto& w : waits)
        end_wait(heap, w);
    ASSERT_TRUE(heap.push({5000, std::make_shared<Wait>(40)}));
    EXPECT_EQ(heap.size(), 41u);
    EXPECT_EQ(expire_waits(heap, UINT64_MAX).size(), 41u);
}

TEST(TimerHeapEnded, NotesWithNothingEndedLeaveThePopOrderAsItWas) {
    // Rebuilding a heap by pushing its entries in array order puts each back
    // where it was: a purge that drops nothing changes no order, ties included.
    std::mt19937_64 rng(99);
    WaitHeap heap(32);
    ModelHeap model;
    std::vector<WaitRef> waits;
    for (int i = 0; i < 300; ++i) {
        std::uint64_t deadline = rng() % 5;
        waits.push_back(std::make_shared<Wait>(i));
        ASSERT_TRUE(heap.push({deadline, waits.back()}));
        model.push(deadline, i);
        if (i % 3 == 0) heap.note_ended();  // a note for a wait with no entry here
    }
    EXPECT_EQ(expire_waits(heap, UINT64_MAX), model.expire_at(UINT64_MAX));
}

TEST(TimerHeapEnded, EveryLiveEntryExpiresOnceInOrderAndNeverEarly) {
    std::mt19937_64 rng(4242);
    for (int round = 0; round < 50; ++round) {
        WaitHeap heap(32);
        std::vector<WaitRef> waits;
        std::vector<std::uint64_t> deadlines;
        std::vector<int> popped(2000, 0);
        std::uint64_t clock = 0;
        auto pass = [&](std::uint64_t now) {
            std::uint64_t floor = 0;
            for (auto& [deadline, id] : expire_waits(heap, now)) {
                ASSERT_LE(deadline, now);
                ASSERT_EQ(deadline, deadlines[id]);
                ASSERT_GE(deadline, floor);  // non-decreasing within a pass
                floor = deadline;
                ++popped[id];
            }
        };
        for (int op = 0; op < 3000; ++op) {
            const auto pick = rng() % 10;
            if (pick < 5 && waits.size() < popped.size()) {
                const int id = static_cast<int>(waits.size());
                deadlines.push_back(clock + rng() % 200);
                waits.push_back(std::make_shared<Wait>(id));
                ASSERT_TRUE(heap.push({deadlines.back(), waits.back()}));
            } else if (pick < 9 && !waits.empty()) {
                const auto& w = waits[rng() % waits.size()];
                if (!w->ended) end_wait(heap, w);
            } else {
                clock += rng() % 20;
                pass(clock);
            }
        }
        pass(UINT64_MAX);
        for (std::size_t id = 0; id < waits.size(); ++id) {
            // A live wait expires exactly once; an ended one at most once.
            if (waits[id]->ended) {
                ASSERT_LE(popped[id], 1) << id;
            } else {
                ASSERT_EQ(popped[id], 1) << id;
            }
        }
        ASSERT_EQ(heap.size(), 0u);
    }
}

TEST(TimerHeapStorage, GivenBackBelowAQuarterAndNeverBelowTheFirstRoom) {
    IdHeap heap(32);
    ModelHeap model;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(heap.push({static_cast<Micros>(i / 2), i}));  // deadlines in pairs
        model.push(i / 2, i);
    }
    EXPECT_EQ(heap.capacity(), 1024u);
    // 256 left: not below a quarter yet.
    EXPECT_EQ(expire_at(heap, 371), model.expire_at(371));
    EXPECT_EQ(heap.size(), 256u);
    EXPECT_EQ(heap.capacity(), 1024u);
    // 254 left: the room is cut to what holds twice as many, and the
    // entries keep their places, ties included.
    EXPECT_EQ(expire_at(heap, 372), model.expire_at(372));
    EXPECT_EQ(heap.size(), 254u);
    EXPECT_EQ(heap.capacity(), 512u);
    EXPECT_EQ(expire_at(heap, 483), model.expire_at(483));
    EXPECT_EQ(heap.size(), 32u);
    EXPECT_EQ(heap.capacity(), 64u);
    EXPECT_EQ(expire_at(heap, UINT64_MAX), model.expire_at(UINT64_MAX));
    EXPECT_EQ(heap.capacity(), 32u);
    ASSERT_TRUE(heap.push({1, 1}));
    EXPECT_EQ(heap.capacity(), 32u);
}

TEST(TimerHeapEnded, StressEndsFromOtherThreadsWhilePushingAndExpiring) {
    constexpr int pushers = 3;
    constexpr int per_pusher = 20000;
    WaitHeap heap(32);
    std::vector<WaitRef> waits;
    for (int id = 0; id < pushers * per_pusher; ++id)
        waits.push_back(std::make_shared<Wait>(id));
    std::vector<std::atomic<int>> popped(waits.size());
    std::atomic<bool> pushing{true};
    std::atomic<std::uint64_t> clock{0};
    std::atomic<bool> ordered{true};
    std::vector<std::thread> ts;
    for (int p = 0; p < pushers; ++p) {
        ts.emplace_back([&, p] {
            std::mt19937 rng(static_cast<unsigned>(p));
            for (int i = 0; i < per_pusher; ++i) {
                // relaxed: any recent reading will do as a base.
                Micros base = clock.load(std::memory_order_relaxed);
                EXPECT_TRUE(heap.push({base + rng() % 5000, waits[p * per_pusher + i]}));
            }
        });
        // Ends about two waits in three of the same range, before or after
        // their push.
        ts.emplace_back([&, p] {
            std::mt19937 rng(static_cast<unsigned>(100 + p));
            for (int i = 0; i < per_pusher; ++i) {
                if (rng() % 3 != 0) end_wait(heap, waits[p * per_pusher + i]);
            }
        });
    }
    std::thread loop([&] {
        for (;;) {
            // acquire: pairs with the release store below, after every join.
            const bool last = !pushing.load(std::memory_order_acquire);
            // relaxed: the clock only orders expiry among entries already pushed.
            const Micros now = last ? UINT64_MAX : clock.fetch_add(25, std::memory_order_relaxed);
            std::uint64_t floor = 0;
            heap.expire([now]() noexcept { return now; },
                        [&](TimerEntry<WaitRef>&& e) noexcept {
                            auto d = static_cast<std::uint64_t>(e.deadline);
                            // relaxed, both: read after the loop's join.
                            if (d < floor) ordered.store(false, std::memory_order_relaxed);
                            floor = d;
                            popped[e.registration->id].fetch_add(1, std::memory_order_relaxed);
                        });
            if (last) break;
        }
    });
    for (auto& t : ts)
        t.join();
    // release: pairs with the loop's acquire load; every push is in.
    pushing.store(false, std::memory_order_release);
    loop.join();
    EXPECT_TRUE(ordered.load(std::memory_order_relaxed));  // relaxed: after the join
    EXPECT_EQ(heap.size(), 0u);
    for (std::size_t id = 0; id < waits.size(); ++id) {
        const int n = popped[id].load(std::memory_order_relaxed);  // relaxed: after the join
        if (waits[id]->ended.load(std::memory_order_relaxed)) {
            ASSERT_LE(n, 1) << id;
        } else {
            ASSERT_EQ(n, 1) << id;
        }
    }
}

// ---- the loop's wait

struct RoundCase {
    std::optional<std::uint64_t> remaining;
    int expected;
};

class TimerWaitMs : public testing::TestWithParam<RoundCase> {};

TEST_P(TimerWaitMs, RoundsUpToWholeMillisecondsWithTheCap) {
    EXPECT_EQ(timer_wait_ms(GetParam().remaining), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, TimerWaitMs,
                         testing::Values(RoundCase{std::nullopt, -1}, RoundCase{0, 0},
                                         RoundCase{1, 1}, RoundCase{999, 1}, RoundCase{1000, 1},
                                         RoundCase{1001, 2}, RoundCase{999'001, 1000},
                                         RoundCase{999'999, 1000}, RoundCase{1'000'000, 1000},
                                         RoundCase{1'000'001, 1001},
                                         RoundCase{4'294'967'295, 4'294'968},
                                         RoundCase{2'147'483'647'000, 2'147'483'647},
                                         RoundCase{2'147'483'647'001, 2'147'483'647},
                                         RoundCase{4'000'000'000'000'000, 2'147'483'647},
                                         RoundCase{UINT64_MAX, 2'147'483'647}));

}  // namespace
