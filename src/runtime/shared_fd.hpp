// SharedFd: one descriptor owned by reference count, closed with its last
// reference on whichever thread lets go. The poll loop publishes its epoll
// set (a duplicate) and its eventfd as swappable SharedFd handles so any
// thread can register descriptors or wake it. Python-free; any thread.
#pragma once

#include <cstdint>

#include "sync/arc.hpp"
#include "sync/fork_epoch.hpp"
#include "sync/swap_ptr.hpp"

namespace korvane::runtime {

struct SharedFd {
    int fd;
    // The fork epoch of the process that created it. A forked child inherits
    // the descriptor and a copy of this record, but what the open file serves
    // (the parent's epoll set) is not the child's to change.
    std::uint64_t epoch;

    explicit SharedFd(int descriptor) noexcept : fd(descriptor), epoch(sync::fork_epoch()) {}
    SharedFd(const SharedFd&) = delete;
    SharedFd& operator=(const SharedFd&) = delete;
    ~SharedFd();  // closes fd, ignoring the result

    bool is_owned_by_this_process() const noexcept { return epoch == sync::fork_epoch(); }
};

using FdHandle = sync::SwapPtr<SharedFd>;

// Reserved epoll data words; every other one is a descriptor record's
// registration number, never used twice by one runtime.
inline constexpr std::uint64_t wake_token = 0;
inline constexpr std::uint64_t signal_token = 1;
// EPOLLIN | EPOLLRDHUP | EPOLLET
inline constexpr std::uint32_t loop_interest = 0x80002001u;

// Wakes the loop waiting on the eventfd `fd`: writes 1; when the counter is
// full (EAGAIN) drains it and writes again. Returns 0 or an errno value.
// Callable attached or not; calls no Python code.
int wake_poller(int fd) noexcept;

}  // namespace korvane::runtime
