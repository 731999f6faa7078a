/*
 * Checks a shared pointer field that threads load, replace and clear at once, using reference
 * counts and an instrumented value to show who keeps what alive. A load gives a guard that borrows
 * through a hazard slot without raising the count, or holds a count of its own once the slots run
 * out. A writer that takes the value out of the field first settles borrowing guards by giving
 * them their own reference. The fixture zeroes the value's static counters before a test and
 * compares them afterwards, so a leak or a double destruction fails that test.
 */
#include "sync/swap_ptr.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace korvane::sync {
namespace {

constexpr std::uint64_t alive_magic = 0xA11CE5EEDull;
constexpr std::uint64_t dead_magic = 0xDEADull;

// A value whose fields carry an invariant (b == ~a) and an "alive" mark the
// destructor overwrites, so a read after destruction or a double destruction
// shows up even without a sanitizer.
struct Value {
    static inline std::atomic<long> live{0};
    static inline std::atomic<long> created{0};
    static inline std::atomic<long> destroyed{0};
    static inline std::atomic<long> bad_destructions{0};
    // SetUp does not reset this, so it means something only after the running test has destroyed a
    // value.
    static inline std::atomic<std::thread::id> last_destroyer;

    std::atomic<std::uint64_t> magic{alive_magic};
    std::uint64_t a;
    std::uint64_t b;

    // Storing ~x rather than x keeps the check useful for id 0: a = 0 needs b to be all ones, so
    // zero-filled memory does not pass as intact.
    explicit Value(std::uint64_t x) : a(x), b(~x) {
        live.fetch_add(1);
        created.fetch_add(1);
    }
    ~Value() {
        // The exchange sets the dead mark and reads the earlier one in a single step, so finding
        // anything but alive_magic counts as a bad destruction.
        if (magic.exchange(dead_magic) != alive_magic) bad_destructions.fetch_add(1);
        live.fetch_sub(1);
        destroyed.fetch_add(1);
        // Written after destroyed is raised, so seeing the count go up on another thread is not
        // enough: join the destroying thread before reading this id.
        last_destroyer = std::this_thread::get_id();
    }
    bool is_intact() const { return magic.load() == alive_magic && b == ~a; }
};

using Ptr = SwapPtr<Value>;
using ValueArc = Arc<Value>;

class SwapPtrTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Value::live = 0;
        Value::created = 0;
        Value::destroyed = 0;
        Value::bad_destructions = 0;
    }
    // Runs once the test body has returned and its local fields, guards and counted pointers are
    // gone, so a value still live here was leaked.
    void TearDown() override {
        EXPECT_EQ(Value::live.load(), 0);
        EXPECT_EQ(Value::bad_destructions.load(), 0);
        EXPECT_EQ(Value::created.load(), Value::destroyed.load());
    }
};

TEST_F(SwapPtrTest, EmptyFieldLoadsEmpty) {
    Ptr field;
    Ptr::Guard guard = field.load();
    EXPECT_FALSE(guard);
    EXPECT_EQ(guard.get(), nullptr);
    EXPECT_FALSE(guard.to_arc());
    EXPECT_FALSE(field.load_arc());
    EXPECT_FALSE(field.exchange(ValueArc()));
}

TEST_F(SwapPtrTest, LoadBorrowsWithoutCounting) {
    ValueArc value = ValueArc::make(1);
    Ptr field(value);
    Ptr::Guard guard = field.load();
    ASSERT_TRUE(guard);
    EXPECT_EQ(guard.get(), value.get());
    EXPECT_EQ(guard->a, 1u);
    EXPECT_EQ(value.use_count(), 2u);  // ours and the field's: the guard added none
    ValueArc counted = guard.to_arc();
    EXPECT_EQ(counted, value);
    EXPECT_EQ(value.use_count(), 3u);
    // The count stays at 3 (value, field, counted) because a borrowing guard has no reference to
    // give back.
    guard.release();
    EXPECT_FALSE(guard);
    EXPECT_EQ(value.use_count(), 3u);
}

