// RuntimeState: the native state behind a Runtime object, where the poll
// loop, the workers, the driver and the events meet. Fields fixed at
// construction are read freely; every other field carries its own
// synchronisation, and no lock guards the state as a whole.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_set>

#include "binding/lock.hpp"
#include "blocking/blocking_task.hpp"
#include "events/registration.hpp"
#include "io/schedule/descriptor_owners.hpp"
#include "io/schedule/scheduled_io.hpp"
#include "runtime/clock.hpp"
#include "runtime/object_field.hpp"
#include "runtime/shared_fd.hpp"
#include "sync/arc.hpp"
#include "sync/event_count.hpp"
#include "sync/injector.hpp"
#include "sync/shared_map.hpp"
#include "sync/striped_map.hpp"
#include "sync/swap_ptr.hpp"
#include "work/job.hpp"
#include "work/sleep_state.hpp"

namespace korvane::runtime {

struct Duration {
    std::uint64_t seconds;
    std::uint32_t nanos;
};

// Declaration order is release order (drop_runtime_state).
struct RuntimeState {
    // Registered ScheduledIO records by registration number (their epoll
    // token); the loop looks every event's token up here. Both on the heap:
    // their stripes sit on lines of their own, an alignment the
    // interpreter's object allocation does not give.
    std::unique_ptr<sync::StripedMap<std::uint64_t, io::IOStateRef, 32>> io_registry =
        std::make_unique<sync::StripedMap<std::uint64_t, io::IOStateRef, 32>>(8);
    // Registration numbers, and which registration of each descriptor number
    // may remove its entry.
    std::unique_ptr<io::DescriptorOwners<binding::PyLock>> io_owners =
        std::make_unique<io::DescriptorOwners<binding::PyLock>>();
    FdHandle poller_handle;
    FdHandle wake_handle;
    events::TimerHeap timer_heap{32};
    blocking::BlockingQueue blocking_queue;
    sync::Arc<std::atomic<std::size_t>> blocking_threads;
    // Pool threads started and not yet leaving: unlike blocking_threads, never a reservation whose
    // thread the system may still refuse. Raised by the thread's starter once the start has
    // succeeded, so a thread that leaves at once makes it dip below 0 for a moment.
    sync::Arc<std::atomic<std::ptrdiff_t>> blocking_live;
    // Advanced whenever a reservation settles (its thread starts or is refused) and whenever a
    // pool thread leaves or takes its place back: what waits past it is a call or a leaving
    // thread that found the pool full of reservations with no thread live.
    sync::Arc<sync::EventCount> blocking_settled;
    Duration threads_blocking_timeout{};
    std::size_t threads_blocking = 0;
    // On the heap: its head and tail sit on lines of their own, an alignment
    // the interpreter's object allocation does not give.
    std::unique_ptr<sync::Injector<work::Job>> global_queue =
        std::make_unique<sync::Injector<work::Job>>();
    sync::SwapPtr<work::WorkerSleepState> sleep_state;
    std::size_t threads = 0;
    MonoTime clock_epoch{};
    std::unordered_set<std::uint8_t> sigset;
    ObjectField sig_wfd;
    sync::SharedMap<std::uint8_t, sync::Arc<ObjectHolder>> signal_event_map{64};
    ObjectField ssock_r;
    ObjectField ssock_w;
    bool context = false;
    std::atomic<bool> workers_stop{false};
    std::atomic<bool> closed{false};
    std::atomic<bool> sig_listening{false};
    std::atomic<bool> signal_dispatched{false};
    std::atomic<bool> stopping{false};
    // Set for the length of one _run: a second concurrent _run is refused.
    std::atomic<bool> running{false};
};

// Releases everything the state owns, in field order. Attached only.
void drop_runtime_state(RuntimeState& state) noexcept;

// The state behind a Runtime object (or an instance of a subclass).
RuntimeState& runtime_state_of(PyObject* runtime) noexcept;

}  // namespace korvane::runtime
