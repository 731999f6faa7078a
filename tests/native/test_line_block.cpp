/*
 * Checks the per-thread store of line-sized memory blocks. Blocks must be aligned and distinct, a
 * thread must get back what it released up to a bound, and a released block must serve the thread
 * that released it, even if another one allocated it. The kept count belongs to the calling
 * thread, so a case that needs an exact count drains the store first. The last case applies the
 * same checks to Arc objects, with their final references dropped on a second thread.
 */
#include "sync/line_block.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "sync/arc.hpp"

namespace korvane::sync {
namespace {

bool on_line(const void* p) {
    return reinterpret_cast<std::uintptr_t>(p) % line_block_size == 0;
}

// Empties this thread's kept blocks, so each case starts from none.
void drop_kept() {
    std::vector<void*> taken;
    while (line_blocks_kept() > 0)
        taken.push_back(line_block_allocate());
    // Freed directly, because line_block_release would put the blocks back on the kept list that
    // was just emptied.
    for (void* block : taken)
        std::free(block);
}

TEST(LineBlock, BlocksAreWholeAlignedLinesOfTheirOwn) {
    std::vector<void*> held;
    std::set<std::uintptr_t> lines;
    for (int i = 0; i < 1000; ++i) {
        void* block = line_block_allocate();
        ASSERT_NE(block, nullptr);
        EXPECT_TRUE(on_line(block));
        std::memset(block, i & 0xff, line_block_size);  // the whole line is the caller's
        // Dividing the address by the line size gives a line number, so two blocks on the same
        // line would collapse into one entry and leave the set smaller than held.
        lines.insert(reinterpret_cast<std::uintptr_t>(block) / line_block_size);
        held.push_back(block);
    }
    EXPECT_EQ(lines.size(), held.size());
    for (void* block : held)
        line_block_release(block);
    EXPECT_LE(line_blocks_kept(), line_blocks_kept_bound);
}

TEST(LineBlock, AThreadReusesWhatItReleasesUpToTheBound) {
    if (!line_blocks_are_kept) GTEST_SKIP() << "blocks go straight back to the system here";
    drop_kept();
    void* block = line_block_allocate();
    line_block_release(block);
    EXPECT_EQ(line_blocks_kept(), 1u);
    EXPECT_EQ(line_block_allocate(), block);
    EXPECT_EQ(line_blocks_kept(), 0u);
    line_block_release(block);

    // Fifty more than the bound, so the last releases find the list full and the count must stop
    // at the bound.
    std::vector<void*> many(line_blocks_kept_bound + 50);
    for (void*& b : many)
        b = line_block_allocate();
    for (void* b : many)
        line_block_release(b);
    EXPECT_EQ(line_blocks_kept(), line_blocks_kept_bound);
    drop_kept();
}

TEST(LineBlock, BlocksReleasedOnAnotherThreadServeThatThread) {
    std::vector<void*> made(64);
    for (void*& b : made)
        b = line_block_allocate();
    // Both results are written by the other thread and read after join, which orders the accesses,
    // so plain variables are enough.
    std::size_t kept_there = 0;
    bool reused_there = false;
    std::thread other([&] {
        for (void* b : made)
            line_block_release(b);
        kept_there = line_blocks_kept();
        void* again = line_block_allocate();
        reused_there = std::find(made.begin(), made.end(), again) != made.end();
        line_block_release(again);
    });
    other.join();
    if (line_blocks_are_kept) {
        EXPECT_EQ(kept_there, made.size());
        EXPECT_TRUE(reused_there);
    } else {
        EXPECT_EQ(kept_there, 0u);
    }
}

// Released from a thread_local made before the thread's first release, so
// destroyed after the thread has given its kept blocks back.
std::atomic<std::size_t> kept_after_late_release{~std::size_t{0}};
struct LateRelease {
    void* block = nullptr;
    ~LateRelease() {
        line_block_release(block);
        kept_after_late_release = line_blocks_kept();
    }
};
thread_local LateRelease late_release;

TEST(LineBlock, AReleaseDuringThreadExitGoesToTheSystem) {
    std::thread other([] {
        // Using late_release first gets it constructed before the release on the next line.
        // Thread-local objects are destroyed in reverse order of construction, so its destructor
        // runs last.
        late_release.block = line_block_allocate();
        line_block_release(line_block_allocate());
    });
    other.join();
    // The counter starts at all ones, so reading 0 also shows that the late destructor really ran.
    EXPECT_EQ(kept_after_late_release.load(), 0u);
}

struct OwnLineValue {
    static constexpr bool may_take_line = true;
    static inline std::atomic<int> live{0};
    int payload;
    explicit OwnLineValue(int p) : payload(p) { live.fetch_add(1); }
    ~OwnLineValue() { live.fetch_sub(1); }
};

TEST(LineBlock, ArcsMadeOnALineLiveOnOneAndGoBackWhereTheyCameFrom) {
    {
        std::vector<Arc<OwnLineValue>> arcs;
        for (int i = 0; i < 16; ++i)
            arcs.push_back(i % 2 == 0 ? Arc<OwnLineValue>::make_on_line(i)
                                      : Arc<OwnLineValue>::make(i));
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(arcs[i].raw()->on_line, i % 2 == 0);
            if (i % 2 == 0) {
                EXPECT_TRUE(on_line(arcs[i].raw()));
            }
            EXPECT_EQ(arcs[i]->payload, i);
        }
        EXPECT_EQ(OwnLineValue::live.load(), 16);
        // The last references go on another thread.
        std::thread other([moved = std::move(arcs)]() mutable { moved.clear(); });
        other.join();
    }
    EXPECT_EQ(OwnLineValue::live.load(), 0);
}

}  // namespace
}  // namespace korvane::sync