TEST_F(SwapPtrTest, StoreReplacesAndDropsTheOldValueInTheWriter) {
    Ptr field(ValueArc::make(1));
    field.store(ValueArc::make(2));
    EXPECT_EQ(Value::destroyed.load(), 1);
    EXPECT_EQ(Value::last_destroyer.load(), std::this_thread::get_id());
    // The temporary guard lives until the end of the full expression, which covers the read of a.
    EXPECT_EQ(field.load()->a, 2u);
}

TEST_F(SwapPtrTest, ExchangeHandsBackTheOldValueAlive) {
    Ptr field(ValueArc::make(1));
    ValueArc old = field.exchange(ValueArc::make(2));
    ASSERT_TRUE(old);
    EXPECT_EQ(old->a, 1u);
    EXPECT_EQ(old.use_count(), 1u);  // the field's reference, now ours
    EXPECT_EQ(field.load()->a, 2u);
    EXPECT_EQ(Value::destroyed.load(), 0);
    old.reset();
    EXPECT_EQ(Value::destroyed.load(), 1);
}

TEST_F(SwapPtrTest, ClearEmptiesTheField) {
    Ptr field(ValueArc::make(1));
    field.clear();
    EXPECT_FALSE(field.load());
    EXPECT_EQ(Value::destroyed.load(), 1);
    field.store(ValueArc::make(3));
    EXPECT_EQ(field.load()->a, 3u);
}

TEST_F(SwapPtrTest, GuardKeepsTheOldValueAcrossASwapAndDropsItOnce) {
    Ptr field(ValueArc::make(1));
    Ptr::Guard guard = field.load();
    // The store runs on another thread while this one holds the guard. Joining at once means the
    // swap has finished before anything is checked.
    std::thread writer([&field] { field.store(ValueArc::make(2)); });
    writer.join();
    // The writer settled the guard: the old value now lives on the guard's
    // own reference.
    EXPECT_EQ(Value::live.load(), 2);
    ASSERT_TRUE(guard->is_intact());
    EXPECT_EQ(guard->a, 1u);
    EXPECT_EQ(field.load()->a, 2u);
    ValueArc extra = guard.to_arc();
    // One reference is extra's and one the guard's own; the field's went with the swap.
    EXPECT_EQ(extra.use_count(), 2u);
    // extra has to go first, so that the assignment below drops the last reference and this
    // thread, not the writer, destroys the value.
    extra.reset();
    guard = Ptr::Guard();  // move-assignment releases
    EXPECT_EQ(Value::destroyed.load(), 1);
    EXPECT_EQ(Value::last_destroyer.load(), std::this_thread::get_id());
}

TEST_F(SwapPtrTest, GuardOutlivesTheFieldItself) {
    auto field = std::make_unique<Ptr>(ValueArc::make(1));
    Ptr::Guard guard = field->load();
    // The field held the only counted reference, so the value outliving this reset shows that
    // destroying a field settles guards just as a store does.
    field.reset();
    EXPECT_EQ(Value::destroyed.load(), 0);
    EXPECT_TRUE(guard->is_intact());
    guard.release();
    EXPECT_EQ(Value::destroyed.load(), 1);
}

TEST_F(SwapPtrTest, MoreGuardsThanSlotsFallBackToCountedOnes) {
    constexpr int fields_count = 3;
    constexpr int guards_per_field = 6;  // 18 guards > hazard_guard_slots
    // Keeps the test honest if the slot count is raised: without more guards than slots, the
    // counted fallback would not be reached.
    static_assert(fields_count * guards_per_field > static_cast<int>(hazard_guard_slots));
    Ptr fields[fields_count];
    std::vector<ValueArc> originals;
    for (int f = 0; f < fields_count; ++f) {
        originals.push_back(ValueArc::make(static_cast<std::uint64_t>(f)));
        fields[f].store(originals.back());
    }
    std::vector<Ptr::Guard> guards;
    for (int i = 0; i < guards_per_field; ++i) {
        // Fields alternate in the inner loop, so guard i belongs to field i % 3 (guard 7 to field
        // 1), which the check of a below relies on. It also spreads borrowed and counted guards
        // over the fields.
        for (int f = 0; f < fields_count; ++f)
            guards.push_back(fields[f].load());
    }
    for (std::size_t i = 0; i < guards.size(); ++i) {
        ASSERT_TRUE(guards[i]);
        EXPECT_EQ(guards[i]->a, i % fields_count);
    }
    for (int f = 0; f < fields_count; ++f)
        fields[f].store(ValueArc::make(100 + f));
    // Every guard now holds its own count: settled or counted from the start.
    for (int f = 0; f < fields_count; ++f) {
        // 1 + 6 = 7: the entry in originals and six guards. The field's own reference was dropped
        // by the store above.
        EXPECT_EQ(originals[f].use_count(), 1u + guards_per_field);
    }
    originals.clear();
    // Three old values held by guards alone, plus the three new ones in the fields.
    EXPECT_EQ(Value::live.load(), 2 * fields_count);
    // Reversed so that pop_back releases the guards in the order they were loaded.
    std::reverse(guards.begin(), guards.end());
    while (!guards.empty()) {
        EXPECT_TRUE(guards.back()->is_intact());
        guards.pop_back();
    }
    EXPECT_EQ(Value::live.load(), fields_count);
    EXPECT_EQ(Value::destroyed.load(), fields_count);
}

