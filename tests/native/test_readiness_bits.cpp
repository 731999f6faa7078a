/*
 * Pins down how epoll flags translate to readiness bits and how the readiness word counts events.
 * A table of flag combinations drives one parameterized test, and a second test takes the tick
 * through a full wrap-around.
 */
#include <gtest/gtest.h>

#include "io/schedule/readiness_bits.hpp"

namespace {

using namespace korvane::io;

struct FlagsCase {
    const char* name;
    std::uint32_t flags;
    std::uint32_t bits;
};

class ReadinessBits : public ::testing::TestWithParam<FlagsCase> {};

TEST_P(ReadinessBits, TranslateEpollFlags) {
    EXPECT_EQ(readiness_bits_of(GetParam().flags), GetParam().bits) << GetParam().name;
}

// The rows fix how flags combine: EPOLLERR brings write_closed when alone or with EPOLLOUT but not
// with EPOLLIN, and EPOLLRDHUP means read_closed only next to EPOLLIN.
INSTANTIATE_TEST_SUITE_P(
    Flags, ReadinessBits,
    ::testing::Values(FlagsCase{"in", EPOLLIN, readable}, FlagsCase{"pri", EPOLLPRI, readable},
                      FlagsCase{"out", EPOLLOUT, writable},
                      FlagsCase{"in_rdhup", EPOLLIN | EPOLLRDHUP, readable | read_closed},
                      FlagsCase{"rdhup_alone", EPOLLRDHUP, 0},
                      FlagsCase{"hup", EPOLLHUP, read_closed | write_closed},
                      FlagsCase{"err_alone", EPOLLERR, write_closed | io_error},
                      FlagsCase{"out_err", EPOLLOUT | EPOLLERR, writable | write_closed | io_error},
                      FlagsCase{"in_err", EPOLLIN | EPOLLERR, readable | io_error},
                      FlagsCase{"in_out", EPOLLIN | EPOLLOUT, readable | writable}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadinessWord, EveryEventAdvancesTheTickAndKeepsBits) {
    std::uint32_t word = io_closed | readable;
    for (int i = 1; i <= 256; ++i) {
        word = readiness_after(word, 0);
        // The cast wraps like the tick does: i = 255 expects 255 and i = 256 expects 0.
        EXPECT_EQ(tick_of(word), static_cast<std::uint8_t>(i));
        EXPECT_EQ(word & ~tick_mask, io_closed | readable);
    }
    EXPECT_EQ(tick_of(word), 0);  // back where it started after 256 events
    EXPECT_EQ(word >> 14, 0u);    // the tick never spills into the unused bits
}

}  // namespace
