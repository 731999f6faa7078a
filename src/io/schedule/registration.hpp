// Registering ScheduledIO records with the epoll set of the runtime running
// in this process, and removing them again. Each registration gets a number
// of its own, its epoll token and io_registry key; which registration of a
// descriptor number may remove the number's entry is the runtime's
// DescriptorOwners' to say. Attached threads.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "io/schedule/scheduled_io.hpp"

namespace korvane::runtime {
struct RuntimeState;
}

namespace korvane::io {

// A new record for `fd`, in io_registry and in the epoll set. Empty, with an
// exception set and nothing registered, when the runtime is not running in
// this process (not started, torn down, or this is a forked child of the
// process that runs it: RuntimeError "runtime is not running"; nothing is
// allocated then) or when epoll refuses the number (the RuntimeError of the
// error number).
IOStateRef register_descriptor(runtime::RuntimeState& runtime, int fd) noexcept;

enum class Unregistered {
    not_registered,  // closed before, or taken by teardown: nothing to do
    removed,         // this call took it out of io_registry (moved to `*removed`)
    foreign,         // a forked child's copy of a record of its parent
};

// Takes the record out of io_registry and, when it is its number's latest
// registration, its entry out of the epoll set. In a forked child nothing
// shared is touched: another thread of the parent may have held any of its
// locks at the fork.
Unregistered unregister_record(runtime::RuntimeState& runtime, ScheduledIOState& state,
                               std::optional<IOStateRef>* removed) noexcept;

// Teardown, on the loop thread: ends registration for this run (the poller
// handle is cleared) and hands back every registered record.
std::vector<std::pair<std::uint64_t, IOStateRef>> take_registered(
    runtime::RuntimeState& runtime) noexcept;

}  // namespace korvane::io
