#include "blocking/task_ctl.hpp"

#include "binding/object.hpp"
#include "errors/errors.hpp"

namespace korvane::blocking {

// Why a second word beside the identifier: PyThreadState_SetAsyncExc marks a thread, not a call,
// and a mark the call returns before raising stays pending on the thread. An abort that read the
// identifier must therefore either be seen by the closing thread (counted in flight, and the mark
// taken back) or see the handle closed and do nothing. Both sides go through `phase`: an abort
// counts itself in with a compare-and-swap that fails once `closed` is set; the close sets
// `closed` and waits for the count to drain. SetAsyncExc stops the world in the free-threaded
// interpreter, so the closing thread waits detached.

TaskCtl& task_ctl_of(PyObject* ctl) noexcept {
    return binding::payload_of<TaskCtl>(ctl);
}

void task_ctl_open(TaskCtl& ctl, std::size_t ident) noexcept {
    // release: pairs with the acquire load in task_ctl_abort.
    ctl.thread_ident.store(ident, std::memory_order_release);
}

// Not noexcept and without RAII: the wait re-attaches, where a finalizing interpreter may end
// the thread (see pool.cpp).
void task_ctl_close(TaskCtl& ctl) {
    // acq_rel: pairs with the aborts' compare-and-swap (they fail from here on) and their
    // release decrements, whose marks we then see.
    std::uint32_t phase =
        ctl.phase.fetch_or(task_ctl_closed, std::memory_order_acq_rel) | task_ctl_closed;
    if (phase >= task_ctl_abort_unit) {
        PyThreadState* saved = PyEval_SaveThread();
        while (phase >= task_ctl_abort_unit) {
            ctl.phase.wait(phase, std::memory_order_acquire);  // pairs with the abort's notify
            // acquire: pairs with the abort's release decrement.
            phase = ctl.phase.load(std::memory_order_acquire);
        }
        PyEval_RestoreThread(saved);
    }
    if ((phase & task_ctl_aborted) != 0) {
        // relaxed: this thread stored the identifier itself.
        const std::size_t ident = ctl.thread_ident.load(std::memory_order_relaxed);
        (void)PyThreadState_SetAsyncExc(static_cast<unsigned long>(ident), nullptr);
    }
}

void task_ctl_abort(TaskCtl& ctl) noexcept {
    // acquire: pairs with the release store in task_ctl_open.
    const std::size_t ident = ctl.thread_ident.load(std::memory_order_acquire);
    if (ident == 0) return;
    // relaxed: only a first guess for the compare-and-swap below.
    std::uint32_t phase = ctl.phase.load(std::memory_order_relaxed);
    do {
        if ((phase & task_ctl_closed) != 0) return;
        // acq_rel: pairs with task_ctl_close's fetch_or; on failure relaxed, we only retry.
    } while (
        !ctl.phase.compare_exchange_weak(phase, (phase | task_ctl_aborted) + task_ctl_abort_unit,
                                         std::memory_order_acq_rel, std::memory_order_relaxed));
    (void)PyThreadState_SetAsyncExc(static_cast<unsigned long>(ident),
                                    errors::cancelled_error_type());
    // release: the mark is set before the closing thread, acquiring this, takes it back.
    const std::uint32_t before =
        ctl.phase.fetch_sub(task_ctl_abort_unit, std::memory_order_release);
    if ((before & task_ctl_closed) != 0) ctl.phase.notify_all();
}

}  // namespace korvane::blocking
