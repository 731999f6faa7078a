// Text of Python objects for messages and reports. Attached only.
#pragma once

#include <Python.h>

#include "binding/ref.hpp"

namespace korvane::binding {

// repr(obj), the str itself: NULs and lone surrogates in it are kept. When
// repr() raises (or returns no str), its exception goes to the unraisable
// hook with `obj`, and "<unprintable {type} object>" (or "<unprintable
// object>") stands in its place. Null, with nothing set, only when not even
// that text can be made.
OwnedRef repr_or_unprintable(PyObject* obj) noexcept;

}  // namespace korvane::binding
