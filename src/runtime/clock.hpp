// Runtime time: whole microseconds since a runtime's clock epoch (a
// CLOCK_MONOTONIC reading taken when the runtime was built), as an unsigned
// 128-bit count. Python-free; any thread.
#pragma once

#include <cstdint>

namespace korvane::runtime {

using Micros = unsigned __int128;

struct MonoTime {
    std::int64_t seconds;
    std::uint32_t nanos;
};

MonoTime mono_now() noexcept;

// Microseconds from `epoch` to `now`; 0 when `now` is earlier.
Micros micros_between(MonoTime epoch, MonoTime now) noexcept;

inline Micros elapsed_micros(MonoTime epoch) noexcept {
    return micros_between(epoch, mono_now());
}

}  // namespace korvane::runtime
