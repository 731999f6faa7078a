// FixedVec: room reserved once, elements built in place and released in
// order, and sizes whose room would overflow refused before any allocation.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "sync/fixed_vec.hpp"

namespace {

using korvane::sync::FixedVec;

// Writes its id to the list when destroyed, which makes the order of release visible. The list
// must outlive every object that points to it.
struct Tracked {
    std::vector<int>* released;
    int id;
    Tracked(std::vector<int>* r, int i) noexcept : released(r), id(i) {}
    // The source gets id -1 and so records nothing, and a moved element is still reported just
    // once.
    Tracked(Tracked&& other) noexcept : released(other.released), id(other.id) { other.id = -1; }
    ~Tracked() {
        if (id >= 0) released->push_back(id);
    }
};

TEST(FixedVec, HoldsWhatCannotMove) {
    // An atomic can be neither copied nor moved, so this compiles only if elements are built in
    // place and never relocated.
    FixedVec<std::atomic<std::uint8_t>> flags;
    ASSERT_TRUE(flags.try_reserve(3));
    for (int k = 0; k < 3; ++k)
        flags.emplace_back(static_cast<std::uint8_t>(k));
    const auto* first = &flags[0];
    EXPECT_EQ(flags.size(), 3u);
    EXPECT_EQ(flags.capacity(), 3u);
    EXPECT_EQ(flags[2].load(), 2u);
    EXPECT_EQ(&flags[0], first);
}

TEST(FixedVec, ReleasesFirstToLastOnClearAndOnDestruction) {
    std::vector<int> released;
    {
        FixedVec<Tracked> v;
        ASSERT_TRUE(v.try_reserve(4));
        for (int i = 0; i < 4; ++i)
            v.emplace_back(&released, i);
        v.pop_back();
        EXPECT_EQ(released, (std::vector<int>{3}));
        // The move passes on three elements without a release being recorded. At the end of the
        // block v is empty and adds nothing, so the list gains just 0, 1, 2.
        FixedVec<Tracked> moved(std::move(v));
        EXPECT_TRUE(v.empty());
        EXPECT_EQ(moved.size(), 3u);
    }
    EXPECT_EQ(released, (std::vector<int>{3, 0, 1, 2}));
}

TEST(FixedVec, ZeroRoomIsGivenWithoutStorage) {
    FixedVec<int> v;
    EXPECT_TRUE(v.try_reserve(0));
    EXPECT_EQ(v.begin(), v.end());
}

TEST(FixedVec, RefusesRoomWhoseSizeOverflows) {
    constexpr std::size_t max = std::numeric_limits<std::size_t>::max();
    // With 8-byte elements and a 64-bit size, the second count is 2^61, whose size in bytes wraps
    // to exactly 0. An unchecked product would ask for no memory and seem to succeed.
    for (std::size_t n : {max, max / sizeof(std::uint64_t) + 1}) {
        FixedVec<std::uint64_t> v;
        EXPECT_FALSE(v.try_reserve(n)) << n;
        EXPECT_EQ(v.capacity(), 0u);
        EXPECT_TRUE(v.try_reserve(2)) << "still usable";
    }
}

}  // namespace
