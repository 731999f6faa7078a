#include "runtime/driver.hpp"

#include <errno.h>
#include <sys/uio.h>
#include <unistd.h>

#include <mutex>

#include "binding/args.hpp"
#include "binding/convert.hpp"
#include "binding/fatal.hpp"
#include "binding/once.hpp"
#include "binding/text.hpp"
#include "events/waiter.hpp"
#include "runtime/runtime_state.hpp"
#include "work/pool.hpp"

namespace korvane::runtime {
namespace {

using binding::OwnedRef;

// One payload for the four coroutine step kinds; the kind table tells send
// from throw and whether the Context is entered.
struct CoroStep {
    OwnedRef coro;
    OwnedRef context;  // empty: no Context
    OwnedRef arg;      // value to send, or exception to throw
    AbortHandle handle;
};

struct CallbackPayload {
    OwnedRef callable;
};

void step_send(work::Job* job, work::WorkerContext& context) noexcept;
void step_send_in_context(work::Job* job, work::WorkerContext& context) noexcept;
void step_throw(work::Job* job, work::WorkerContext& context) noexcept;
void step_throw_in_context(work::Job* job, work::WorkerContext& context) noexcept;
void run_callback(work::Job* job, work::WorkerContext& context) noexcept;

const work::JobKind send_job_kind{work::job_delete<CoroStep>, step_send};
const work::JobKind context_send_job_kind{work::job_delete<CoroStep>, step_send_in_context};
const work::JobKind throw_job_kind{work::job_delete<CoroStep>, step_throw};
const work::JobKind context_throw_job_kind{work::job_delete<CoroStep>, step_throw_in_context};
const work::JobKind callback_job_kind{work::job_delete<CallbackPayload>, run_callback};

binding::OnceCell throw_name_cell;

PyObject* throw_name() noexcept {
    return binding::interned_name(throw_name_cell, "throw");
}

// ---- the unhandled-failure report

// Serialises report lines on descriptor 1; taken only while detached, around
// a write and nothing else.
std::mutex stdout_lock;

// Writes the parts as one line, in as few writes as the descriptor takes.
void write_line_whole(iovec* parts, int count) noexcept {
    PyThreadState* saved = PyEval_SaveThread();
    {
        std::lock_guard lock(stdout_lock);
        while (count > 0) {
            ssize_t n = ::writev(1, parts, count);
            if (n < 0) {
                if (errno == EINTR) continue;
                break;  // closed or failing: the line is dropped
            }
            auto written = static_cast<std::size_t>(n);
            while (count > 0 && written >= parts->iov_len) {
                written -= parts->iov_len;
                ++parts;
                --count;
            }
            if (count > 0) {
                parts->iov_base = static_cast<char*>(parts->iov_base) + written;
                parts->iov_len -= written;
            }
        }
    }
    PyEval_RestoreThread(saved);
}

enum class StepKind { send, throw_ };

bool ends_the_process(PyObject* exception) noexcept {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
    return PyErr_GivenExceptionMatches(type, PyExc_SystemExit) ||
           PyErr_GivenExceptionMatches(type, PyExc_KeyboardInterrupt);
}

// The repr as UTF-8 with NULs kept and lone surrogates written as
// backslash escapes, so that neither cuts the line nor fails it.
OwnedRef repr_bytes(PyObject* obj) noexcept {
    OwnedRef shown = binding::repr_or_unprintable(obj);
    if (!shown) return OwnedRef();
    OwnedRef bytes =
        OwnedRef::steal(PyUnicode_AsEncodedString(shown.get(), "utf-8", "backslashreplace"));
    if (!bytes) PyErr_WriteUnraisable(obj);
    return bytes;
}

void report_unhandled(PyObject* coro, StepKind kind) noexcept {
    OwnedRef exception = binding::fetch_exception();
    static const char send_prefix[] = "UNHANDLED COROUTINE ERROR ";
    static const char throw_prefix[] = "UNHANDLED COROUTINE THROW ";
    static const char unprintable[] = "<unprintable object>";
    static_assert(sizeof(send_prefix) == sizeof(throw_prefix));
    OwnedRef shown = repr_bytes(coro);
    iovec parts[3];
    const char* prefix = kind == StepKind::send ? send_prefix : throw_prefix;
    parts[0] = {const_cast<char*>(prefix), sizeof(send_prefix) - 1};
    if (shown) {
        parts[1] = {PyBytes_AS_STRING(shown.get()),
                    static_cast<std::size_t>(PyBytes_GET_SIZE(shown.get()))};
    } else {
        parts[1] = {const_cast<char*>(unprintable), sizeof(unprintable) - 1};
    }
    parts[2] = {const_cast<char*>("\n"), 1};
    write_line_whole(parts, 3);
    // The interpreter's print of a SystemExit ends the process, which it
    // must not do from a worker (it crashes there); KeyboardInterrupt is
    // displayed alike, so neither stops anything but its own task.
    if (kind == StepKind::send || ends_the_process(exception.get())) {
        PyErr_DisplayException(exception.get());
    } else {
        PyErr_SetRaisedException(exception.clone().release());
        PyErr_PrintEx(0);
    }
}

// ---- steps

void end_task(const CoroStep& step) noexcept {
    if (step.handle) task_ended(step.handle);
}

TaskParts parts_of(const CoroStep& step) noexcept {
    return {step.coro.get(), step.context.get(), &step.handle};
}

void hand_to_register_yield(PyObject* runtime, const CoroStep& step, PyObject* yielded) noexcept {
    OwnedRef error;
    if (register_yield(runtime, parts_of(step), yielded, &error) < 0) {
        throw_back(runtime, parts_of(step), std::move(error));
    }
}

void enter_context(PyObject* context) noexcept {
    if (PyContext_Enter(context) < 0) KORVANE_FATAL_PY("cannot enter a task's context");
}

void exit_context(PyObject* context) noexcept {
    if (PyContext_Exit(context) < 0) KORVANE_FATAL_PY("cannot leave a task's context");
}

// What a send step does with its record once the coroutine has been resumed.
enum class Then {
    // Queue it again, behind what this worker holds: the coroutine yielded None.
    requeue,
    // Queue it again on this worker's own deque: a checkpoint resumed.
    resume_here,
    // Free it: the task ended, or its next step is another job.
    free,
};

// A checkpoint resolves at once, with None to send, so the step's own
// record carries the task on; only an abort or an error needs a throw job.
Then settle_checkpoint(PyObject* runtime, CoroStep& step, PyObject* yielded) noexcept {
    OwnedRef error;
    switch (take_checkpoint(yielded, &step.handle, &error)) {
        case 1:
            if (step.arg.get() != Py_None) step.arg = OwnedRef::none();
            return Then::resume_here;
        case 0:
            throw_back(runtime, parts_of(step), cancelled_error());
            return Then::free;
        default:
            throw_back(runtime, parts_of(step), std::move(error));
            return Then::free;
    }
}

// Resumes the coroutine once and settles the outcome.
Then send_once(PyObject* runtime, CoroStep& step, bool in_context) noexcept {
    PyObject* result = nullptr;
    if (in_context) enter_context(step.context.get());
    PySendResult outcome = PyIter_Send(step.coro.get(), step.arg.get(), &result);
    if (in_context) exit_context(step.context.get());
    OwnedRef yielded = OwnedRef::steal(result);
    switch (outcome) {
        case PYGEN_ERROR:
            report_unhandled(step.coro.get(), StepKind::send);
            break;
        case PYGEN_RETURN:
            yielded.reset();
            break;
        case PYGEN_NEXT:
            if (yielded.get() == Py_None) {
                // Stored only when it changes: step records made together
                // share cache lines, and a store on every step would bounce
                // them between the workers stepping their coroutines.
                if (step.arg.get() != Py_None) step.arg = std::move(yielded);
                return Then::requeue;
            }
            if (events::is_checkpoint(yielded.get())) {
                return settle_checkpoint(runtime, step, yielded.get());
            }
            hand_to_register_yield(runtime, step, yielded.get());
            return Then::free;
    }
    end_task(step);
    return Then::free;
}

void step_send_common(work::Job* job, work::WorkerContext& context, bool in_context) noexcept {
    auto* runtime = static_cast<PyObject*>(context.runtime);
    RuntimeState& state = runtime_state_of(runtime);
    CoroStep& step = work::payload_of_job<CoroStep>(job);
    for (;;) {
        Then then = send_once(runtime, step, in_context);
        if (then == Then::free) break;
        // With nothing queued, the step's next place in line is first: then
        // it runs again here at once, counted as the job it stands for.
        if (work::nothing_queued_before(context, state)) {
            work::count_own_step(context);
            continue;
        }
        if (then == Then::requeue) {
            // Behind everything this worker holds; the coroutine stays on the
            // worker where the objects it made live, unless a worker with
            // nothing to do steals it.
            work::submit_yield(state, job);
        } else {
            work::submit_local(state, job);
        }
        return;
    }
    work::job_destroy(job);
}

void step_send(work::Job* job, work::WorkerContext& context) noexcept {
    step_send_common(job, context, false);
}

void step_send_in_context(work::Job* job, work::WorkerContext& context) noexcept {
    step_send_common(job, context, true);
}

void finish_throw(PyObject* runtime, const CoroStep& step, OwnedRef value) noexcept {
    if (!value) {
        PyObject* raised = PyErr_Occurred();
        if (raised != nullptr && PyErr_GivenExceptionMatches(raised, PyExc_StopIteration)) {
            PyErr_Clear();  // the coroutine returned
        } else {
            report_unhandled(step.coro.get(), StepKind::throw_);
        }
        end_task(step);
        return;
    }
    hand_to_register_yield(runtime, step, value.get());
}

void step_throw_common(work::Job* job, work::WorkerContext& context, bool in_context) noexcept {
    auto* runtime = static_cast<PyObject*>(context.runtime);
    CoroStep& step = work::payload_of_job<CoroStep>(job);
    OwnedRef copy;
    if (in_context) {
        // A fresh copy per throw: what the coroutine sets while handling the
        // thrown exception is not seen by later steps.
        copy = OwnedRef::steal(PyContext_Copy(step.context.get()));
        if (!copy) KORVANE_FATAL_PY("cannot copy a task's context");
        enter_context(copy.get());
    }
    PyObject* call_args[] = {step.coro.get(), step.arg.get()};
    OwnedRef value =
        OwnedRef::steal(PyObject_VectorcallMethod(throw_name(), call_args, 2, nullptr));
    if (in_context) exit_context(copy.get());
    finish_throw(runtime, step, std::move(value));
    copy.reset();
    work::job_destroy(job);
}

void step_throw(work::Job* job, work::WorkerContext& context) noexcept {
    step_throw_common(job, context, false);
}

void step_throw_in_context(work::Job* job, work::WorkerContext& context) noexcept {
    step_throw_common(job, context, true);
}

void run_callback(work::Job* job, work::WorkerContext&) noexcept {
    CallbackPayload& payload = work::payload_of_job<CallbackPayload>(job);
    OwnedRef result = OwnedRef::steal(PyObject_CallNoArgs(payload.callable.get()));
    if (!result) {
        PyErr_SetRaisedException(binding::fetch_exception().release());
        PyErr_WriteUnraisable(nullptr);
    }
    result.reset();
    work::job_destroy(job);
}

// ---- methods

PyObject* one_arg(const binding::Params& params, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) noexcept {
    PyObject* arg = nullptr;
    if (binding::parse_fastcall(params, args, nargs, kwnames, &arg) < 0) return nullptr;
    return arg;
}

PyObject* queue_callback(PyObject* self, PyObject* callback, bool deferred) noexcept {
    work::Job* job = new_callback_job(OwnedRef::borrow(callback));
    if (deferred) {
        work::submit_global(runtime_state_of(self), job);
    } else {
        work::submit_local(runtime_state_of(self), job);
    }
    Py_RETURN_NONE;
}

}  // namespace

work::Job* new_callback_job(OwnedRef callable) noexcept {
    return work::job_new(&callback_job_kind, CallbackPayload{std::move(callable)});
}

work::Job* new_send_job(OwnedRef coro, OwnedRef context, OwnedRef value,
                        AbortHandle handle) noexcept {
    const work::JobKind* kind = context ? &context_send_job_kind : &send_job_kind;
    return work::job_new(
        kind, CoroStep{std::move(coro), std::move(context), std::move(value), std::move(handle)});
}

work::Job* new_throw_job(OwnedRef coro, OwnedRef context, OwnedRef exception,
                         AbortHandle handle) noexcept {
    const work::JobKind* kind = context ? &context_throw_job_kind : &throw_job_kind;
    return work::job_new(kind, CoroStep{std::move(coro), std::move(context), std::move(exception),
                                        std::move(handle)});
}

void throw_back(PyObject* runtime, const TaskParts& task, OwnedRef exception) noexcept {
    work::Job* job = new_throw_job(OwnedRef::borrow(task.coro), OwnedRef::borrow(task.context),
                                   std::move(exception), *task.handle);
    work::submit_local(runtime_state_of(runtime), job);
}

PyObject* runtime_spawn_coro(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) noexcept {
    static const char* const names[] = {"coro"};
    static const binding::Params params{"_spawn_coro", names, 1, 1};
    PyObject* coro = one_arg(params, args, nargs, kwnames);
    if (coro == nullptr) return nullptr;
    RuntimeState& state = runtime_state_of(self);
    OwnedRef context;
    if (state.context) {
        context = OwnedRef::steal(PyContext_CopyCurrent());
        if (!context) KORVANE_FATAL_PY("cannot copy the current context");
    }
    work::submit_local(state, new_send_job(OwnedRef::borrow(coro), std::move(context),
                                           OwnedRef::none(), AbortHandle()));
    Py_RETURN_NONE;
}

PyObject* runtime_call_soon(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) noexcept {
    static const char* const names[] = {"callback"};
    static const binding::Params params{"_call_soon", names, 1, 1};
    PyObject* callback = one_arg(params, args, nargs, kwnames);
    if (callback == nullptr) return nullptr;
    return queue_callback(self, callback, false);
}

PyObject* runtime_call_soon_deferred(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) noexcept {
    static const char* const names[] = {"callback"};
    static const binding::Params params{"_call_soon_deferred", names, 1, 1};
    PyObject* callback = one_arg(params, args, nargs, kwnames);
    if (callback == nullptr) return nullptr;
    return queue_callback(self, callback, true);
}

}  // namespace korvane::runtime
