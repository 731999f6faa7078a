// DescriptorOwners over real epoll sets and descriptors: which registration
// of a number may remove its entry, the take-over of an entry left by a
// closed record, the loop's reserved numbers, and the run's open/close.
#include "io/schedule/descriptor_owners.hpp"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using korvane::io::DescriptorOwners;
using korvane::io::registration_ended;

constexpr std::uint32_t interest = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

int new_eventfd() {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    EXPECT_GE(fd, 0);
    return fd;
}

// The tokens of what the set reports ready now.
std::vector<std::uint64_t> ready_tokens(int epoll_fd) {
    epoll_event events[16];
    int n = epoll_wait(epoll_fd, events, 16, 0);
    std::vector<std::uint64_t> tokens;
    for (int i = 0; i < n; ++i)
        tokens.push_back(events[i].data.u64);
    return tokens;
}

void make_readable(int fd) {
    std::uint64_t one = 1;
    ASSERT_EQ(write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
}

class DescriptorOwnersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        epoll_fd = epoll_create1(EPOLL_CLOEXEC);
        ASSERT_GE(epoll_fd, 0);
        owners.open(epoll_fd, {});
    }
    void TearDown() override { close(epoll_fd); }

    int epoll_fd = -1;
    DescriptorOwners<std::mutex> owners;
};

TEST_F(DescriptorOwnersTest, NumbersAreNewAndNeverTheLoopsOwn) {
    DescriptorOwners<std::mutex> other;
    EXPECT_EQ(other.new_number(), 2u);
    EXPECT_EQ(other.new_number(), 3u);
}

TEST_F(DescriptorOwnersTest, AnOpenRegistrationRefusesASecondOfTheSameFile) {
    int fd = new_eventfd();
    ASSERT_EQ(owners.add(epoll_fd, fd, 10, interest), 0);
    EXPECT_EQ(owners.add(epoll_fd, fd, 11, interest), EEXIST);
    make_readable(fd);
    EXPECT_EQ(ready_tokens(epoll_fd), std::vector<std::uint64_t>{10});
    owners.remove(epoll_fd, fd, 10);
    ASSERT_EQ(owners.add(epoll_fd, fd, 12, interest), 0);  // its entry went with it
    make_readable(fd);
    EXPECT_EQ(ready_tokens(epoll_fd), std::vector<std::uint64_t>{12});
    close(fd);
}

TEST_F(DescriptorOwnersTest, AnOlderRegistrationLeavesTheNumbersEntryAlone) {
    int first = new_eventfd();
    ASSERT_EQ(owners.add(epoll_fd, first, 10, interest), 0);
    close(first);  // its owner closes the number before the record
    int second = new_eventfd();
    ASSERT_EQ(second, first);
    ASSERT_EQ(owners.add(epoll_fd, second, 11, interest), 0);
    owners.remove(epoll_fd, first, 10);
    make_readable(second);
    EXPECT_EQ(ready_tokens(epoll_fd), std::vector<std::uint64_t>{11});
    owners.remove(epoll_fd, second, 11);
    EXPECT_EQ(owners.add(epoll_fd, second, 12, interest), 0);
    close(second);
}

TEST_F(DescriptorOwnersTest, AnEntryLeftByAClosedRegistrationIsTakenOver) {
    int fd = new_eventfd();
    int kept = dup(fd);  // keeps the file, and the number's entry, alive
    ASSERT_GE(kept, 0);
    ASSERT_EQ(owners.add(epoll_fd, fd, 10, interest), 0);
    close(fd);
    owners.remove(epoll_fd, fd, 10);  // the number names no file: the entry stays
    ASSERT_EQ(dup2(kept, fd), fd);
    ASSERT_EQ(owners.add(epoll_fd, fd, 11, interest), 0);
    EXPECT_EQ(owners.add(epoll_fd, fd, 12, interest), EEXIST);  // an open one's now
    make_readable(kept);
    EXPECT_EQ(ready_tokens(epoll_fd), std::vector<std::uint64_t>{11});
    owners.remove(epoll_fd, fd, 11);
    make_readable(kept);
    EXPECT_TRUE(ready_tokens(epoll_fd).empty());  // the entry went with its owner
    close(fd);
    close(kept);
}

TEST_F(DescriptorOwnersTest, TheLoopsOwnNumbersAreNeverTakenOver) {
    int wake = new_eventfd();
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = 0;
    ASSERT_EQ(epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake, &ev), 0);
    owners.open(epoll_fd, {{wake, 0}});
    EXPECT_EQ(owners.add(epoll_fd, wake, 10, interest), EEXIST);
    owners.remove(epoll_fd, wake, 10);
    make_readable(wake);
    EXPECT_EQ(ready_tokens(epoll_fd), std::vector<std::uint64_t>{0});
    close(wake);
}

TEST_F(DescriptorOwnersTest, RegistrationIsOnlyForTheOpenRun) {
    int fd = new_eventfd();
    int other_set = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(other_set, 0);
    EXPECT_EQ(owners.add(other_set, fd, 10, interest), registration_ended);
    ASSERT_EQ(owners.add(epoll_fd, fd, 11, interest), 0);
    owners.close_all();
    EXPECT_EQ(owners.add(epoll_fd, fd, 12, interest), registration_ended);
    owners.remove(epoll_fd, fd, 11);  // the ended run's set is left as it is
    make_readable(fd);
    EXPECT_EQ(ready_tokens(epoll_fd), std::vector<std::uint64_t>{11});
    owners.open(other_set, {});
    EXPECT_EQ(owners.add(other_set, fd, 13, interest), 0);
    close(other_set);
    close(fd);
}

TEST(DescriptorOwnersStress, NumbersClosedBeforeTheirRecordsFromManyThreadsAreNeverRefused) {
    // Every thread closes its eventfd before its registration ends, so that
    // the numbers pass between the threads while they are being unregistered.
    int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(epoll_fd, 0);
    DescriptorOwners<std::mutex> owners;
    owners.open(epoll_fd, {});
    constexpr int threads = 4;
    constexpr int rounds = 20000;
    std::vector<int> refused(threads, 0);
    std::vector<std::thread> crew;
    for (int t = 0; t < threads; ++t) {
        crew.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
                std::uint64_t number = owners.new_number();
                if (owners.add(epoll_fd, fd, number, interest) != 0) ++refused[t];
                if (r % 2) close(fd);
                owners.remove(epoll_fd, fd, number);
                if (r % 2 == 0) close(fd);
            }
        });
    }
    for (auto& thread : crew)
        thread.join();
    EXPECT_EQ(refused, std::vector<int>(threads, 0));
    close(epoll_fd);
}

}  // namespace
