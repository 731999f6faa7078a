#include "sync/fork_epoch.hpp"

#include <pthread.h>

#include <atomic>

#include "sync/arc.hpp"

namespace korvane::sync {
namespace {

std::atomic<std::uint64_t> epoch{0};

void on_fork_child() noexcept {
    // relaxed: the child has one thread, the one that forked; threads it
    // starts later are ordered after this by their creation.
    epoch.fetch_add(1, std::memory_order_relaxed);
}

// Installed when the code is loaded, before any thread of ours exists.
[[maybe_unused]] const bool handler_installed = [] {
    if (pthread_atfork(nullptr, nullptr, on_fork_child) != 0) {
        detail::shared_fatal("cannot install the fork handler");
    }
    return true;
}();

}  // namespace

std::uint64_t fork_epoch() noexcept {
    // relaxed: the value changes only in a child, on its only thread.
    return epoch.load(std::memory_order_relaxed);
}

}  // namespace korvane::sync
