// Waiter: what a coroutine yields to wait on no event (a checkpoint), one
// event (optionally with a timeout) or all of several. Registered at most
// once; carries an abort flag and a registration slot through which a
// zero-event Waiter becomes its task's abort handle. Attached threads only.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <optional>

#include "binding/ref.hpp"
#include "events/registration.hpp"
#include "sync/fixed_vec.hpp"
#include "sync/swap_ptr.hpp"

namespace korvane::events {

struct WaiterState {
    std::optional<std::uint32_t> timeout;  // microseconds; event waiters only
    sync::FixedVec<binding::OwnedRef> events;
    sync::Arc<AbortCell> abort_cell = sync::Arc<AbortCell>::make();
    sync::SwapPtr<WaiterRegistration> registration_slot;
    std::atomic<std::uint8_t> registered{0};

    WaiterState() noexcept = default;
    explicit WaiterState(sync::Arc<AbortCell> cell) noexcept : abort_cell(std::move(cell)) {}
    WaiterState(WaiterState&& other) noexcept
        : timeout(other.timeout),
          events(std::move(other.events)),
          abort_cell(std::move(other.abort_cell)) {}
    // Releases the cell, the events, then the slot's registration.
    ~WaiterState();
};

// The state of a Waiter without events (a checkpoint).
WaiterState checkpoint_state() noexcept;

WaiterState& waiter_state_of(PyObject* waiter) noexcept;
bool is_waiter(PyObject* obj) noexcept;
// A Waiter without events: Waiter.checkpoint() or Waiter().
bool is_checkpoint(PyObject* obj) noexcept;

// A new Waiter over `event` (consumed) alone, with an optional timeout.
binding::OwnedRef new_event_waiter(binding::OwnedRef event,
                                   std::optional<std::uint32_t> timeout) noexcept;
// A new Waiter from a finished state; null with an error set on failure.
binding::OwnedRef new_waiter(WaiterState state) noexcept;

}  // namespace korvane::events
