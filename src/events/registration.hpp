// Registrations: the shared record of one coroutine suspended on one
// yielded Waiter. Event fires, the timer and an abort may race to resume it;
// exactly one wins (the `fired` byte in single mode, the `pending` count in
// wait-for-all mode) and queues the one job that resumes the coroutine.
// Attached threads only.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <optional>

#include "binding/ref.hpp"
#include "events/result_slots.hpp"
#include "runtime/driver.hpp"
#include "runtime/timer_heap.hpp"
#include "sync/arc.hpp"
#include "work/job.hpp"

namespace korvane::runtime {
struct RuntimeState;
}

namespace korvane::events {

// A shared aborted flag, consulted before a registration resumes anything.
struct AbortCell {
    // A checkpoint's cell takes a line: made at one checkpoint and dropped
    // at the next, on whichever worker steps the task, beside the cells of
    // tasks other workers step. Pending waits keep theirs compact.
    static constexpr bool may_take_line = true;
    std::atomic<std::uint8_t> aborted{0};
};

struct WaiterRegistration {
    bool all_of = false;
    bool timed = false;                  // has an entry in the timer heap, or will have one
    std::optional<ResultSlots> results;  // wait-for-all only
    std::atomic<std::uint32_t> pending{0};
    sync::Arc<AbortCell> abort_cell;
    // The task's parts, until the party that resolves the registration
    // moves them into the job that resumes it.
    binding::OwnedRef coro;
    binding::OwnedRef context;  // empty: no Context
    runtime::AbortHandle handle;
    std::atomic<std::uint8_t> fired{0};

    // Releases in field order: coroutine, Context, results, cell, handle.
    ~WaiterRegistration();
};

using Registration = sync::Arc<WaiterRegistration>;

// Whether no fire of the registration can resume anything any more: it is
// resolved, or the flag that governs it is aborted. A snapshot: a
// registration seen unresolved may be resolved the next moment; one seen
// ended stays so.
bool registration_ended(const WaiterRegistration& registration) noexcept;

// The timer heap drops the entries of waits that have ended: their expiry
// would do nothing.
struct RegistrationEnded {
    bool operator()(const Registration& registration) const noexcept {
        return registration_ended(*registration);
    }
};

using TimerHeap = runtime::TimerHeap<Registration, RegistrationEnded>;

// One event of the wait has fired (value consumed; None in this system).
void fire_registration(const Registration& registration, runtime::RuntimeState& state,
                       std::size_t index, binding::OwnedRef value) noexcept;

// Throws `exception` (consumed) into the coroutine unless already resolved.
void abort_registration(const Registration& registration, runtime::RuntimeState& state,
                        binding::OwnedRef exception) noexcept;

// The job that resumes the coroutine, for the one party that resolved the
// registration: the coroutine, its Context and its abort handle move into it.
work::Job* make_send_job(WaiterRegistration& registration, binding::OwnedRef value) noexcept;
work::Job* make_throw_job(WaiterRegistration& registration, binding::OwnedRef exception) noexcept;

// A TimerJob for an expired entry: its run fires the registration at index 0.
work::Job* new_timer_job(runtime::TimerEntry<Registration> entry) noexcept;

}  // namespace korvane::events
