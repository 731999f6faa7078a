// TaskCtl: the payload of a BlockingTaskCtl, through which a blocking call is cancelled. The pool
// thread opens it with its identifier before the call and closes it after; abort() from any
// attached thread raises CancelledError in that thread only while it is open, so it never reaches
// a later task of the thread. Owner: the BlockingTaskCtl object.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace korvane::blocking {

struct TaskCtl {
    std::atomic<std::size_t> thread_ident{0};  // 0 until a pool thread takes the task
    // task_ctl_closed | task_ctl_aborted | aborts in flight * task_ctl_abort_unit
    std::atomic<std::uint32_t> phase{0};
};

inline constexpr std::uint32_t task_ctl_closed = 1;   // the call has returned
inline constexpr std::uint32_t task_ctl_aborted = 2;  // some abort marked the thread
inline constexpr std::uint32_t task_ctl_abort_unit = 4;

TaskCtl& task_ctl_of(PyObject* ctl) noexcept;

// A new BlockingTaskCtl, not yet opened. Fatal when it cannot be made.
PyObject* new_task_ctl() noexcept;

// Opens the handle for the calling pool thread, identified by `ident`. Just before the call.
void task_ctl_open(TaskCtl& ctl, std::size_t ident) noexcept;

// Closes the handle once the call has returned, on the thread that opened it: waits, detached,
// for aborts already past their check, then takes back a CancelledError any of them left pending
// on this thread. Attached, with no exception set. Not noexcept: see pool.cpp.
void task_ctl_close(TaskCtl& ctl);

// BlockingTaskCtl.abort(): CancelledError for the open handle's thread; nothing before the handle
// is opened or after it is closed. Any attached thread, any number of times.
void task_ctl_abort(TaskCtl& ctl) noexcept;

}  // namespace korvane::blocking
