/*
 * Turns what epoll reports for a descriptor into wakeups. dispatch_event finds the record by
 * token, merges the event into its readiness word, then empties the slots of the sides concerned:
 * events go to the worker pool, callbacks run on the calling thread. At the end of a run, the
 * records are closed and their slots dropped instead.
 */
#include <optional>
#include <utility>

#include "binding/convert.hpp"
#include "events/event.hpp"
#include "io/schedule/descriptor_owners.hpp"
#include "io/schedule/registration.hpp"
#include "io/schedule/scheduled_io.hpp"
#include "runtime/runtime_state.hpp"
#include "work/pool.hpp"

namespace korvane::io {

using binding::OwnedRef;

ScheduledIOState::~ScheduledIOState() {
    read_event.reset();
    write_event.reset();
    read_callback.reset();
    write_callback.reset();
}

// Moving the references out under the lock empties the slots, so one taker gets each of them, and
// they are released or called after the unlock. io_error lies in both interest masks, so an error
// takes both sides.
TakenSlots take_slots(ScheduledIOState& state, std::uint32_t mask) noexcept {
    TakenSlots taken;
    PyMutex_Lock(&state.slot_mutex);
    if (mask & read_interest) {
        taken.read_event = std::move(state.read_event);
        taken.read_callback = std::move(state.read_callback);
    }
    if (mask & write_interest) {
        taken.write_event = std::move(state.write_event);
        taken.write_callback = std::move(state.write_callback);
    }
    PyMutex_Unlock(&state.slot_mutex);
    return taken;
}

// A failed exchange reloads `old`, so the tick advances from the current word. With the word at
// 0x41 (tick 1, readable), EPOLLOUT gives 0x83: tick 2, readable and writable. Only this event's
// bits, 0x02, are returned, so older readiness does not fire the other side.
std::uint32_t record_readiness(ScheduledIOState& state, std::uint32_t flags) noexcept {
    const std::uint32_t bits = readiness_bits_of(flags);
    std::uint32_t old = state.readiness.load(std::memory_order_seq_cst);
    // seq_cst: the bits are published before the slots are taken, which the
    // arms' double check relies on.
    while (!state.readiness.compare_exchange_weak(old, readiness_after(old, bits),
                                                  std::memory_order_seq_cst)) {
    }
    return bits;
}

namespace {

void call_on_loop(OwnedRef callback) noexcept {
    if (!callback) return;
    OwnedRef result = OwnedRef::steal(PyObject_CallNoArgs(callback.get()));
    if (!result) {
        // The loop has no caller to raise to, so the exception is reported and cleared before the
        // next callback runs.
        PyErr_SetRaisedException(binding::fetch_exception().release());
        PyErr_WriteUnraisable(nullptr);
    }
}

void set_on_worker(runtime::RuntimeState& runtime, OwnedRef event) noexcept {
    if (event) work::submit_global_wake(runtime, events::new_set_event_job(std::move(event)));
}

}  // namespace

void dispatch_readiness(runtime::RuntimeState& runtime, ScheduledIOState& state,
                        std::uint32_t bits) noexcept {
    TakenSlots taken = take_slots(state, bits);
    set_on_worker(runtime, std::move(taken.read_event));
    set_on_worker(runtime, std::move(taken.write_event));
    // Callbacks run arbitrary Python code, so both events are handed over before the first one
    // starts.
    call_on_loop(std::move(taken.read_callback));
    call_on_loop(std::move(taken.write_callback));
}

void dispatch_event(runtime::RuntimeState& runtime, std::uint64_t token,
                    std::uint32_t flags) noexcept {
    // Our own reference for the dispatch: a callback may close the record
    // and drop its object meanwhile.
    std::optional<IOStateRef> record = runtime.io_registry->get(token);
    if (!record) return;
    ScheduledIOState& state = **record;
    dispatch_readiness(runtime, state, record_readiness(state, flags));
}

void close_all_scheduled_io(runtime::RuntimeState& runtime, int epoll_fd) noexcept {
    // This ends registration first, so no new entry can join the set during the sweep. The owners
    // table is closed by then and its remove() would do nothing, hence the direct epoll_remove
    // below.
    auto entries = take_registered(runtime);
    for (auto& [token, record] : entries) {
        (void)epoll_remove(epoll_fd, record->fd);
        // The closed bit is set before the slots are emptied, in the same order as a dispatch.
        record->readiness.fetch_or(io_closed, std::memory_order_seq_cst);
        TakenSlots dropped = take_slots(*record, all_interest);  // released unfired
    }
}

}  // namespace korvane::io
