// The process-wide runtime registry behind get_runtime/set_runtime, and the
// cached imports of sys and threading. Attached threads only.
#pragma once

#include <Python.h>

namespace korvane::module {

// The installed runtime (borrowed; the cell holds it for the rest of the
// process), or null when none is installed.
PyObject* installed_runtime() noexcept;

// The module or null with the import's error set; a failed import leaves the
// cell empty so that the next use imports again.
PyObject* cached_sys() noexcept;
PyObject* cached_threading() noexcept;

PyObject* get_runtime(PyObject* module, PyObject* unused) noexcept;
PyObject* set_runtime(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept;

}  // namespace korvane::module
