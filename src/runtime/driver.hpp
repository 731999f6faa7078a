// The coroutine driver: a task is its coroutine plus an optional contextvars
// Context and an optional abort handle, carried by every step job and
// registration of the task. Steps run on workers, attached.
#pragma once

#include <Python.h>

#include "binding/ref.hpp"
#include "runtime/object_field.hpp"
#include "sync/arc.hpp"
#include "work/job.hpp"

namespace korvane::runtime {

// A task's abort handle: a shared box holding one strong reference to the
// Waiter that governs its cancellation. Empty for tasks that never awaited
// a zero-event Waiter. Only its sole holder (is_unique) may change the
// Waiter it holds.
using AbortHandle = sync::Arc<ObjectHolder>;

// The parts of a task, borrowed from the job or registration that holds it.
struct TaskParts {
    PyObject* coro;
    PyObject* context;          // null: no Context
    const AbortHandle* handle;  // never null; may be empty
};

// A send step: SendJob, or ContextSendJob when `context` is set.
work::Job* new_send_job(binding::OwnedRef coro, binding::OwnedRef context, binding::OwnedRef value,
                        AbortHandle handle) noexcept;
// A throw step: ThrowJob, or ContextThrowJob when `context` is set.
work::Job* new_throw_job(binding::OwnedRef coro, binding::OwnedRef context,
                         binding::OwnedRef exception, AbortHandle handle) noexcept;

// A CallbackJob: calls `callable` with no arguments on a worker; failures
// go to the unraisable hook.
work::Job* new_callback_job(binding::OwnedRef callable) noexcept;

// Queues a throw step of `exception` into the task, on the running worker's
// own queue (submit_local).
void throw_back(PyObject* runtime, const TaskParts& task, binding::OwnedRef exception) noexcept;

// Decides what a yielded object means and arranges the task's resumption.
// Returns 0, or -1 with `*error` set to the error to throw back into the
// coroutine: TypeError for an object that is not a Waiter, RuntimeError for
// a Waiter registered already, MemoryError for a wait-for-all whose results
// cannot be had. Borrowed arguments.
int register_yield(PyObject* runtime, const TaskParts& task, PyObject* yielded,
                   binding::OwnedRef* error) noexcept;

// A task yielded a Waiter without events (a checkpoint), which resolves at
// once: claims the Waiter and makes it the task's abort handle in `*handle`
// (the previous handle lets go of its registration). Nothing is registered:
// an abort that comes later finds no wait to throw into and leaves its flag
// for the task's next wait with events. Returns 1 when the task resumes with
// None, 0 when the Waiter was aborted already (the caller throws
// CancelledError into the task), or -1 with `*error` set when the Waiter was
// registered already (the handle is then unchanged). Borrowed `yielded`.
int take_checkpoint(PyObject* yielded, AbortHandle* handle, binding::OwnedRef* error) noexcept;

// CancelledError("Execution aborted"), to throw into an aborted task.
binding::OwnedRef cancelled_error() noexcept;

// Called on the worker when a task ends (its coroutine returned or raised)
// while it carries an abort handle: lets go of what the handle keeps for it.
void task_ended(const AbortHandle& handle) noexcept;

// Runtime methods.
PyObject* runtime_spawn_coro(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) noexcept;
PyObject* runtime_call_soon(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) noexcept;
PyObject* runtime_call_soon_deferred(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) noexcept;

}  // namespace korvane::runtime
