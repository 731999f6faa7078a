// Line blocks: allocations of one cache line, aligned to it, for small
// records that threads other than their maker write (counts, flags). Two such
// records never share a line, so a record made on one worker and later used
// on another does not slow the workers that use its neighbours; the system
// allocator packs small blocks together and recycles them on the freeing
// thread, which puts records of different workers side by side. Each thread
// keeps the blocks it releases, up to a bound, for its next allocations.
// Any thread, attached or not. Owner: src/sync.
#pragma once

#include <cstddef>

#include "sync/cpu.hpp"

namespace korvane::sync {

inline constexpr std::size_t line_block_size = cache_line;

// A block of line_block_size bytes aligned to it; null if memory runs out.
void* line_block_allocate() noexcept;
// Gives a block back, on any thread (not only the one that allocated it).
void line_block_release(void* block) noexcept;

// Whether threads keep released blocks at all: not under AddressSanitizer,
// which cannot see a use after release in a kept block.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool line_blocks_are_kept = false;
#else
inline constexpr bool line_blocks_are_kept = true;
#endif

// Blocks this thread keeps for reuse, for tests.
std::size_t line_blocks_kept() noexcept;
// The most one thread keeps.
inline constexpr std::size_t line_blocks_kept_bound = 64;

}  // namespace korvane::sync
