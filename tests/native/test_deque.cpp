// Work-stealing deque: owner semantics, resizing, index wrap, and owner-against-stealers stress.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "sync/deque.hpp"

namespace {

using korvane::sync::Deque;
using korvane::sync::DequeStealer;
using korvane::sync::Steal;
using korvane::sync::StealStatus;

// Most tests identify an element by its address. The stress run also uses the id, as the index
// into its counters and as the measure of order.
struct Item {
    std::uint64_t id;
};

// Gives each item its own position as id. The deques hold pointers into the returned vector, so it
// must outlive their use and must not be resized meanwhile.
std::vector<Item> make_items(std::size_t count) {
    std::vector<Item> items(count);
    for (std::size_t i = 0; i < count; ++i)
        items[i].id = i;
    return items;
}

TEST(Deque, OwnerPopIsLifo) {
    auto items = make_items(10);
    Deque<Item> deque;
    for (auto& item : items)
        deque.push(&item);
    // The condition tests i before the decrement, so the body sees 9 down to 0 and the unsigned
    // index never wraps inside it.
    for (std::size_t i = items.size(); i-- > 0;) {
        Item* got = deque.pop();
        ASSERT_EQ(got, &items[i]);
    }
    EXPECT_EQ(deque.pop(), nullptr);
}

TEST(Deque, EmptyDequeGivesNullAndEmpty) {
    Item item{7};
    Deque<Item> deque;
    DequeStealer<Item> stealer = deque.stealer();
    EXPECT_TRUE(deque.is_empty());
    EXPECT_EQ(deque.pop(), nullptr);
    EXPECT_EQ(stealer.steal().status, StealStatus::empty);

    deque.push(&item);
    EXPECT_FALSE(stealer.is_empty());
    EXPECT_EQ(deque.pop(), &item);
    // Popping the last element goes through the top CAS; the deque must be consistent after it.
    EXPECT_EQ(deque.pop(), nullptr);
    EXPECT_EQ(stealer.steal().status, StealStatus::empty);
    deque.push(&item);
    // This time the stealer takes the only element, and the owner's pop after it has to notice
    // that the front has moved.
    Steal<Item> got = stealer.steal();
    ASSERT_TRUE(got.is_success());
    EXPECT_EQ(got.value, &item);
    EXPECT_EQ(deque.pop(), nullptr);
    EXPECT_TRUE(stealer.is_empty());
}

// Five elements are taken from alternate ends: 0, 4, 1, 3, and then 2, which is both the oldest
// and the newest when the stealer gets it.
TEST(Deque, StealTakesFromTheFrontAndPopFromTheBack) {
    auto items = make_items(5);
    Deque<Item> deque;
    DequeStealer<Item> stealer = deque.stealer();
    for (auto& item : items)
        deque.push(&item);
    EXPECT_EQ(stealer.steal().value, &items[0]);
    EXPECT_EQ(deque.pop(), &items[4]);
    EXPECT_EQ(stealer.steal().value, &items[1]);
    EXPECT_EQ(deque.pop(), &items[3]);
    EXPECT_EQ(stealer.steal().value, &items[2]);
    EXPECT_EQ(stealer.steal().status, StealStatus::empty);
    EXPECT_EQ(deque.pop(), nullptr);
}

// Three ways of taking are mixed on one deque. With four items the owner gets 0 from the front,
// the stealer 1, pop 3 from the back, and take_oldest is then left with 2 as the last element.
TEST(Deque, OwnerTakesTheOldestAsAStealerWould) {
    auto items = make_items(4);
    Deque<Item> deque;
    DequeStealer<Item> stealer = deque.stealer();
    EXPECT_EQ(deque.take_oldest(), nullptr);
    for (auto& item : items)
        deque.push(&item);
    EXPECT_EQ(deque.take_oldest(), &items[0]);
    EXPECT_EQ(stealer.steal().value, &items[1]);
    EXPECT_EQ(deque.pop(), &items[3]);
    EXPECT_EQ(deque.take_oldest(), &items[2]);
    EXPECT_EQ(deque.take_oldest(), nullptr);
    EXPECT_EQ(deque.pop(), nullptr);
    EXPECT_EQ(stealer.steal().status, StealStatus::empty);
}

TEST(Deque, HoldsSeveralCountsWhatPopAndStealsLeave) {
    auto items = make_items(3);
    // Starting at 2^64 - 1 makes the indices wrap after the first push. An unsigned difference
    // still gives the right count, since 1 - (2^64 - 1) is 2 modulo 2^64, while a plain comparison
    // of the two indices would not.
    Deque<Item> deque = Deque<Item>::starting_at(std::numeric_limits<std::uint64_t>::max());
    DequeStealer<Item> stealer = deque.stealer();
    EXPECT_FALSE(deque.holds_several());
    deque.push(&items[0]);
    EXPECT_FALSE(deque.holds_several());
    deque.push(&items[1]);  // through the index wrap
    EXPECT_TRUE(deque.holds_several());
    deque.push(&items[2]);
    EXPECT_EQ(stealer.steal().value, &items[0]);
    // Items 1 and 2 remain after the steal, which is the smallest number that counts as several.
    // The pop below leaves one and turns the answer to false.
    EXPECT_TRUE(deque.holds_several());
    EXPECT_EQ(deque.pop(), &items[2]);
    EXPECT_FALSE(deque.holds_several());
    EXPECT_EQ(deque.pop(), &items[1]);
    EXPECT_FALSE(deque.holds_several());
}

TEST(Deque, GrowsWhenFullAndShrinksWhenAQuarterUsedKeepingOrder) {
    auto items = make_items(1000);
    Deque<Item> deque;
    DequeStealer<Item> stealer = deque.stealer();
    EXPECT_EQ(deque.capacity(), 64u);
    for (std::size_t i = 0; i < 64; ++i)
        deque.push(&items[i]);
    EXPECT_EQ(deque.capacity(), 64u);
    // 64 elements fit exactly, so it is the 65th push that doubles the storage. Going on to 1000
    // elements passes 128, 256 and 512 and ends at 1024.
    deque.push(&items[64]);
    EXPECT_EQ(deque.capacity(), 128u);
    for (std::size_t i = 65; i < items.size(); ++i)
        deque.push(&items[i]);
    EXPECT_EQ(deque.capacity(), 1024u);

    // Steals from the front see the pre-resize order; they do not shrink the storage.
    for (std::size_t i = 0; i < 100; ++i) {
        Steal<Item> got = stealer.steal();
        ASSERT_TRUE(got.is_success());
        ASSERT_EQ(got.value, &items[i]);
    }
    EXPECT_EQ(deque.capacity(), 1024u);

    // Pops from the back halve the storage each time fewer than a quarter of the slots stay in
    // use, down to 64.
    std::uint64_t capacity = deque.capacity();
    // Items 0 to 99 have been stolen, so the pops run from 999 down to 100 and the last of them
    // empties the deque.
    for (std::size_t i = items.size(); i-- > 100;) {
        ASSERT_EQ(deque.pop(), &items[i]);
        // After item i is popped, items 100 to i - 1 remain, which makes i - 100 of them.
        const std::uint64_t left = i - 100;
        const std::uint64_t now = deque.capacity();
        if (now != capacity) {
            // One pop may halve the storage only once. With 1024 slots the capacity must stay
            // while 256 elements are left and become 512 when 255 are; the next steps come at 127,
            // 63 and 31 left.
            EXPECT_EQ(now, capacity / 2);
            EXPECT_LT(left, capacity / 4);
            capacity = now;
        } else if (capacity > 64) {
            // The other half of the rule: a pop that leaves the capacity alone must have left at
            // least a quarter in use. At 64 slots there is no lower step, so nothing is checked
            // there.
            EXPECT_GE(left, capacity / 4);
        }
    }
    EXPECT_EQ(deque.capacity(), 64u);
    EXPECT_EQ(deque.pop(), nullptr);
    EXPECT_EQ(stealer.steal().status, StealStatus::empty);
}

TEST(Deque, StealerKeepsStorageAliveAfterOwnerIsGone) {
    auto items = make_items(3);
    std::vector<DequeStealer<Item>> stealers;
    {
        Deque<Item> deque;
        for (auto& item : items)
            deque.push(&item);
        stealers.push_back(deque.stealer());
        // The copy works on the same deque as the handle it was made from, so a steal through one
        // moves the front for the other, as the first two steals below show.
        stealers.push_back(stealers.front());
    }
    EXPECT_EQ(stealers[0].steal().value, &items[0]);
    EXPECT_EQ(stealers[1].steal().value, &items[1]);
    // Erasing the first handle assigns the second over it and destroys the spare. The one that
    // remains must still reach the storage, although the owner and a fellow handle are gone.
    stealers.erase(stealers.begin());
    EXPECT_EQ(stealers[0].steal().value, &items[2]);
    EXPECT_EQ(stealers[0].steal().status, StealStatus::empty);
}

TEST(Deque, MovedOwnerKeepsContents) {
    auto items = make_items(2);
    Deque<Item> first;
    first.push(&items[0]);
    first.push(&items[1]);
    Deque<Item> second(std::move(first));
    EXPECT_EQ(second.pop(), &items[1]);
    Deque<Item> third;
    // Move assignment goes onto a deque that already has storage of its own, unlike the move
    // construction above. The element left after one pop must come across with it.
    third = std::move(second);
    EXPECT_EQ(third.pop(), &items[0]);
    EXPECT_EQ(third.pop(), nullptr);
}

// Runs the indices from just below 2^64 through zero and on for many times the capacity, with
// growth and shrinking on the way, against a model.
TEST(Deque, IndicesWrapThroughZeroAndManyCapacities) {
    auto items = make_items(200000);
    // The first 701 pushes take the indices from here up to 2^64 - 1, so the 702nd element is the
    // first one at index zero.
    constexpr std::uint64_t start = std::numeric_limits<std::uint64_t>::max() - 700;
    Deque<Item> deque = Deque<Item>::starting_at(start);
    DequeStealer<Item> stealer = deque.stealer();
    // The model mirrors each operation: a push goes to its back, a steal must match its front and
    // a pop its back.
    std::deque<Item*> model;
    std::mt19937 rng(12345);
    std::size_t next = 0;
    std::size_t taken = 0;
    bool grew_past_64 = false;
    while (next < items.size()) {
        // Bursts of pushes and takes make the live count swing between 0 and ~1500.
        const std::size_t burst = rng() % 1500;
        for (std::size_t i = 0; i < burst && next < items.size(); ++i) {
            deque.push(&items[next]);
            model.push_back(&items[next]);
            ++next;
        }
        // Looked at after the pushes and before the takes, when the storage is largest. Without a
        // growth the run would not test wrapped indices across a resize, so the flag is checked at
        // the end.
        grew_past_64 |= deque.capacity() > 64;
        // There can be more takes than live elements, so the empty deque is reached as well, and
        // those takes are not counted in taken.
        const std::size_t takes = rng() % 1600;
        for (std::size_t i = 0; i < takes; ++i) {
            if (rng() % 3 == 0) {
                Steal<Item> got = stealer.steal();
                if (model.empty()) {
                    ASSERT_TRUE(got.is_empty());
                    continue;
                }
                // Owner and stealer share one thread here, so no steal can lose a race, and with
                // elements present it has to succeed at the first try.
                ASSERT_TRUE(got.is_success());
                ASSERT_EQ(got.value, model.front());
                model.pop_front();
            } else {
                Item* got = deque.pop();
                if (model.empty()) {
                    ASSERT_EQ(got, nullptr);
                    continue;
                }
                ASSERT_EQ(got, model.back());
                model.pop_back();
            }
            ++taken;
        }
    }
    while (Item* got = deque.pop()) {
        ASSERT_EQ(got, model.back());
        model.pop_back();
        ++taken;
    }
    EXPECT_TRUE(model.empty());
    EXPECT_EQ(taken, items.size());
    EXPECT_TRUE(grew_past_64);
    EXPECT_EQ(deque.capacity(), 64u);
}

// The owner pushes bursts and pops while stealers steal, so the storage grows and shrinks under
// them. Every element must come out exactly once, non-null, and each stealer must see ids in
// increasing order (the front only moves forward).
// With `owner_takes_oldest`, the owner also takes at the front, as a stealer does, for about
// half of its takes.
void run_owner_against_stealers(std::uint64_t first_index, bool owner_takes_oldest) {
    constexpr std::size_t item_count = 120000;
    constexpr int stealer_count = 4;
    // Ids are written just before each push, as a job record would be, so a push that fails to
    // publish its element shows up as a wrong id (and as a race under the thread sanitizer).
    std::vector<Item> items(item_count, Item{0});
    // One counter for each id, raised by whichever thread takes the element. Each must end at
    // exactly 1.
    std::vector<std::atomic<std::uint32_t>> seen(item_count);
    std::atomic<bool> owner_done{false};
    std::atomic<std::size_t> null_count{0};
    std::atomic<std::size_t> disorder_count{0};

    Deque<Item> deque = Deque<Item>::starting_at(first_index);
    std::vector<std::thread> stealers;
    for (int s = 0; s < stealer_count; ++s) {
        stealers.emplace_back([&, stealer = deque.stealer()]() mutable {
            std::uint64_t last = 0;
            bool has_last = false;
            for (;;) {
                // Read before the steal, so that an empty result counts as final only if the owner
                // had already finished when the steal began. A steal that is neither a success nor
                // empty just goes round again.
                const bool was_done = owner_done.load(std::memory_order_acquire);
                Steal<Item> got = stealer.steal();
                if (got.is_success()) {
                    if (got.value == nullptr) {
                        null_count.fetch_add(1);
                        continue;
                    }
                    // The flag is needed because 0 is a valid id: without it, a stealer whose
                    // first element is item 0 would be counted as out of order.
                    if (has_last && got.value->id <= last) disorder_count.fetch_add(1);
                    last = got.value->id;
                    has_last = true;
                    seen[got.value->id].fetch_add(1, std::memory_order_relaxed);
                } else if (got.is_empty() && was_done) {
                    return;
                }
            }
        });
    }

    std::mt19937 rng(987);
    std::size_t next = 0;
    while (next < item_count) {
        // At least one push in each round keeps the outer loop moving, even when the takes that
        // follow are none.
        const std::size_t burst = 1 + rng() % 1200;
        for (std::size_t i = 0; i < burst && next < item_count; ++i, ++next) {
            items[next].id = next;
            deque.push(&items[next]);
        }
        const std::size_t pops = rng() % 1200;
        for (std::size_t i = 0; i < pops; ++i) {
            // The random draw for the end to take from is made only when owner_takes_oldest is
            // set. A null ends this round's takes; whatever is still there is left for later
            // rounds or the drain below.
            Item* got = owner_takes_oldest && rng() % 2 == 0 ? deque.take_oldest() : deque.pop();
            if (got == nullptr) break;
            seen[got->id].fetch_add(1, std::memory_order_relaxed);
        }
    }
    // The owner empties the deque before raising the flag, so the stealers may leave on the first
    // empty result they get after seeing it.
    while (Item* got = deque.pop())
        seen[got->id].fetch_add(1, std::memory_order_relaxed);
    owner_done.store(true, std::memory_order_release);
    // Joining orders all the relaxed counts before the plain checks that follow.
    for (auto& thread : stealers)
        thread.join();

    EXPECT_EQ(null_count.load(), 0u);
    EXPECT_EQ(disorder_count.load(), 0u);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < item_count; ++i) {
        // A count of 0 means a lost element and 2 or more means one handed out repeatedly.
        // Counting them first gives one failure instead of thousands.
        if (seen[i].load() != 1) ++wrong;
    }
    EXPECT_EQ(wrong, 0u) << "elements lost or taken twice";
}

TEST(DequeStress, OwnerAgainstStealersTakesEachElementOnce) {
    run_owner_against_stealers(0, false);
}

TEST(DequeStress, OwnerAgainstStealersAcrossIndexWrap) {
    // The index reaches zero after 3001 of the 120000 pushes, so the wrap comes while the stealers
    // are running.
    run_owner_against_stealers(std::numeric_limits<std::uint64_t>::max() - 3000, false);
}

TEST(DequeStress, OwnerTakingAtBothEndsAgainstStealersTakesEachElementOnce) {
    // Here the owner competes with the four stealers for the front as well as holding the back,
    // again across the index wrap.
    run_owner_against_stealers(std::numeric_limits<std::uint64_t>::max() - 3000, true);
}

}  // namespace
