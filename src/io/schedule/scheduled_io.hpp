// ScheduledIO: one descriptor of the Python layer registered with the running
// runtime's epoll set (edge-triggered, both directions), with a readiness
// word and four one-shot slots (read/write Event, read/write callback). The
// record's registration number, never used twice by one runtime, is its epoll
// token and its key in io_registry: the loop looks each event's token up and
// drops the event when no record is registered under it, so an entry that
// outlives its record (its open file kept elsewhere) reaches nothing.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>

#include "binding/ref.hpp"
#include "io/schedule/readiness_bits.hpp"
#include "sync/arc.hpp"

namespace korvane::runtime {
struct RuntimeState;
}

namespace korvane::io {

// The record, on lines of its own: the loop and the arming threads write its
// readiness word.
struct alignas(128) ScheduledIOState {
    PyMutex slot_mutex{};
    binding::OwnedRef read_event;
    binding::OwnedRef write_event;
    binding::OwnedRef read_callback;
    binding::OwnedRef write_callback;
    int fd = -1;
    std::uint64_t token = 0;       // its registration number; fixed before it is registered
    std::uint64_t fork_epoch = 0;  // of the process that registered it
    std::atomic<std::uint32_t> readiness{0};
    // The tick each side's last arm saw; arms on several threads may store
    // at once and the later store wins, so relaxed atomics.
    std::atomic<std::uint8_t> read_tick{0};
    std::atomic<std::uint8_t> write_tick{0};

    ~ScheduledIOState();  // releases the slots: read/write Event, read/write callback
};

using IOStateRef = sync::Arc<ScheduledIOState>;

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
// Loop thread, attached: one epoll event, by its token. An event whose token
// no record is registered under (closed since, or an entry left by a closed
// record) is dropped.
void dispatch_event(runtime::RuntimeState& runtime, std::uint64_t token,
                    std::uint32_t flags) noexcept;
// Teardown, after the loop's last batch: ends registration, unregisters and
// closes every registered record without firing its slots.
void close_all_scheduled_io(runtime::RuntimeState& runtime, int epoll_fd) noexcept;

}  // namespace korvane::io
