// Adding a name to a module: the value becomes an attribute and the name is
// appended to the module's __all__ (created on first use). Attached only.
#pragma once

#include <Python.h>

#include "binding/ref.hpp"

namespace korvane::binding {

// Returns 0, or -1 with the error set; a failed append is fatal.
int module_add(PyObject* module, const char* name, OwnedRef value) noexcept;

}  // namespace korvane::binding
