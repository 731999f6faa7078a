// Machine constants shared by the lock-free structures.
// Any thread; no state.
#pragma once

#include <cstddef>

namespace korvane::sync {

// Two lines: x86-64's adjacent-line prefetcher pairs 64-byte lines, so fields
// written by different threads stay 128 bytes apart.
inline constexpr std::size_t cache_line = 128;

// A short pause inside a spin, easing the sibling hyperthread.
void cpu_relax() noexcept;

}  // namespace korvane::sync
