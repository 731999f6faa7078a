/*
 * Reads the monotonic clock and subtracts two readings into whole microseconds, rounded down.
 */
#include "runtime/clock.hpp"

#include <time.h>

namespace korvane::runtime {

MonoTime mono_now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return {static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

Micros micros_between(MonoTime epoch, MonoTime now) noexcept {
    // A negative difference would wrap to a huge count in the unsigned result.
    if (now.seconds < epoch.seconds || (now.seconds == epoch.seconds && now.nanos < epoch.nanos)) {
        return 0;
    }
    std::int64_t seconds = now.seconds - epoch.seconds;
    std::int64_t nanos = static_cast<std::int64_t>(now.nanos) - epoch.nanos;
    // Borrows a second: from 1.9 s to 3.1 s, 2 s and -800,000,000 ns become 1 s and 200,000,000
    // ns, giving 1,200,000.
    if (nanos < 0) {
        seconds -= 1;
        nanos += 1'000'000'000;
    }
    return static_cast<Micros>(seconds) * 1'000'000u + static_cast<Micros>(nanos / 1000);
}

}  // namespace korvane::runtime
