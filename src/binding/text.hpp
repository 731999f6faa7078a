// Text of Python objects for messages and reports. Attached only.
#pragma once

#include <Python.h>

#include <string>

namespace korvane::binding {

// repr(obj) as UTF-8. When repr() raises, its exception goes to the
// unraisable hook with `obj`, and "<unprintable {type} object>" (or
// "<unprintable object>") stands in its place.
std::string repr_or_unprintable(PyObject* obj) noexcept;

}  // namespace korvane::binding
