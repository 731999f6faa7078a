// Injector: FIFO across blocks and producers, teardown, MPMC stress; plus the steal contract
// shared with the deque's stealer end.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "sync/deque.hpp"
#include "sync/injector.hpp"

namespace {

using korvane::sync::Deque;
using korvane::sync::DequeStealer;
using korvane::sync::Injector;
using korvane::sync::Steal;
using korvane::sync::StealStatus;

// The stress tests read an element's origin and place from the record itself, so a record taken
// before it was written shows up as a wrong or repeated place.
struct Item {
    std::uint64_t producer;
    std::uint64_t seq;
};

// Numbers the items by position, all under one producer. The queues store pointers into the
// vector, so it has to stay in place while they are used.
std::vector<Item> make_items(std::size_t count, std::uint64_t producer = 0) {
    std::vector<Item> items(count);
    for (std::size_t i = 0; i < count; ++i)
        items[i] = Item{producer, i};
    return items;
}

// The steal contract: one pushing thread, any number of stealing threads, steals oldest first.
struct DequeQueue {
    // Pushes go through the owner end, which only one thread may use; this is why the shared tests
    // have a single producer.
    Deque<Item> owner;
    void push(Item* item) { owner.push(item); }
    DequeStealer<Item> stealer() { return owner.stealer(); }
};

// Gives the injector the same shape as the deque pair, so that one test body serves both. An
// injector has no separate stealer end, and the handle simply forwards to the queue.
struct InjectorQueue {
    // Holds a plain pointer into the InjectorQueue, which must therefore neither move nor go away
    // while a handle is in use.
    struct Handle {
        Injector<Item>* queue;
        Steal<Item> steal() { return queue->steal(); }
        bool is_empty() const { return queue->is_empty(); }
    };
    Injector<Item> queue;
    void push(Item* item) { queue.push(item); }
    Handle stealer() { return Handle{&queue}; }
};

template <class Q>
class StealContract : public ::testing::Test {};
template <class Q>
class StealContractStress : public ::testing::Test {};
using QueueTypes = ::testing::Types<DequeQueue, InjectorQueue>;
// Each test of the two suites is built once for either queue type and reaches it as TypeParam.
TYPED_TEST_SUITE(StealContract, QueueTypes);
TYPED_TEST_SUITE(StealContractStress, QueueTypes);

// The queue is emptied, filled with one element and emptied again, since being empty after use is
// a different state from never having been used.
TYPED_TEST(StealContract, EmptyQueueReportsEmpty) {
    TypeParam q;
    auto stealer = q.stealer();
    EXPECT_TRUE(stealer.is_empty());
    EXPECT_EQ(stealer.steal().status, StealStatus::empty);
    Item item{0, 0};
    q.push(&item);
    EXPECT_FALSE(stealer.is_empty());
    Steal<Item> got = stealer.steal();
    ASSERT_TRUE(got.is_success());
    EXPECT_EQ(got.value, &item);
    EXPECT_TRUE(stealer.is_empty());
    EXPECT_EQ(stealer.steal().status, StealStatus::empty);
}

TYPED_TEST(StealContract, StealsInPushOrderAcrossGrowth) {
    // 300 elements cross several injector blocks and several deque resizes.
    auto items = make_items(300);
    TypeParam q;
    auto stealer = q.stealer();
    for (std::size_t i = 0; i < 150; ++i)
        q.push(&items[i]);
    // Taking 70 of the first 150 leaves 80 in the queue, so the second batch is added behind a
    // front that has already moved. The order must hold over the join of the two batches.
    for (std::size_t i = 0; i < 70; ++i)
        ASSERT_EQ(stealer.steal().value, &items[i]);
    for (std::size_t i = 150; i < items.size(); ++i)
        q.push(&items[i]);
    for (std::size_t i = 70; i < items.size(); ++i) {
        Steal<Item> got = stealer.steal();
        ASSERT_TRUE(got.is_success());
        ASSERT_EQ(got.value, &items[i]);
    }
    EXPECT_EQ(stealer.steal().status, StealStatus::empty);
}

// One producer, several stealers: each element exactly once, and in push order per stealer.
TYPED_TEST(StealContractStress, StealersTakeEachElementOnceInPushOrder) {
    constexpr std::size_t item_count = 100000;
    constexpr int stealer_count = 4;
    // Written just before each push, so an unpublished element shows up as a wrong seq.
    std::vector<Item> items(item_count, Item{0, 0});
    std::vector<std::atomic<std::uint32_t>> seen(item_count);
    std::atomic<bool> producer_done{false};
    std::atomic<std::size_t> disorder_count{0};
    TypeParam q;
    std::vector<std::thread> threads;
    for (int s = 0; s < stealer_count; ++s) {
        // Each thread is given its own handle, made before the thread starts. Only the steals run
        // concurrently with the pushes.
        threads.emplace_back([&, stealer = q.stealer()]() mutable {
            std::uint64_t last = 0;
            bool has_last = false;
            for (;;) {
                // The flag must be read before the steal. In the other order a steal could find
                // nothing, the producer could then push its last elements and finish, and the
                // thread would see the flag and leave with those elements still queued.
                const bool was_done = producer_done.load(std::memory_order_acquire);
                Steal<Item> got = stealer.steal();
                if (got.is_success()) {
                    // The steals of one thread follow each other, so their numbers must rise,
                    // though with gaps where other threads took elements. has_last lets the first
                    // element be number 0.
                    if (has_last && got.value->seq <= last) disorder_count.fetch_add(1);
                    last = got.value->seq;
                    has_last = true;
                    seen[got.value->seq].fetch_add(1, std::memory_order_relaxed);
                } else if (got.is_empty() && was_done) {
                    return;
                }
            }
        });
    }
    // The pushes all come from the test's own thread, which keeps to the one-producer rule of the
    // contract.
    for (std::size_t i = 0; i < item_count; ++i) {
        items[i].seq = i;
        q.push(&items[i]);
    }
    // Release pairs with the acquire in the stealers: one that sees true also sees all the pushes,
    // so an empty result after it is final.
    producer_done.store(true, std::memory_order_release);
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(disorder_count.load(), 0u);
    std::size_t wrong = 0;
    for (auto& count : seen)
        wrong += count.load() != 1;
    EXPECT_EQ(wrong, 0u) << "elements lost or taken twice";
}

TEST(Injector, InterleavedPushAndStealStayFifoAcrossBlocks) {
    auto items = make_items(1000);
    Injector<Item> queue;
    std::size_t pushed = 0;
    std::size_t stolen = 0;
    // Push 7, steal 5, repeatedly: the head chases the tail across many block boundaries.
    while (pushed < items.size()) {
        for (int i = 0; i < 7 && pushed < items.size(); ++i)
            queue.push(&items[pushed++]);
        // Five steals always find elements, as each round adds two to the backlog. The 143rd round
        // pushes the last 6, and by then 715 have been stolen, which leaves 285 for the loop
        // below.
        for (int i = 0; i < 5; ++i) {
            Steal<Item> got = queue.steal();
            ASSERT_TRUE(got.is_success());
            ASSERT_EQ(got.value, &items[stolen++]);
        }
    }
    while (stolen < pushed) {
        Steal<Item> got = queue.steal();
        ASSERT_TRUE(got.is_success());
        ASSERT_EQ(got.value, &items[stolen++]);
    }
    EXPECT_TRUE(queue.is_empty());
    EXPECT_EQ(queue.steal().status, StealStatus::empty);
}

TEST(Injector, EmptiesExactlyAtABlockBoundary) {
    // 63 fills the first block exactly; the queue must read empty and then accept more.
    auto items = make_items(63 * 2);
    Injector<Item> queue;
    for (std::size_t i = 0; i < 63; ++i)
        queue.push(&items[i]);
    for (std::size_t i = 0; i < 63; ++i)
        ASSERT_EQ(queue.steal().value, &items[i]);
    EXPECT_TRUE(queue.is_empty());
    EXPECT_EQ(queue.steal().status, StealStatus::empty);
    // The second 63 go in after the first block has been used up on both sides, so pushing and
    // stealing must both carry on into a new block.
    for (std::size_t i = 63; i < items.size(); ++i)
        queue.push(&items[i]);
    for (std::size_t i = 63; i < items.size(); ++i)
        ASSERT_EQ(queue.steal().value, &items[i]);
    EXPECT_EQ(queue.steal().status, StealStatus::empty);
}

TEST(Injector, DrainHandsOverTheRestInOrder) {
    auto items = make_items(200);
    Injector<Item> queue;
    for (auto& item : items)
        queue.push(&item);
    for (std::size_t i = 0; i < 20; ++i)
        ASSERT_EQ(queue.steal().value, &items[i]);
    std::vector<Item*> drained;
    // Drain passes each remaining element to the callback. With 20 of 200 already stolen, 180 are
    // left and the first one handed over is item 20.
    queue.drain([&](Item* item) { drained.push_back(item); });
    ASSERT_EQ(drained.size(), 180u);
    for (std::size_t i = 0; i < drained.size(); ++i)
        EXPECT_EQ(drained[i], &items[20 + i]);
    EXPECT_TRUE(queue.is_empty());
}

TEST(Injector, DestroyingWithElementsLeftFreesItsBlocks) {
    // Leaks or double frees here show up under the address sanitizer.
    auto items = make_items(500);
    {
        Injector<Item> queue;
        for (auto& item : items)
            queue.push(&item);
        // A hundred steals go past the first block of 63 and stop inside the second, so
        // destruction starts from a partly used block with 400 elements still queued. The items
        // belong to the vector, and only the queue's own storage is to be freed.
        for (std::size_t i = 0; i < 100; ++i)
            ASSERT_EQ(queue.steal().value, &items[i]);
    }
    {
        // A queue that never had a push must also be destroyed properly.
        Injector<Item> untouched;
        EXPECT_TRUE(untouched.is_empty());
    }
}

// Many producers and consumers: each element exactly once, and every consumer sees each
// producer's elements in that producer's push order.
TEST(InjectorStress, ProducersAndConsumersKeepPerProducerOrder) {
    constexpr int producer_count = 4;
    constexpr int consumer_count = 4;
    constexpr std::size_t per_producer = 30000;
    std::vector<std::vector<Item>> items;
    // Filled in by each producer just before its push.
    for (int p = 0; p < producer_count; ++p)
        items.emplace_back(per_producer, Item{0, 0});
    // One counter for each element of each producer: producer 2 with seq 5 counts at 2 * 30000 + 5
    // = 60005.
    std::vector<std::atomic<std::uint32_t>> seen(producer_count * per_producer);
    std::atomic<int> producers_left{producer_count};
    std::atomic<std::size_t> disorder_count{0};
    Injector<Item> queue;

    std::vector<std::thread> threads;
    for (int c = 0; c < consumer_count; ++c) {
        threads.emplace_back([&] {
            // Every consumer keeps its own last seq for each producer, because elements of
            // different producers may interleave freely. Starting at -1 makes seq 0 acceptable,
            // which is why the comparison is signed.
            std::vector<std::int64_t> last(producer_count, -1);
            for (;;) {
                // As with the single producer, the count is read before the steal, so that an
                // empty result after the last producer has finished really is the end.
                const bool was_done = producers_left.load(std::memory_order_acquire) == 0;
                Steal<Item> got = queue.steal();
                if (got.is_success()) {
                    const Item& item = *got.value;
                    if (static_cast<std::int64_t>(item.seq) <= last[item.producer]) {
                        disorder_count.fetch_add(1);
                    }
                    last[item.producer] = static_cast<std::int64_t>(item.seq);
                    seen[item.producer * per_producer + item.seq].fetch_add(
                        1, std::memory_order_relaxed);
                } else if (got.is_empty() && was_done) {
                    return;
                }
            }
        });
    }
    for (int p = 0; p < producer_count; ++p) {
        threads.emplace_back([&, p] {
            for (std::size_t i = 0; i < per_producer; ++i) {
                items[p][i] = Item{static_cast<std::uint64_t>(p), i};
                queue.push(&items[p][i]);
            }
            // Each decrement is a read-modify-write and so continues the release sequence of the
            // earlier ones. A consumer that reads zero with acquire therefore sees the pushes of
            // all four producers, not just of the last to finish.
            producers_left.fetch_sub(1, std::memory_order_release);
        });
    }
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(disorder_count.load(), 0u);
    std::size_t wrong = 0;
    for (auto& count : seen)
        wrong += count.load() != 1;
    EXPECT_EQ(wrong, 0u) << "elements lost or taken twice";
    EXPECT_TRUE(queue.is_empty());
}

// Producers take turns through a handshake, so each push finishes before the next begins; a
// single concurrent consumer must then see the global push order exactly.
TEST(InjectorStress, SerialisedProducersComeOutInGlobalOrder) {
    constexpr int producer_count = 4;
    constexpr std::size_t total = 20000;
    auto items = make_items(total);
    std::atomic<std::size_t> turn{0};
    Injector<Item> queue;

    std::vector<std::thread> producers;
    for (int p = 0; p < producer_count; ++p) {
        producers.emplace_back([&, p] {
            for (;;) {
                std::size_t now = turn.load(std::memory_order_acquire);
                // Position now belongs to producer now % 4, so position 6 is pushed by producer 2.
                // The test against total lets the waiting threads out once the last position is
                // done.
                while (now < total && now % producer_count != static_cast<std::size_t>(p)) {
                    std::this_thread::yield();
                    now = turn.load(std::memory_order_acquire);
                }
                if (now >= total) return;
                queue.push(&items[now]);
                // Only the producer whose turn it is writes here, so a plain store is enough. It
                // comes after the push, and its release makes that push happen before the next
                // producer's.
                turn.store(now + 1, std::memory_order_release);
            }
        });
    }
    std::size_t expected = 0;
    std::size_t out_of_order = 0;
    while (expected < total) {
        Steal<Item> got = queue.steal();
        // Empty and lost-race results are treated alike, since the loop ends by the number of
        // elements received and not by the queue being empty.
        if (!got.is_success()) continue;
        if (got.value->seq != expected) ++out_of_order;
        // Advances on a mismatch too, so the loop still ends after 20000 elements and the test
        // fails by its count instead of hanging.
        ++expected;
    }
    for (auto& thread : producers)
        thread.join();
    EXPECT_EQ(out_of_order, 0u);
    EXPECT_EQ(queue.steal().status, StealStatus::empty);
}

}  // namespace
