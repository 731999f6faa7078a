// Registering ScheduledIO records with the epoll set of the runtime running
// in this process, and removing them again. The set keys an entry by open
// file and number together and keeps it for as long as the open file lives,
// which can be longer than the number names it (a duplicate, a child holding
// it, a descriptor in flight over a Unix socket). Removing "the entry of this
// number" could then hit another record's entry, so it is done only while no
// other record registered the same number since and the number still names
// the registered file; otherwise the entry may live on, and with it events
// carrying the record's token. Attached threads; the registration mutex of
// RuntimeState serialises all of it.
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

// The identity of the file `fd` names now; false, with errno set, when the
// number names none.
bool file_identity_of(int fd, FileIdentity* out) noexcept;

// A new record for `fd`, in io_registry and in the epoll set. Empty, with an
// exception set and nothing registered, when the runtime is not running in
// this process (not started, torn down, or this is a forked child of the
// process that runs it: RuntimeError "runtime is not running"; nothing is
// allocated then) or when the number names no file or epoll refuses it (the
// RuntimeError of the error number).
IOStateRef register_descriptor(runtime::RuntimeState& runtime, int fd) noexcept;

enum class Unregistered {
    not_registered,    // no registry entry: closed before, or taken by teardown
    entry_removed,     // no event of this process's loop can carry the token any more
    entry_may_remain,  // the epoll entry may live on with its open file
};

// Removes the record's io_registry entry (moved to `*removed`) and, where
// that is certain to remove nothing else, its epoll entry. In a forked child
// only the child's own copy of the registry changes.
Unregistered unregister_record(runtime::RuntimeState& runtime, ScheduledIOState& state,
                               std::optional<IOStateRef>* removed) noexcept;

// Teardown, on the loop thread: ends registration for this run (the poller
// handle is cleared) and hands back every registered record.
std::vector<std::pair<std::uintptr_t, IOStateRef>> take_registered(
    runtime::RuntimeState& runtime) noexcept;

}  // namespace korvane::io