TEST_F(SwapPtrTest, GuardDroppedOnAnotherThreadFreesItsSlotThere) {
    Ptr field(ValueArc::make(1));
    Ptr::Guard guard = field.load();
    std::thread other;
    std::thread::id other_id;
    {
        std::atomic<bool> may_drop{false};
        // Moving the guard into the closure takes it to the other thread while its slot still
        // belongs to the loading one. The lambda is mutable because release() changes g.
        other = std::thread([g = std::move(guard), &may_drop, &other_id]() mutable {
            other_id = std::this_thread::get_id();
            while (!may_drop.load())
                std::this_thread::yield();
            EXPECT_TRUE(g->is_intact());
            g.release();
        });
        field.clear();  // settles the moved guard: it holds the last reference
        EXPECT_EQ(Value::live.load(), 1);
        // Set only after clear() has returned. Were the guard released earlier, clear() would drop
        // the last reference and the value would die on this thread instead.
        may_drop = true;
        other.join();
    }
    EXPECT_EQ(Value::destroyed.load(), 1);
    EXPECT_EQ(Value::last_destroyer.load(), other_id);
    // All of this thread's slots are free again: a full set of guards borrows
    // without counting.
    ValueArc value = ValueArc::make(2);
    field.store(value);
    std::vector<Ptr::Guard> guards;
    for (std::size_t i = 0; i < hazard_guard_slots; ++i)
        guards.push_back(field.load());
    // Two references, ours and the field's. A slot still taken would have pushed one load to a
    // counted guard and made this 3.
    EXPECT_EQ(value.use_count(), 2u);
}

// A thread_local whose destructor loads after this thread's hazard record
// has been given back.
struct LoadAtThreadExit {
    Ptr* field = nullptr;
    ValueArc* result = nullptr;
    ~LoadAtThreadExit() {
        // The guard is a temporary, so to_arc() takes a counted reference that can outlive both it
        // and the thread.
        if (field != nullptr) *result = field->load().to_arc();
    }
};

TEST_F(SwapPtrTest, LoadsDuringThreadTeardownStillWork) {
    Ptr field(ValueArc::make(5));
    ValueArc result;
    std::thread t([&] {
        // Must stay ahead of the first load: thread_locals are destroyed in reverse order of
        // construction, and the late load is tested only if the hazard record goes first.
        static thread_local LoadAtThreadExit at_exit;
        at_exit.field = &field;  // constructed first, so destroyed last
        at_exit.result = &result;
        EXPECT_EQ(field.load()->a, 5u);  // claims this thread's record
    });
    // The join returns after the thread's thread_local destructors have run, so result is already
    // written and can be read without a lock.
    t.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->a, 5u);
    EXPECT_EQ(result.use_count(), 2u);
}

