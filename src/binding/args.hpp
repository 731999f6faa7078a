// Argument extraction for fast calls with keywords and for tp_new's
// (args, kwargs), with the interpreter's standard wording for a missing,
// surplus, unexpected or doubly given argument. Attached threads only.
#pragma once

#include <Python.h>

#include <cstddef>

namespace korvane::binding {

// The parameters of one function: all may be given by position or keyword;
// the first `required` have no default.
struct Params {
    const char* fname;         // as shown in messages: "Runtime.__new__", "store"
    const char* const* names;  // parameter names, in order
    std::size_t count;
    std::size_t required;
};

// Binds vectorcall arguments to `out[0..count)` (borrowed; null where an
// optional parameter was not given). Returns 0, or -1 with TypeError set.
int parse_fastcall(const Params& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** out) noexcept;

// The same for a positional tuple and an optional keyword dict.
int parse_tuple_dict(const Params& params, PyObject* args, PyObject* kwargs,
                     PyObject** out) noexcept;

// Refuses any argument, as a constructor without parameters does.
int parse_none(const char* fname, PyObject* args, PyObject* kwargs) noexcept;

// Adds the note "while processing '<name>'" to the pending exception
// (PEP 678). Returns -1 so that callers can `return add_param_note(...)`.
int add_param_note(const char* name) noexcept;

}  // namespace korvane::binding
