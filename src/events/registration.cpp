#include "events/registration.hpp"

#include "binding/convert.hpp"
#include "runtime/runtime_state.hpp"
#include "work/pool.hpp"

namespace korvane::events {
namespace {

using binding::OwnedRef;

struct TimerPayload {
    runtime::TimerEntry<Registration> entry;
};

// Who fires: an event, or the wait's own timer, whose entry has left the heap.
enum class FiredBy : std::uint8_t { event, timer };

void fire(const Registration& registration, runtime::RuntimeState& state, std::size_t index,
          OwnedRef value, FiredBy by) noexcept;

void fire_timer_entry(work::Job* job, work::WorkerContext& context) noexcept {
    auto& payload = work::payload_of_job<TimerPayload>(job);
    auto* runtime = static_cast<PyObject*>(context.runtime);
    // The loop already judged the deadline passed.
    fire(payload.entry.registration, runtime::runtime_state_of(runtime), 0, OwnedRef::none(),
         FiredBy::timer);
    work::job_destroy(job);
}

const work::JobKind timer_job_kind{work::job_delete<TimerPayload>, fire_timer_entry};

}  // namespace

WaiterRegistration::~WaiterRegistration() {
    coro.reset();
    context.reset();
    results.reset();
    abort_cell.reset();
    handle.reset();
}

bool registration_ended(const WaiterRegistration& r) noexcept {
    // relaxed, all three: the answer only decides whether a holder may let
    // go of its reference; nothing is read on the strength of it, and the
    // reference count orders the record's release. The record's own field
    // first: the cell is a second block to fetch.
    if (r.all_of ? r.pending.load(std::memory_order_relaxed) == 0
                 : r.fired.load(std::memory_order_relaxed) != 0) {
        return true;
    }
    return r.abort_cell->aborted.load(std::memory_order_relaxed) != 0;
}

// Only the party that resolved the registration builds its job: the fire
// that won `fired` or took `pending` to 0, or the abort that did. Every other
// party, before or after, stops at `fired`, `pending` or the abort flag and
// never reads the task's parts. So they move out instead of being copied,
// and the coroutine goes with its last step, not with the last entry or
// timer that still names the registration; drop_registration releases
// whatever no job took.
work::Job* make_send_job(WaiterRegistration& registration, OwnedRef value) noexcept {
    return runtime::new_send_job(std::move(registration.coro), std::move(registration.context),
                                 std::move(value), std::move(registration.handle));
}

work::Job* make_throw_job(WaiterRegistration& registration, OwnedRef exception) noexcept {
    return runtime::new_throw_job(std::move(registration.coro), std::move(registration.context),
                                  std::move(exception), std::move(registration.handle));
}

namespace {

// The wait was resumed, or is about to be, before its timer: its entry in the
// heap, if it has one, is now only kept to be dropped.
void note_ended_early(const WaiterRegistration& r, runtime::RuntimeState& state) noexcept {
    if (r.timed) state.timer_heap.note_ended();
}

void fire(const Registration& registration, runtime::RuntimeState& state, std::size_t index,
          OwnedRef value, FiredBy by) noexcept {
    WaiterRegistration& r = *registration;
    // acquire: pairs with the release compare-and-swap of Waiter.abort, so a
    // fire after an abort does not touch the counters.
    if (r.abort_cell->aborted.load(std::memory_order_acquire) != 0) return;
    if (r.all_of) {
        // release: this fire's slot store comes before the last fire's read.
        std::uint32_t old = r.pending.fetch_sub(1, std::memory_order_acq_rel);
        if (old == 0) {
            // Resolved already (an abort took pending to 0): undo.
            r.pending.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        (void)store_result(*r.results, std::move(value), index);  // index < events, always
        if (old == 1) {
            if (by == FiredBy::event) note_ended_early(r, state);
            // A list no memory holds ends the wait with MemoryError instead.
            OwnedRef list = fetch_results(*r.results);
            work::submit_local(state, list ? make_send_job(r, std::move(list))
                                           : make_throw_job(r, binding::fetch_exception()));
        }
        return;
    }
    std::uint8_t unfired = 0;
    // release on success: the winner alone goes on to resume the coroutine.
    if (r.fired.compare_exchange_strong(unfired, 1, std::memory_order_acq_rel,
                                        std::memory_order_relaxed)) {
        if (by == FiredBy::event) note_ended_early(r, state);
        work::submit_local(state, make_send_job(r, std::move(value)));
    }
}

}  // namespace

void fire_registration(const Registration& registration, runtime::RuntimeState& state,
                       std::size_t index, OwnedRef value) noexcept {
    fire(registration, state, index, std::move(value), FiredBy::event);
}

void abort_registration(const Registration& registration, runtime::RuntimeState& state,
                        OwnedRef exception) noexcept {
    WaiterRegistration& r = *registration;
    if (r.all_of) {
        // acq_rel: excludes the last fire's decrement; whoever sees the
        // other's value resolves nothing.
        if (r.pending.exchange(0, std::memory_order_acq_rel) == 0) return;
    } else {
        std::uint8_t unfired = 0;
        if (!r.fired.compare_exchange_strong(unfired, 1, std::memory_order_acq_rel,
                                             std::memory_order_relaxed)) {
            return;
        }
    }
    note_ended_early(r, state);
    work::submit_local(state, make_throw_job(r, std::move(exception)));
}

work::Job* new_timer_job(runtime::TimerEntry<Registration> entry) noexcept {
    return work::job_new(&timer_job_kind, TimerPayload{std::move(entry)});
}

}  // namespace korvane::events
