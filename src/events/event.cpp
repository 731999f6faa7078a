#include "events/event.hpp"

#include <cstdint>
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

bool WaiterRing::push_back(WaiterEntry&& entry, WaiterRing* dropped) noexcept {
    if (count == capacity && !make_room(dropped)) return false;
    new (&items[(head + count) & (capacity - 1)]) WaiterEntry(std::move(entry));
    ++count;
    return true;
}

namespace {

WaiterEntry* allocate_entries(std::size_t n) noexcept {
    if (n > SIZE_MAX / sizeof(WaiterEntry)) return nullptr;
    return static_cast<WaiterEntry*>(std::malloc(n * sizeof(WaiterEntry)));
}

// Moves every entry of `from` that `keep` accepts to the back of `to`,
// which has room for them all.
template <class Keep>
void move_entries(WaiterRing& from, WaiterRing& to, Keep keep) noexcept {
    for (std::size_t i = 0; i < from.count; ++i) {
        WaiterEntry& entry = from.at(i);
        if (!keep(entry)) continue;
        new (&to.items[to.count]) WaiterEntry(std::move(entry));
        ++to.count;
    }
}

bool entry_waits(const WaiterEntry& entry) noexcept {
    return !registration_ended(*entry.registration);
}

}  // namespace

// Moves the waiting entries into new storage. Those whose wait ended stay
// with the old storage, which goes to `dropped`: their release may run
// Python code, so it waits until the Event's lock is released. The room is
// sized from a count taken just before the move; a late fire of a
// wait-for-all can make an ended wait read as waiting for a moment, so a
// move that filled the new storage grows it once more.
bool WaiterRing::make_room(WaiterRing* dropped) noexcept {
    std::size_t waiting = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (entry_waits(at(i))) ++waiting;
    }
    WaiterRing fresh;
    fresh.capacity = capacity == 0 ? 4 : waiting > capacity / 2 ? capacity * 2 : capacity;
    fresh.items = allocate_entries(fresh.capacity);
    if (fresh.items == nullptr) return false;
    move_entries(*this, fresh, entry_waits);
    if (fresh.count == fresh.capacity) {
        WaiterRing bigger;
        bigger.capacity = fresh.capacity * 2;
        bigger.items = allocate_entries(bigger.capacity);
        if (bigger.items == nullptr) {
            // Nothing was let go of; the ring stays full.
            *dropped = std::move(*this);
            *this = std::move(fresh);
            return false;
        }
        move_entries(fresh, bigger, [](const WaiterEntry&) noexcept { return true; });
        fresh = std::move(bigger);
    }
    *dropped = std::move(*this);
    *this = std::move(fresh);
    return true;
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

bool event_add_waiter(PyObject* event, PyObject* runtime, const Registration& registration,
                      std::size_t index) noexcept {
    EventState& state = event_state_of(event);
    // Both are released after the lock: the entry if it was not queued, and
    // the entries let go of to make room.
    WaiterEntry entry{OwnedRef::borrow(runtime), registration, index};
    WaiterRing dropped;
    bool queued = true;
    PyMutex_Lock(&state.lock);
    // acquire: pairs with set_event's release; a set that raised the flag
    // before this read takes the same lock after it, so it sees our entry.
    if (state.is_set.load(std::memory_order_acquire) != 0) {
        fire_registration(registration, runtime::runtime_state_of(runtime), index,
                          OwnedRef::none());
    } else {
        queued = state.waiters.push_back(std::move(entry), &dropped);
    }
    PyMutex_Unlock(&state.lock);
    return queued;
}

std::size_t event_queue_bytes(PyObject* event) noexcept {
    EventState& state = event_state_of(event);
    PyMutex_Lock(&state.lock);
    const std::size_t capacity = state.waiters.capacity;
    PyMutex_Unlock(&state.lock);
    return capacity * sizeof(WaiterEntry);
}

work::Job* new_set_event_job(OwnedRef event) noexcept {
    return work::job_new(&set_event_job_kind, SetEventPayload{std::move(event)});
}

}  // namespace korvane::events
