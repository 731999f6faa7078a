// The poll loop: Runtime._run on the caller's thread (the loop thread).
// Creates the epoll set and eventfd, publishes the handles, starts the
// workers, then waits, dispatches and expires timers until stopped, and
// tears everything down again before it returns.
#pragma once

#include <Python.h>

namespace korvane::runtime {

PyObject* runtime_run(PyObject* self, PyObject* unused) noexcept;

}  // namespace korvane::runtime