TEST_F(SwapPtrTest, ThreadChurnRecyclesHazardRecords) {
    constexpr int rounds = 50;
    constexpr int threads_per_round = 4;
    Ptr field(ValueArc::make(1));
    { Ptr::Guard warm = field.load(); }  // this thread's record exists before measuring
    const std::size_t before = hazard_registry_size();
    std::atomic<int> failures{0};
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::thread> threads;
        for (int t = 0; t < threads_per_round; ++t) {
            threads.emplace_back([&field, &failures] {
                Ptr::Guard g1 = field.load();
                Ptr::Guard g2 = field.load();
                if (!g1 || !g2 || g1->a != 1 || !g2->is_intact()) failures.fetch_add(1);
            });
        }
        // Joining each round before the next starts is what limits how many threads need a record
        // at once; the bound below depends on it.
        for (auto& t : threads)
            t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // 200 threads ran, at most threads_per_round + 1 of them at once.
    EXPECT_LE(hazard_registry_size(),
              std::max(before, static_cast<std::size_t>(threads_per_round + 1)));
}

// Bounded: 4 writers x 20000 swaps over two fields, against 8 readers loading
// until the writers are done (at least 20000 loads each); readers also hold a
// second guard and keep counted copies.
TEST_F(SwapPtrTest, StressReadersNeverSeeAFreedValue) {
    constexpr int readers = 8;
    constexpr int writers = 4;
    constexpr int min_loads_per_reader = 20000;
    constexpr int swaps_per_writer = 20000;
    Ptr fields[2];
    fields[0].store(ValueArc::make(0));
    std::atomic<long> broken{0};
    std::atomic<long> nonempty_loads{0};
    // Has to equal the number of threads started, 8 + 4 = 12, each calling start_together once;
    // with a higher count they would spin forever.
    std::atomic<int> waiting{readers + writers};
    std::atomic<int> writers_running{writers};
    auto start_together = [&waiting] {
        waiting.fetch_sub(1);
        while (waiting.load() != 0)
            std::this_thread::yield();
    };
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&, r] {
            ValueArc kept;
            long seen = 0;
            start_together();
            // Both conditions matter: the minimum gives a reader work even if the writers finish
            // early, and the writer count keeps it loading while swaps go on.
            for (int i = 0; i < min_loads_per_reader || writers_running.load() != 0; ++i) {
                Ptr::Guard guard = fields[(i + r) & 1].load();
                if (!guard) continue;
                ++seen;
                if (!guard->is_intact()) broken.fetch_add(1);
                if (i % 16 == 0) {
                    Ptr::Guard other = fields[(i + r + 1) & 1].load();
                    if (other && !other->is_intact()) broken.fetch_add(1);
                }
                // Replaces the copy kept earlier, so a reader may destroy an old value here.
                // Between replacements the copy is checked long after the field has moved on.
                if (i % 64 == 0) kept = guard.to_arc();
                if (kept && !kept->is_intact()) broken.fetch_add(1);
            }
            nonempty_loads.fetch_add(seen);
        });
    }
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            start_together();
            for (int i = 0; i < swaps_per_writer; ++i) {
                // Writers alternate fields, and the parity of w decides which one is cleared: at i
                // = 3 writer 0 clears field 1 and writer 1 clears field 0.
                Ptr& field = fields[(i + w) & 1];
                // The writer goes in the high 32 bits and the step in the low ones, so writer 2 at
                // step 5 gives 0x200000005 and no two writers share an id.
                const std::uint64_t id = static_cast<std::uint64_t>(w) << 32 | i;
                switch (i % 4) {
                    case 0:
                    case 1:
                        field.store(ValueArc::make(id));
                        break;
                    case 2: {
                        ValueArc old = field.exchange(ValueArc::make(id));
                        // old is empty when the field was cleared last, or not yet filled, so that
                        // case is skipped.
                        if (old && !old->is_intact()) broken.fetch_add(1);
                        break;
                    }
                    case 3:
                        field.clear();
                        break;
                }
            }
            writers_running.fetch_sub(1);
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(broken.load(), 0);
    // Guards against an empty pass: had the readers found only empty fields, broken would be 0
    // without anything having been checked.
    EXPECT_GT(nonempty_loads.load(), 0);
    fields[0].clear();
    fields[1].clear();
    EXPECT_EQ(Value::live.load(), 0);
    // Three of every four steps make a value: 4 x 20000 x 3 / 4 = 60000, plus the initial one.
    // swaps_per_writer must stay a multiple of 4 for this to be exact.
    EXPECT_EQ(Value::created.load(), 1 + writers * swaps_per_writer * 3 / 4);
}

}  // namespace
}  // namespace korvane::sync
