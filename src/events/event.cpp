#include "events/event.hpp"

#include <cstdlib>
#include <new>
#include <optional>
#include <utility>

#include "binding/fatal.hpp"
#include "binding/object.hpp"
#include "runtime/runtime_state.hpp"

namespace korvane::events {
namespace {

using binding::OwnedRef;

struct SetEventPayload {
    OwnedRef event;
};

void run_set_event(work::Job* job, work::WorkerContext&) noexcept {
    (void)set_event(work::payload_of_job<SetEventPayload>(job).event.get());
    work::job_destroy(job);
}

const work::JobKind set_event_job_kind{work::job_delete<SetEventPayload>, run_set_event};

// A set with a few waiters (the common case) moves them out in place and
// leaves the ring's storage with the Event, so it allocates nothing.
constexpr std::size_t inline_drain = 8;

// Fires every queued entry, front to back, under the Event's lock, which the
// caller holds and this releases; the entries' references (a registration's
// last one releases its coroutine) are let go of after unlocking.
void notify_waiters_locked(EventState& state) noexcept {
    auto fire = [](WaiterEntry& entry) noexcept {
        fire_registration(entry.registration, runtime::runtime_state_of(entry.runtime.get()),
                          entry.index, OwnedRef::none());
    };
    WaiterRing& ring = state.waiters;
    if (ring.count > inline_drain) {
        WaiterRing drained;
        std::swap(drained, ring);
        for (std::size_t i = 0; i < drained.count; ++i)
            fire(drained.at(i));
        PyMutex_Unlock(&state.lock);
        return;  // `drained` goes here
    }
    std::optional<WaiterEntry> taken[inline_drain];
    const std::size_t n = ring.count;
    for (std::size_t i = 0; i < n; ++i) {
        taken[i].emplace(std::move(ring.at(i)));
        ring.at(i).~WaiterEntry();
        fire(*taken[i]);
    }
    ring.count = 0;
    ring.head = 0;
    PyMutex_Unlock(&state.lock);
}

}  // namespace

WaiterRing::WaiterRing(WaiterRing&& other) noexcept
    : items(std::exchange(other.items, nullptr)),
      capacity(std::exchange(other.capacity, 0)),
      head(std::exchange(other.head, 0)),
      count(std::exchange(other.count, 0)) {}

WaiterRing& WaiterRing::operator=(WaiterRing&& other) noexcept {
    WaiterRing moved(std::move(other));
    std::swap(items, moved.items);
    std::swap(capacity, moved.capacity);
    std::swap(head, moved.head);
    std::swap(count, moved.count);
    return *this;
}

WaiterRing::~WaiterRing() {
    for (std::size_t i = 0; i < count; ++i)
        at(i).~WaiterEntry();
    std::free(items);
}

void WaiterRing::push_back(WaiterEntry entry) noexcept {
    if (count == capacity) {
        std::size_t grown = capacity == 0 ? 4 : capacity * 2;
        auto* bigger = static_cast<WaiterEntry*>(std::malloc(grown * sizeof(WaiterEntry)));
        if (bigger == nullptr) KORVANE_FATAL("out of memory growing an event's waiters");
        for (std::size_t i = 0; i < count; ++i) {
            new (&bigger[i]) WaiterEntry(std::move(at(i)));
            at(i).~WaiterEntry();
        }
        std::free(items);
        items = bigger;
        capacity = grown;
        head = 0;
    }
    new (&items[(head + count) & (capacity - 1)]) WaiterEntry(std::move(entry));
    ++count;
}

EventState& event_state_of(PyObject* event) noexcept {
    return binding::payload_of<EventState>(event);
}

bool set_event(PyObject* event) noexcept {
    EventState& state = event_state_of(event);
    // acquire: an Event already set needs nothing, and no lock is taken.
    if (state.is_set.load(std::memory_order_acquire) != 0) return false;
    // The flag is raised under the lock, so the drain takes exactly the
    // entries queued while it read clear: a waiter that saw this set, cleared
    // the Event and queued again is not woken by this set's late drain.
    PyMutex_Lock(&state.lock);
    std::uint8_t clear = 0;
    // release: pairs with the acquire read of the flag in event_add_waiter
    // and with is_set().
    if (!state.is_set.compare_exchange_strong(clear, 1, std::memory_order_release,
                                              std::memory_order_relaxed)) {
        PyMutex_Unlock(&state.lock);
        return false;
    }
    notify_waiters_locked(state);
    return true;
}

void event_add_waiter(PyObject* event, PyObject* runtime, const Registration& registration,
                      std::size_t index) noexcept {
    EventState& state = event_state_of(event);
    PyMutex_Lock(&state.lock);
    // acquire: pairs with set_event's release; a set that raised the flag
    // before this read takes the same lock after it, so it sees our entry.
    if (state.is_set.load(std::memory_order_acquire) != 0) {
        fire_registration(registration, runtime::runtime_state_of(runtime), index,
                          OwnedRef::none());
    } else {
        state.waiters.push_back(WaiterEntry{OwnedRef::borrow(runtime), registration, index});
    }
    PyMutex_Unlock(&state.lock);
}

work::Job* new_set_event_job(OwnedRef event) noexcept {
    return work::job_new(&set_event_job_kind, SetEventPayload{std::move(event)});
}

}  // namespace korvane::events
