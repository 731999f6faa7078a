/*
 * Converts remaining microseconds to a millisecond wait, rounded up and capped at the int maximum;
 * no value gives -1.
 */
#include "runtime/timer_heap.hpp"

namespace korvane::runtime {

int timer_wait_ms(std::optional<std::uint64_t> remaining) noexcept {
    if (!remaining) return -1;
    std::uint64_t seconds = *remaining / 1'000'000;
    // Adding 999'999 rounds up: 1 microsecond becomes 1'000'999 ns, so 1 ms, while 0 stays 0.
    std::uint64_t nanos = (*remaining % 1'000'000) * 1000 + 999'999;
    if (nanos >= 1'000'000'000) {
        seconds += 1;
        nanos -= 1'000'000'000;
    }
    std::uint64_t ms = seconds * 1000 + nanos / 1'000'000;
    return ms > 2'147'483'647u ? 2'147'483'647 : static_cast<int>(ms);
}

}  // namespace korvane::runtime
