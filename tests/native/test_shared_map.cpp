/*
 * Exercises two concurrent maps with values that count their references, so a leaked or doubly
 * dropped value shows up as a wrong count. Releasing a Handle can run a callback that calls back
 * into the map, which shows that values are dropped outside the lock. The typed tests run with a
 * wide key and an 8-bit key. One of them compares the map with a std::map after each random step,
 * and the closing stress test mixes inserts, removals, lookups and take_all on eight threads.
 */
#include "sync/shared_map.hpp"

#include "sync/striped_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <thread>
#include <vector>

namespace korvane::sync {
namespace {

// Stands in for an owned reference to a foreign object: copying takes a
// reference, destruction drops one and may run arbitrary code (on_release),
// a moved-from handle holds nothing. No default constructor, no assignment:
// the map may only copy, move and destroy.
struct Target {
    std::atomic<int> refs{0};
    // Runs, when set, each time a non-empty Handle is destroyed, not just for the last one, and
    // after the count has gone down.
    std::function<void()> on_release;
};

class Handle {
  public:
    explicit Handle(Target* t) : target_(t) { target_->refs.fetch_add(1); }
    Handle(const Handle& other) : target_(other.target_) {
        if (target_ != nullptr) target_->refs.fetch_add(1);
    }
    // Leaves the source null, so its destructor neither lowers the count nor runs the callback. A
    // move therefore keeps the count unchanged, which the exact reference checks below depend on.
    Handle(Handle&& other) noexcept : target_(std::exchange(other.target_, nullptr)) {}
    Handle& operator=(const Handle&) = delete;
    Handle& operator=(Handle&&) = delete;
    ~Handle() {
        if (target_ == nullptr) return;
        target_->refs.fetch_sub(1);
        if (target_->on_release) target_->on_release();
    }
    Target* target() const { return target_; }

