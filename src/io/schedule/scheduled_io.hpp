// ScheduledIO: one descriptor of the Python layer registered with the running
// runtime's epoll set (edge-triggered, both directions), with a readiness
// word and four one-shot slots (read/write Event, read/write callback). The
// record's address is its epoll token; the loop turns event data straight
// back into the record, which close() keeps alive until the loop's next pass,
// or for as long as its epoll entry may outlive close().
#pragma once

#include <Python.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "binding/ref.hpp"
#include "io/schedule/readiness_bits.hpp"
#include "sync/arc.hpp"

namespace korvane::runtime {
struct RuntimeState;
}

namespace korvane::io {

// The file a number named at registration (device and inode): a later fstat
// of the number tells whether it still names that file.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The record. Its address (a multiple of 128) is the token.
struct alignas(128) ScheduledIOState {
    PyMutex slot_mutex{};
    binding::OwnedRef read_event;
    binding::OwnedRef write_event;
    binding::OwnedRef read_callback;
    binding::OwnedRef write_callback;
    int fd = -1;
    FileIdentity identity;
    std::atomic<std::uint32_t> readiness{0};
    // The tick each side's last arm saw; arms on several threads may store
    // at once and the later store wins, so relaxed atomics.
    std::atomic<std::uint8_t> read_tick{0};
    std::atomic<std::uint8_t> write_tick{0};

    ~ScheduledIOState();  // releases the slots: read/write Event, read/write callback
};

using IOStateRef = sync::Arc<ScheduledIOState>;

inline std::uintptr_t token_of(const ScheduledIOState& state) noexcept {
    return reinterpret_cast<std::uintptr_t>(&state);
}

// The four slots moved out, in order.
struct TakenSlots {
    binding::OwnedRef read_event;
    binding::OwnedRef write_event;
    binding::OwnedRef read_callback;
    binding::OwnedRef write_callback;
};

// Moves out the read pair when `mask` meets the read side, the write pair
// when it meets the write side.
TakenSlots take_slots(ScheduledIOState& state, std::uint32_t mask) noexcept;

// Loop thread: ORs the event's readiness bits into the word with a tick step
// and returns them.
std::uint32_t record_readiness(ScheduledIOState& state, std::uint32_t flags) noexcept;
// Loop thread, attached: fires what the event's bits concern.
void dispatch_readiness(runtime::RuntimeState& runtime, ScheduledIOState& state,
                        std::uint32_t bits) noexcept;
// After a record left io_registry: parks it until the loop's next pass, or,
// when its epoll entry may remain, strands it until the loop finds its token
// gone from the epoll set (teardown at the latest). Any thread, attached.
void release_closed_record(runtime::RuntimeState& runtime, IOStateRef record,
                           bool entry_may_remain) noexcept;
// Loop thread, attached: lets go of the records close() parked.
void drain_pending_release(runtime::RuntimeState& runtime) noexcept;
// Loop thread, attached, between batches: once the stranded records have
// doubled since the last look, lets go of those whose token no entry of
// `epoll_fd` carries any more.
void reclaim_stranded(runtime::RuntimeState& runtime, int epoll_fd) noexcept;
// Teardown, after the loop's last batch: ends registration, unregisters and
// closes every registered record without firing its slots, and lets go of
// the parked and the stranded records.
void close_all_scheduled_io(runtime::RuntimeState& runtime, int epoll_fd) noexcept;

}  // namespace korvane::io
