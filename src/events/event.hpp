// Event: the flag coroutines wait on. set_event is the one way to set it; the
// set that changes the flag (under the Event's lock) drains the queued
// waiters in the same hold of the lock, firing each; entries are queued only
// while the flag reads clear under that lock, so no wake-up is lost and none
// comes from a set older than the waiter's last clear. Attached threads only.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "binding/ref.hpp"
#include "events/registration.hpp"

namespace korvane::events {

// One waiter queued on an Event.
struct WaiterEntry {
    binding::OwnedRef runtime;  // whose queues receive the resumed step
    Registration registration;
    std::size_t index;  // this Event's position in the Waiter's events
};

// A first-in first-out ring of entries: no storage until the first push,
// then room for 4. A full ring first lets go of the entries whose wait
// already ended (a timeout or an abort leaves them behind) and doubles only
// while more than half of it is still taken, so an Event that is never set
// holds a bounded number of them and every push is amortised constant.
struct WaiterRing {
    WaiterEntry* items = nullptr;
    std::size_t capacity = 0;
    std::size_t head = 0;
    std::size_t count = 0;

    WaiterRing() noexcept = default;
    WaiterRing(WaiterRing&& other) noexcept;
    WaiterRing& operator=(WaiterRing&& other) noexcept;
    ~WaiterRing();

    // Appends `entry` (moved from only on success). The entries let go of
    // to make room go to `dropped`, for the caller to release once the
    // Event's lock is released. False, with nothing queued, when no room
    // can be had.
    [[nodiscard]] bool push_back(WaiterEntry&& entry, WaiterRing* dropped) noexcept;
    WaiterEntry& at(std::size_t i) noexcept { return items[(head + i) & (capacity - 1)]; }

  private:
    bool make_room(WaiterRing* dropped) noexcept;
};

struct EventState {
    PyMutex lock{};  // the Event's lock: guards waiters
    WaiterRing waiters;
    std::atomic<std::uint8_t> is_set{0};
};

EventState& event_state_of(PyObject* event) noexcept;
bool is_event(PyObject* obj) noexcept;

// Sets the Event; true when this call changed the flag from 0 to 1 (and so
// resumed the waiters queued before).
bool set_event(PyObject* event) noexcept;

// Queues `registration` on `event` unless the flag is set, in which case it
// fires at once, under the same lock (registration of a yielded Waiter).
// False, with nothing queued or fired, when the queue has no room to be had.
[[nodiscard]] bool event_add_waiter(PyObject* event, PyObject* runtime,
                                    const Registration& registration, std::size_t index) noexcept;

// The bytes an Event's queue holds, for its __sizeof__.
std::size_t event_queue_bytes(PyObject* event) noexcept;

// A SetEventJob: its run sets `event` (consumed) on a worker.
work::Job* new_set_event_job(binding::OwnedRef event) noexcept;

}  // namespace korvane::events
