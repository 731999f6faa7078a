/*
 * Checks the reference counting of Arc through a payload type that counts its own constructions
 * and destructions. The fixture zeroes those counters before a test and afterwards expects no
 * instance to be left alive, so a leaked reference fails even a test that does not look for one.
 * The single-threaded tests follow the count through copies, moves, resets and raw pointers; the
 * last two drop references from other threads and join them before reading the results.
 */
#include "sync/arc.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace korvane::sync {
namespace {

// Counts live instances and remembers which thread destroyed the last one.
struct Tracked {
    // Static, so tests in one process share these counters; atomic, because the destructor may run
    // on a spawned thread.
    static inline std::atomic<int> live{0};
    static inline std::atomic<int> destroyed{0};
    static inline std::atomic<std::thread::id> last_destroyer;

    int payload;
    explicit Tracked(int p) : payload(p) { live.fetch_add(1); }
    ~Tracked() {
        live.fetch_sub(1);
        destroyed.fetch_add(1);
        last_destroyer = std::this_thread::get_id();
    }
};

class ArcTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Tracked::live = 0;
        Tracked::destroyed = 0;
    }
    // Runs after the test body's locals are gone, so a non-zero count means a reference was never
    // dropped.
    void TearDown() override { EXPECT_EQ(Tracked::live.load(), 0); }
};

TEST_F(ArcTest, MakeHoldsValueWithOneReference) {
    Arc<Tracked> a = Arc<Tracked>::make(7);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->payload, 7);
    EXPECT_EQ((*a).payload, 7);
    EXPECT_EQ(a.get(), &a.raw()->value);
    EXPECT_EQ(a.use_count(), 1u);
    EXPECT_EQ(Tracked::live.load(), 1);
}

TEST_F(ArcTest, IsUniqueOnlyWhileOneReferenceIsLeft) {
    Arc<Tracked> a = Arc<Tracked>::make(1);
    EXPECT_TRUE(a.is_unique());
    Arc<Tracked> b = a;
    EXPECT_FALSE(a.is_unique());
    EXPECT_FALSE(b.is_unique());
    b.reset();
    EXPECT_TRUE(a.is_unique());
    // An empty Arc has a count of 0, not 1, so it is not unique.
    EXPECT_FALSE(Arc<Tracked>().is_unique());
}

TEST_F(ArcTest, EmptyArcIsFalseAndResetIsHarmless) {
    Arc<Tracked> a;
    EXPECT_FALSE(a);
    EXPECT_EQ(a.get(), nullptr);
    EXPECT_EQ(a.use_count(), 0u);
    a.reset();
    EXPECT_TRUE(a == nullptr);
}

TEST_F(ArcTest, CopiesShareOneValueAndLastDropDestroysOnce) {
    Arc<Tracked> a = Arc<Tracked>::make(1);
    Arc<Tracked> b = a;
    Arc<Tracked> c;
    c = b;
    EXPECT_EQ(a.use_count(), 3u);
    EXPECT_EQ(a.get(), c.get());
    a.reset();
    b.reset();
    EXPECT_EQ(Tracked::live.load(), 1);
    EXPECT_EQ(c.use_count(), 1u);
    c.reset();
    EXPECT_EQ(Tracked::destroyed.load(), 1);
}

TEST_F(ArcTest, MovesTransferTheReferenceWithoutCounting) {
    Arc<Tracked> a = Arc<Tracked>::make(2);
    Tracked* value = a.get();
    Arc<Tracked> b = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), value);
    EXPECT_EQ(b.use_count(), 1u);
    Arc<Tracked> c = Arc<Tracked>::make(3);
    // The one destruction counted below is payload 3; payload 2 changes owner with its count still
    // 1.
    c = std::move(b);  // drops c's old value
    EXPECT_EQ(Tracked::destroyed.load(), 1);
    EXPECT_EQ(c->payload, 2);
    EXPECT_EQ(c.use_count(), 1u);
}

TEST_F(ArcTest, SelfAssignmentKeepsTheValue) {
    Arc<Tracked> a = Arc<Tracked>::make(4);
    Arc<Tracked>& alias = a;
    // Here the count is 1: dropping the old reference before taking the new one would destroy the
    // value being assigned.
    a = alias;
    ASSERT_TRUE(a);
    EXPECT_EQ(a->payload, 4);
    EXPECT_EQ(a.use_count(), 1u);
}

TEST_F(ArcTest, ComparesByPointerNotByValue) {
    Arc<Tracked> a = Arc<Tracked>::make(5);
    Arc<Tracked> same = a;
    Arc<Tracked> equal_payload = Arc<Tracked>::make(5);
    EXPECT_TRUE(a == same);
    EXPECT_FALSE(a == equal_payload);
    EXPECT_FALSE(a == nullptr);
    // Which pointer is smaller depends on the allocation, so only inequality is checked.
    EXPECT_NE(a <=> equal_payload, std::strong_ordering::equal);
    EXPECT_EQ(a <=> same, std::strong_ordering::equal);
}

TEST_F(ArcTest, RawRoundTripKeepsCountsExact) {
    Arc<Tracked> a = Arc<Tracked>::make(6);
    ArcBox<Tracked>* box = std::move(a).into_raw();
    EXPECT_FALSE(a);
    EXPECT_EQ(Tracked::live.load(), 1);  // into_raw gives up nothing but the Arc object
    // The box still carries the reference given up by into_raw, so this makes 2. from_raw adopts
    // one of them without adding, and decrement_raw gives up the other, leaving 1.
    Arc<Tracked>::increment_raw(box);
    Arc<Tracked> first = Arc<Tracked>::from_raw(box);
    EXPECT_EQ(first.use_count(), 2u);
    Arc<Tracked>::decrement_raw(box);
    EXPECT_EQ(Tracked::live.load(), 1);
    EXPECT_EQ(first.use_count(), 1u);
    first.reset();
    EXPECT_EQ(Tracked::destroyed.load(), 1);
    EXPECT_FALSE(Arc<Tracked>::from_raw(nullptr));
}

TEST_F(ArcTest, LastDropDestroysOnTheDroppingThread) {
    Arc<Tracked> a = Arc<Tracked>::make(8);
    std::thread::id dropper;
    std::thread t([copy = a, &dropper]() mutable {
        dropper = std::this_thread::get_id();
        // Waits for the main thread's reset to take the count from 2 to 1; otherwise the main
        // thread could be the last to drop.
        while (copy.use_count() != 1)
            std::this_thread::yield();
        copy.reset();
    });
    a.reset();
    t.join();
    EXPECT_EQ(Tracked::destroyed.load(), 1);
    EXPECT_EQ(Tracked::last_destroyer.load(), dropper);
}

// Bounded: 8 threads x 20000 copy/drop pairs on one value.
TEST_F(ArcTest, StressConcurrentCopiesAndDropsKeepTheCount) {
    constexpr int threads = 8;
    constexpr int rounds = 20000;
    Arc<Tracked> shared = Arc<Tracked>::make(9);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&shared] {
            std::vector<Arc<Tracked>> held;
            for (int i = 0; i < rounds; ++i) {
                held.push_back(shared);
                // 20000 is a multiple of 16, so the last round also empties the vector.
                if (held.size() == 16) held.clear();
            }
        });
    }
    // The workers use shared by reference, and its count is settled only once they have all
    // finished.
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(shared.use_count(), 1u);
    EXPECT_EQ(Tracked::live.load(), 1);
    shared.reset();
    EXPECT_EQ(Tracked::destroyed.load(), 1);
}

}  // namespace
}  // namespace korvane::sync
