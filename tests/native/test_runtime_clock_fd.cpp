/*
 * Tests microsecond differences between monotonic times, waking a poller through an eventfd
 * counter, and a shared file descriptor that closes with its last reference. The descriptor tests
 * ask the kernel through fcntl whether the number is still open. They rely on nothing else opening
 * a descriptor between the close and the check, since the kernel hands out freed numbers again.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/shared_fd.hpp"

namespace {

using korvane::runtime::micros_between;
using korvane::runtime::MonoTime;
using korvane::runtime::SharedFd;
using korvane::runtime::wake_poller;

TEST(Clock, MicrosBetween) {
    EXPECT_EQ(micros_between({10, 500}, {10, 500}), 0u);
    EXPECT_EQ(micros_between({10, 0}, {9, 999'999'999}), 0u);       // before the epoch
    // From 10 s + 999,999,000 ns to 11 s + 1,000 ns is 2,000 ns, hence 2 microseconds.
    EXPECT_EQ(micros_between({10, 999'999'000}, {11, 1'000}), 2u);  // borrow across a second
    EXPECT_EQ(micros_between({0, 0}, {3, 1'999}), 3'000'001u);      // partial microseconds dropped
    // Far apart still fits: 2^62 seconds needs more than 64 bits of microseconds.
    auto big = micros_between({0, 0}, {std::int64_t{1} << 62, 0});
    EXPECT_EQ(big, static_cast<korvane::runtime::Micros>(std::int64_t{1} << 62) * 1'000'000u);
}

// Reading an eventfd in its default mode returns the whole count and resets it to zero. On a
// non-blocking descriptor an empty counter makes the read fail, so 0 means that no wake was
// pending.
std::uint64_t read_counter(int fd) {
    std::uint64_t v = 0;
    if (::read(fd, &v, sizeof v) != sizeof v) return 0;
    return v;
}

TEST(WakePoller, WritesOne) {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(wake_poller(fd), 0);
    EXPECT_EQ(wake_poller(fd), 0);
    EXPECT_EQ(read_counter(fd), 2u);
    ::close(fd);
}

TEST(WakePoller, FullCounterIsDrainedThenWritten) {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(fd, 0);
    // This is the largest count an eventfd can hold, so a plain write of 1 would fail with EAGAIN
    // here. After the drain only the new wake is left, which is why 1 is read back below.
    std::uint64_t near_max = 0xfffffffffffffffeull;
    ASSERT_EQ(::write(fd, &near_max, sizeof near_max), static_cast<ssize_t>(sizeof near_max));
    EXPECT_EQ(wake_poller(fd), 0);
    EXPECT_EQ(read_counter(fd), 1u);
    ::close(fd);
}

TEST(WakePoller, ConcurrentWakersOnAFullCounterAllSucceed) {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(fd, 0);
    std::uint64_t near_max = 0xfffffffffffffffeull;
    ASSERT_EQ(::write(fd, &near_max, sizeof near_max), static_cast<ssize_t>(sizeof near_max));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                if (wake_poller(fd) != 0) failures.fetch_add(1);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    std::uint64_t left = read_counter(fd);
    // Only a range can be checked, because a drain may swallow wakes that other threads have just
    // written. At most 8 x 1000 = 8000 can be left.
    EXPECT_GE(left, 1u);
    EXPECT_LE(left, 8000u);
    ::close(fd);
}

TEST(WakePoller, ReportsErrors) {
    EXPECT_EQ(wake_poller(-1), EBADF);
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    EXPECT_EQ(wake_poller(pipefd[1]), EBADF);
}

TEST(SharedFd, ClosesWithLastReference) {
    int fd = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        auto a = korvane::sync::Arc<SharedFd>::make(fd);
        auto b = a;
        a.reset();
        EXPECT_NE(fcntl(fd, F_GETFD), -1);
    }
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(SharedFd, HandleClearedWhileLoadedKeepsDescriptorOpen) {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(fd, 0);
    korvane::runtime::FdHandle handle;
    handle.store(korvane::sync::Arc<SharedFd>::make(fd));
    {
        auto guard = handle.load();
        ASSERT_TRUE(guard);
        // This drops the handle's reference while the guard still holds its own, so the descriptor
        // closes when the guard leaves the scope.
        handle.clear();
        EXPECT_EQ(wake_poller(guard->fd), 0);  // still open while loaded
    }
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_FALSE(handle.load());
}

TEST(SharedFd, OwnedByTheCreatingProcessOnly) {
    int fd = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto shared = korvane::sync::Arc<SharedFd>::make(fd);
    EXPECT_TRUE(shared->is_owned_by_this_process());
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit status, 1 if it takes the descriptor for its own. _exit
    // skips exit handlers and destructors, so the child does not run the parent's cleanup a second
    // time.
    if (child == 0) _exit(shared->is_owned_by_this_process() ? 1 : 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);  // the child's copy is not its own
    EXPECT_TRUE(shared->is_owned_by_this_process());
}

}  // namespace
