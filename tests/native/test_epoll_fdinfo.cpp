/*
 * Checks the reading of epoll tokens from the text the kernel gives for an epoll descriptor. Fixed
 * texts go through the parser first, both listings it must accept and ones it must refuse, and
 * then a real epoll set goes through the reader that works from a descriptor. A token is the
 * 64-bit user data an entry was registered with, printed in hexadecimal without a prefix.
 */
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "io/schedule/epoll_fdinfo.hpp"

namespace {

using korvane::io::parse_epoll_fdinfo_tokens;
using korvane::io::read_epoll_tokens;
using Tokens = std::vector<std::uint64_t>;

// The header fields every fdinfo file starts with.
constexpr const char* header = "pos:\t0\nflags:\t02000002\nmnt_id:\t17\nino:\t3086\n";

// The header lines give no tokens, and the entries come out in the order of the text. The last
// data word has letters in it and shows that the digits are read as hexadecimal.
TEST(EpollFdinfo, ParsesEveryEntryLine) {
    std::string text =
        std::string(header) +
        "tfd:        6 events: 80002019 data:                0  pos:0 ino:c0e sdev:10\n"
        "tfd:        3 events: 80002019 data:                1  pos:0 ino:15cb9 sdev:9\n"
        "tfd:       12 events: 8000201d data:     562b514cbe80  pos:0 ino:95ca sdev:9\n";
    Tokens tokens;
    ASSERT_TRUE(parse_epoll_fdinfo_tokens(text, tokens));
    EXPECT_EQ(tokens, (Tokens{0, 1, 0x562b514cbe80}));
}

// The first line ends straight after the data word and the second has a tab there, so either may
// end the word. Both values use the top bit, and the second is in capitals.
TEST(EpollFdinfo, AcceptsTheShorterLineOfOlderKernelsAndAFullWord) {
    Tokens tokens;
    ASSERT_TRUE(
        parse_epoll_fdinfo_tokens("tfd:        7 events:       19 data: ffffffffffffff80\n"
                                  "tfd:        8 events:       19 data: FFFF800012345600\tpos:0\n",
                                  tokens));
    EXPECT_EQ(tokens, (Tokens{0xffffffffffffff80, 0xffff800012345600}));
}

TEST(EpollFdinfo, AnEmptySetHasNoTokens) {
    Tokens tokens;
    EXPECT_TRUE(parse_epoll_fdinfo_tokens(header, tokens));
    EXPECT_TRUE(parse_epoll_fdinfo_tokens("", tokens));
    EXPECT_TRUE(tokens.empty());
}

// One text the parser must turn down. The name becomes part of the test's name, so it has to be
// unique and made of letters, digits or underscores.
struct Refused {
    const char* name;
    const char* text;
};

class EpollFdinfoRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(EpollFdinfoRefuses, TextThatIsNotAWholeListing) {
    Tokens tokens;
    EXPECT_FALSE(parse_epoll_fdinfo_tokens(GetParam().text, tokens));
}

// The first two texts have no final newline: even with a whole data word, an unfinished line is
// refused, as the word may be cut. The last has 17 digits, a one and sixteen zeros, which is 2^64
// and one more than fits.
INSTANTIATE_TEST_SUITE_P(
    Cases, EpollFdinfoRefuses,
    ::testing::Values(
        Refused{"CutShort", "tfd:        6 events:       19 data:                6  pos:0"},
        Refused{"CutInTheWord", "tfd:        6 events:       19 data:   56"},
        Refused{"NoDataField", "tfd:        6 events:       19\n"},
        Refused{"EmptyData", "tfd:        6 events:       19 data:      \n"},
        Refused{"NotHex", "tfd:        6 events:       19 data:   56zz  pos:0\n"},
        Refused{"WiderThan64Bits", "tfd:        6 events:       19 data: 10000000000000000\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EpollFdinfo, ReadsTheKernelsListingOfAnEpollSet) {
    int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(epoll_fd, 0);
    int a = eventfd(0, EFD_CLOEXEC);
    int b = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0x7f00deadbe80;
    ASSERT_EQ(epoll_ctl(epoll_fd, EPOLL_CTL_ADD, a, &ev), 0);
    ev.data.u64 = 0;
    ASSERT_EQ(epoll_ctl(epoll_fd, EPOLL_CTL_ADD, b, &ev), 0);
    Tokens tokens;
    ASSERT_TRUE(read_epoll_tokens(epoll_fd, tokens));
    // Sorted because the order in which the kernel lists entries is not something to rely on.
    std::sort(tokens.begin(), tokens.end());
    EXPECT_EQ(tokens, (Tokens{0, 0x7f00deadbe80}));

    // An entry goes with its file's last descriptor.
    close(a);
    // Emptied so that the tokens of the first read cannot mix with those of the second.
    tokens.clear();
    ASSERT_TRUE(read_epoll_tokens(epoll_fd, tokens));
    EXPECT_EQ(tokens, (Tokens{0}));

    close(b);
    close(epoll_fd);
    EXPECT_FALSE(read_epoll_tokens(epoll_fd, tokens));  // no such descriptor
}

}  // namespace