  private:
    // Not owned: a Target has to outlive the handles that point at it, so the tests declare
    // targets before the map.
    Target* target_;
};

template <class K>
class SharedMapTest : public ::testing::Test {
  protected:
    using Map = SharedMap<K, Handle>;
    // Gives 300 for the wide key and 255 for the 8-bit one. Keys stay below this number, so
    // converting an index to the key type loses nothing.
    static constexpr std::size_t key_space =
        std::min<std::size_t>(300, std::numeric_limits<K>::max());
};

using KeyTypes = ::testing::Types<std::uintptr_t, std::uint8_t>;
TYPED_TEST_SUITE(SharedMapTest, KeyTypes);

TYPED_TEST(SharedMapTest, GetOfMissingKeyIsEmpty) {
    typename TestFixture::Map map(64);
    EXPECT_FALSE(map.get(3).has_value());
    EXPECT_FALSE(map.remove(3).has_value());
    EXPECT_EQ(map.size(), 0u);
}

TYPED_TEST(SharedMapTest, GetCopiesTheValueOut) {
    Target target;
    typename TestFixture::Map map(64);
    EXPECT_FALSE(map.insert(7, Handle(&target)).has_value());
    // The temporary Handle was moved into the map, so the one remaining reference is the map's.
    EXPECT_EQ(target.refs.load(), 1);
    {
        std::optional<Handle> got = map.get(7);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->target(), &target);
        EXPECT_EQ(target.refs.load(), 2);
    }
    EXPECT_EQ(target.refs.load(), 1);
    EXPECT_EQ(map.size(), 1u);
}

TYPED_TEST(SharedMapTest, ReplacedAndRemovedValuesAreReturnedNotDestroyedInside) {
    Target first;
    Target second;
    typename TestFixture::Map map(8);
    // Dropping a value re-enters the map: that would deadlock were it dropped
    // under the lock.
    first.on_release = [&map] { (void)map.size(); };
    // Key 2 is never inserted, so this lookup re-enters the map without copying a value or
    // disturbing the counts.
    second.on_release = [&map] { (void)map.get(2); };
    EXPECT_FALSE(map.insert(1, Handle(&first)).has_value());
    std::optional<Handle> replaced = map.insert(1, Handle(&second));
    ASSERT_TRUE(replaced.has_value());
    EXPECT_EQ(replaced->target(), &first);
    EXPECT_EQ(first.refs.load(), 1);  // alive, held only by the returned value
    EXPECT_EQ(map.get(1)->target(), &second);
    replaced.reset();
    EXPECT_EQ(first.refs.load(), 0);

    std::optional<Handle> removed = map.remove(1);
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(removed->target(), &second);
    EXPECT_EQ(second.refs.load(), 1);
    EXPECT_EQ(map.size(), 0u);
    EXPECT_FALSE(map.get(1).has_value());
    removed.reset();
    EXPECT_EQ(second.refs.load(), 0);
}

TYPED_TEST(SharedMapTest, TakeAllMovesEveryEntryOutAndLeavesTheMapUsable) {
    // Two thirds of the key space: 200 entries for the wide key, 170 for the 8-bit one.
    constexpr std::size_t count = TestFixture::key_space * 2 / 3;
    std::vector<Target> targets(count);
    typename TestFixture::Map map(8);
    for (auto& t : targets)
        t.on_release = [&map] { (void)map.size(); };
    for (std::size_t k = 0; k < count; ++k)
        (void)map.insert(k, Handle(&targets[k]));
    auto entries = map.take_all();
    EXPECT_EQ(map.size(), 0u);
    ASSERT_EQ(entries.size(), count);
    std::vector<int> seen(count, 0);
    for (const auto& [key, value] : entries) {
        ASSERT_LT(key, count);
        EXPECT_EQ(value.target(), &targets[key]);
        ++seen[key];
    }
    for (std::size_t k = 0; k < count; ++k) {
        EXPECT_EQ(seen[k], 1);
        // The one reference is held by entries. A count of 2 would mean that the map had copied
        // the value and kept its own.
        EXPECT_EQ(targets[k].refs.load(), 1);
    }
    entries.clear();
    for (auto& t : targets)
        EXPECT_EQ(t.refs.load(), 0);
    EXPECT_FALSE(map.insert(5, Handle(&targets[0])).has_value());
    EXPECT_EQ(map.get(5)->target(), &targets[0]);
    EXPECT_FALSE(map.get(6).has_value());
}

TYPED_TEST(SharedMapTest, ForEachCopyVisitsEveryEntryOutsideTheLock) {
    std::vector<Target> targets(20);
    typename TestFixture::Map map(64);
    for (std::size_t k = 0; k < targets.size(); ++k)
        (void)map.insert(k, Handle(&targets[k]));
    std::vector<std::size_t> visited;
    map.for_each_copy([&](auto key, const Handle& value) {
        EXPECT_EQ(map.size(), targets.size());  // re-entering would deadlock under the lock
        EXPECT_EQ(value.target(), &targets[key]);
        // One reference is the map's and the other belongs to the copy passed to this callback.
        EXPECT_EQ(targets[key].refs.load(), 2);
        visited.push_back(key);
    });
    // The test assumes no visiting order. Once sorted, position k must hold key k, which rules out
    // both missing and repeated entries.
    std::sort(visited.begin(), visited.end());
    ASSERT_EQ(visited.size(), targets.size());
    for (std::size_t k = 0; k < visited.size(); ++k)
        EXPECT_EQ(visited[k], k);
    for (auto& t : targets)
        EXPECT_EQ(t.refs.load(), 1);
}

TYPED_TEST(SharedMapTest, MatchesAModelThroughGrowthAndRemovals) {
    using K = TypeParam;
    constexpr std::size_t keys = TestFixture::key_space;
    std::vector<Target> targets(keys);
    // Holds plain pointers instead of handles, so the model adds no references and the final
    // counts measure the map alone.
    std::map<K, Target*> model;
    {
        typename TestFixture::Map map(8);
        // The fixed seed makes each run take the same steps, so a failure can be repeated.
        std::uint64_t rng = 12345;
        for (int step = 0; step < 20000; ++step) {
            rng = rng * 6364136223846793005ull + 1442695040888963407ull;
            // Key, target and operation come from different upper bits of the state, as the low
            // bits of such a generator repeat after short periods.
            const K key = static_cast<K>((rng >> 33) % keys);
            Target* target = &targets[(rng >> 20) % keys];
            // The top four bits give 16 values, of which 6 insert, 5 remove and 5 look up.
            switch ((rng >> 60) % 3) {
                case 0: {
                    std::optional<Handle> old = map.insert(key, Handle(target));
                    auto it = model.find(key);
                    ASSERT_EQ(old.has_value(), it != model.end());
                    if (old) {
                        EXPECT_EQ(old->target(), it->second);
                    }
                    model[key] = target;
                    break;
                }
                case 1: {
                    std::optional<Handle> old = map.remove(key);
                    auto it = model.find(key);
                    ASSERT_EQ(old.has_value(), it != model.end());
                    if (old) {
                        EXPECT_EQ(old->target(), it->second);
                        model.erase(it);
                    }
                    break;
                }
                default: {
                    std::optional<Handle> got = map.get(key);
                    auto it = model.find(key);
                    ASSERT_EQ(got.has_value(), it != model.end());
                    if (got) {
                        EXPECT_EQ(got->target(), it->second);
                    }
                    break;
                }
            }
            ASSERT_EQ(map.size(), model.size());
        }
        // A final sweep over the whole key space also catches damage to entries that the random
        // steps did not touch again.
        for (std::size_t k = 0; k < keys; ++k) {
            std::optional<Handle> got = map.get(static_cast<K>(k));
            auto it = model.find(static_cast<K>(k));
            ASSERT_EQ(got.has_value(), it != model.end());
        }
    }
    // The map's destructor released every entry.
    for (auto& t : targets)
        EXPECT_EQ(t.refs.load(), 0);
}

// Detects leaks and double destruction. The destructor swaps the key for an all-ones marker, and
// finding that marker already in place counts as bad. The marker cannot be mistaken for a real
// key, since the stress test uses keys below 64.
struct Tracked {
    static inline std::atomic<long> live{0};
    static inline std::atomic<long> bad{0};
    std::atomic<std::uint64_t> key;
    explicit Tracked(std::uint64_t k) : key(k) { live.fetch_add(1); }
    ~Tracked() {
        if (key.exchange(~std::uint64_t{0}) == ~std::uint64_t{0}) bad.fetch_add(1);
        live.fetch_sub(1);
    }
};

// Bounded: 8 threads x 20000 random operations on 64 shared keys.
TEST(StripedMap, KeysOfEveryStripeAreKeptApartAndTakenTogether) {
    // One Target serves all the entries, because this test tells them apart by key alone.
    Target target;
    StripedMap<std::uint64_t, Handle, 4> map(8);
    // Keys that share a stripe, and neighbours that do not.
    for (std::uint64_t key = 0; key < 64; ++key)
        EXPECT_FALSE(map.insert(key, Handle(&target)).has_value());
    EXPECT_EQ(map.size(), 64u);
    EXPECT_EQ(map.get(17)->target(), &target);
    EXPECT_TRUE(map.remove(16).has_value());
    EXPECT_FALSE(map.get(16).has_value());
    EXPECT_TRUE(map.get(20).has_value());  // 16's stripe keeps the others
    auto taken = map.take_all();
    std::vector<std::uint64_t> keys;
    for (const auto& [key, value] : taken)
        keys.push_back(key);
    std::ranges::sort(keys);
    std::vector<std::uint64_t> expected;
    for (std::uint64_t key = 0; key < 64; ++key)
        if (key != 16) expected.push_back(key);
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(map.size(), 0u);
    // The 63 taken entries still hold their references, so they must go before the count can reach
    // 0.
    taken.clear();
    EXPECT_EQ(target.refs.load(), 0);
}

TEST(SharedMapStress, ConcurrentUseKeepsValuesIntactAndReleasesAll) {
    constexpr int threads_count = 8;
    constexpr int steps = 20000;
    constexpr std::uint64_t keys = 64;
    // The counters are static and would carry over if the test ran again in the same process.
    Tracked::live = 0;
    Tracked::bad = 0;
    std::atomic<long> mismatches{0};
    {
        SharedMap<std::uintptr_t, Arc<Tracked>> map(64);
        std::vector<std::thread> threads;
        for (int t = 0; t < threads_count; ++t) {
            threads.emplace_back([&map, &mismatches, t] {
                // The factor t + 1 gives each thread its own sequence.
                std::uint64_t rng = 0x9E3779B97F4A7C15ull * (t + 1);
                for (int i = 0; i < steps; ++i) {
                    rng = rng * 6364136223846793005ull + 1442695040888963407ull;
                    const std::uint64_t key = (rng >> 33) % keys;
                    std::optional<Arc<Tracked>> got;
                    // Of the 16 possible values, 4 insert, 4 remove and the other 8 look up, so
                    // half of the steps are reads.
                    switch ((rng >> 60) % 4) {
                        case 0:
                            got = map.insert(key, Arc<Tracked>::make(key));
                            break;
                        case 1:
                            got = map.remove(key);
                            break;
                        default:
                            got = map.get(key);
                            break;
                    }
                    // Other threads may remove or replace the entry by now, but got holds its own
                    // reference. A value destroyed too early would show the marker instead of its
                    // key.
                    if (got && (*got)->key.load() != key) mismatches.fetch_add(1);
                    // True at i = 0, 1000 and so on, so each thread empties the map 20 times while
                    // the others keep using it.
                    if (i % 1000 == 0) {
                        for (auto& [k, v] : map.take_all()) {
                            if (v->key.load() != k) mismatches.fetch_add(1);
                        }
                    }
                }
            });
        }
        for (auto& t : threads)
            t.join();
        EXPECT_LE(map.size(), keys);
    }
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(Tracked::bad.load(), 0);
    // The map and the threads are gone by now, so a value still alive here has leaked a reference.
    EXPECT_EQ(Tracked::live.load(), 0);
}

}  // namespace
}  // namespace korvane::sync
