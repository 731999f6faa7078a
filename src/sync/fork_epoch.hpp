// The process's fork epoch: 0 in the process that loaded this code, one more
// in every child that fork() makes of it (a handler the C library runs in
// the child). A record that keeps the epoch it was made in tells the process
// that made it from a forked copy with one load and no system call. Any
// thread; Python-free.
#pragma once

#include <cstdint>

namespace korvane::sync {

std::uint64_t fork_epoch() noexcept;

}  // namespace korvane::sync
