// The six classes' type objects: each is created from its description on
// first use and kept in a process-wide cell for the rest of the process.
// Attached threads only.
#pragma once

#include <Python.h>

#include "binding/compat.hpp"

namespace korvane::module {

enum class ClassId { BlockingTaskCtl, Event, Waiter, Result, ScheduledIO, Runtime };

// The type object (borrowed, never released), or null with RuntimeError
// "An error occurred while initializing class <name>" set, caused by the
// interpreter's error.
PyTypeObject* class_type_object(ClassId id) noexcept;

// The same for callers outside the exec step: a failure is reported to the
// unraisable hook and ends the process.
PyTypeObject* class_type(ClassId id) noexcept;

const char* class_name(ClassId id) noexcept;

}  // namespace korvane::module
