// What a yielded object means: None asks to be stepped again; a Waiter asks
// to be resumed when its events fire, its timeout passes, or at once for a
// Waiter without events; anything else is thrown back as a TypeError.
#include <Python.h>

#include <optional>

#include "binding/convert.hpp"
#include "binding/fatal.hpp"
#include "binding/ref.hpp"
#include "binding/text.hpp"
#include "errors/errors.hpp"
#include "events/event.hpp"
#include "events/waiter.hpp"
#include "runtime/driver.hpp"
#include "runtime/runtime_state.hpp"
#include "work/pool.hpp"

namespace korvane::runtime {
namespace {

using binding::OwnedRef;
using events::Registration;
using events::WaiterState;

OwnedRef not_drivable_error(PyObject* yielded) noexcept {
    OwnedRef shown = binding::repr_or_unprintable(yielded);
    if (!shown) {
        PyErr_NoMemory();
    } else {
        PyErr_Format(PyExc_TypeError,
                     "cannot await %U on the korvane runtime: coroutines may only yield korvane "
                     "`Waiter` objects (a stock `asyncio.Future` yields itself and is not "
                     "drivable here)",
                     shown.get());
    }
    return binding::fetch_exception();
}

WaiterState& handle_waiter(const AbortHandle& handle) noexcept {
    return events::waiter_state_of(handle->object.get());
}

// `results`, made beforehand for a wait-for-all, moves into the record.
Registration new_registration(const TaskParts& task, std::size_t events,
                              std::optional<events::ResultSlots>& results,
                              sync::Arc<events::AbortCell> cell, AbortHandle handle,
                              bool timed = false) noexcept {
    Registration r = Registration::make();
    r->all_of = events >= 2;
    r->timed = timed;
    if (r->all_of) {
        r->results.emplace(std::move(*results));
        r->pending.store(static_cast<std::uint32_t>(events), std::memory_order_relaxed);
    }
    r->abort_cell = std::move(cell);
    r->coro = OwnedRef::borrow(task.coro);
    r->context = OwnedRef::borrow(task.context);
    r->handle = std::move(handle);
    return r;
}

// A wait that cannot be queued everywhere (no room to be had on an Event or
// in the timer heap) ends with MemoryError at its await, unless it has been
// resumed already.
void end_wait_short_of_memory(const Registration& r, RuntimeState& state) noexcept {
    PyErr_NoMemory();
    events::abort_registration(r, state, binding::fetch_exception());
}

}  // namespace

OwnedRef cancelled_error() noexcept {
    return errors::error_exception(errors::new_cancelled_error(errors::aborted_message));
}

int take_checkpoint(PyObject* yielded, AbortHandle* handle, OwnedRef* error) noexcept {
    WaiterState& waiter = events::waiter_state_of(yielded);
    std::uint8_t unregistered = 0;
    // acq_rel: as for any Waiter in register_yield.
    if (!waiter.registered.compare_exchange_strong(unregistered, 1, std::memory_order_acq_rel,
                                                   std::memory_order_relaxed)) {
        PyErr_SetString(PyExc_RuntimeError, "Waiter already registered");
        *error = binding::fetch_exception();
        return -1;
    }
    if (*handle) {
        // The previous handle governs nothing any more: let go of its
        // registration, which would otherwise keep it and the coroutine
        // alive (the two reference each other).
        handle_waiter(*handle).registration_slot.clear();
    }
    if (handle->is_unique()) {
        // Only this step holds the handle: it takes the new Waiter in place,
        // and the step's record, which may share a cache line with records
        // stepped on other workers, is left unwritten.
        (*handle)->object = OwnedRef::borrow(yielded);
    } else {
        *handle = AbortHandle::make_on_line(ObjectHolder{OwnedRef::borrow(yielded)});
    }
    // seq_cst: Waiter.abort stores the flag before it loads the slot, and a
    // later wait with events stores its registration in this Waiter's slot
    // before it loads the flag: an abort either is seen here or finds that
    // registration (or sets the flag before the wait checks it).
    return waiter.abort_cell->aborted.load(std::memory_order_seq_cst) != 0 ? 0 : 1;
}

int register_yield(PyObject* runtime, const TaskParts& task, PyObject* yielded,
                   OwnedRef* error) noexcept {
    RuntimeState& state = runtime_state_of(runtime);
    if (yielded == Py_None) {
        work::Job* job = new_send_job(OwnedRef::borrow(task.coro), OwnedRef::borrow(task.context),
                                      OwnedRef::none(), *task.handle);
        work::submit_yield(state, job);
        return 0;
    }
    if (!events::is_waiter(yielded)) {
        *error = not_drivable_error(yielded);
        return -1;
    }
    WaiterState& waiter = events::waiter_state_of(yielded);
    const std::size_t n = waiter.events.size();
    // A wait-for-all's results are made before anything else: a wait whose
    // results cannot be had fails at its await with MemoryError and leaves
    // the Waiter as it was.
    std::optional<events::ResultSlots> results;
    if (n >= 2) {
        results.emplace();
        if (events::new_result_slots(n, &*results) < 0) {
            *error = binding::fetch_exception();
            return -1;
        }
    }
    if (n == 0) {
        // A checkpoint: resolved here, with a new job that carries this
        // Waiter as the task's abort handle.
        AbortHandle handle = *task.handle;
        int resumed = take_checkpoint(yielded, &handle, error);
        if (resumed < 0) return -1;
        OwnedRef coro = OwnedRef::borrow(task.coro);
        OwnedRef context = OwnedRef::borrow(task.context);
        work::submit_local(state, resumed != 0
                                      ? new_send_job(std::move(coro), std::move(context),
                                                     OwnedRef::none(), std::move(handle))
                                      : new_throw_job(std::move(coro), std::move(context),
                                                      cancelled_error(), std::move(handle)));
        return 0;
    }
    std::uint8_t unregistered = 0;
    // acq_rel: publishes the claim to the Waiter's iteration slot (acquire
    // load) before anything can resume the task.
    if (!waiter.registered.compare_exchange_strong(unregistered, 1, std::memory_order_acq_rel,
                                                   std::memory_order_relaxed)) {
        // One Waiter object yielded twice (or by two tasks at once): the
        // first registration stands; the second yield gets the error.
        PyErr_SetString(PyExc_RuntimeError, "Waiter already registered");
        *error = binding::fetch_exception();
        return -1;
    }

    Registration r;
    if (*task.handle) {
        WaiterState& governing = handle_waiter(*task.handle);
        r = new_registration(task, n, results, governing.abort_cell, *task.handle,
                             waiter.timeout.has_value());
        governing.registration_slot.store(r);
        // seq_cst: after the slot store above, against Waiter.abort's flag
        // store before its slot load (either sees the other).
        if (governing.abort_cell->aborted.load(std::memory_order_seq_cst) != 0) {
            events::abort_registration(r, state, cancelled_error());
            return 0;
        }
    } else {
        r = new_registration(task, n, results, sync::Arc<events::AbortCell>::make(), AbortHandle(),
                             waiter.timeout.has_value());
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (!events::event_add_waiter(waiter.events[i].get(), runtime, r, i)) {
            end_wait_short_of_memory(r, state);
            return 0;
        }
    }
    if (waiter.timeout) {
        Micros deadline = elapsed_micros(state.clock_epoch) + *waiter.timeout;
        if (!state.timer_heap.push({deadline, r})) {
            end_wait_short_of_memory(r, state);
            return 0;
        }
        if (auto wake = state.wake_handle.load()) (void)wake_poller(wake->fd);
    }
    return 0;
}

void task_ended(const AbortHandle& handle) noexcept {
    // The task's last registration is resolved: abort() on the handle finds
    // nothing to throw into either way, and emptying the slot breaks the
    // handle <-> registration cycle that keeps the coroutine alive.
    handle_waiter(handle).registration_slot.clear();
}

}  // namespace korvane::runtime
