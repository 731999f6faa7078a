// Conversions from Python objects used across the module, with the
// interpreter's own errors where it has them. Each returns 0, or -1 with an
// exception set; the arg_* forms add the parameter's note on failure.
// Attached threads only.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "binding/ref.hpp"

namespace korvane::binding {

inline constexpr const char* out_of_range_message =
    "out of range integral type conversion attempted";

// An int or index object as an unsigned 64-bit value: TypeError for a
// non-integer, OverflowError for a negative or too large value.
int convert_u64(PyObject* obj, std::uint64_t* out) noexcept;
// The same, narrowed to the machine word.
int convert_usize(PyObject* obj, std::size_t* out) noexcept;
// The same, narrowed to 32 bits: OverflowError "out of range integral type
// conversion attempted" for a value that fits 64 bits but not 32.
int convert_u32(PyObject* obj, std::uint32_t* out) noexcept;
// An index object as a C long, then narrowed to 0..255.
int convert_u8(PyObject* obj, std::uint8_t* out) noexcept;
// Exactly True or False, or a numpy boolean scalar taken by its truth value.
int convert_bool_strict(PyObject* obj, bool* out) noexcept;

int arg_u64(PyObject* obj, const char* name, std::uint64_t* out) noexcept;
int arg_usize(PyObject* obj, const char* name, std::size_t* out) noexcept;
int arg_u32(PyObject* obj, const char* name, std::uint32_t* out) noexcept;
int arg_bool_strict(PyObject* obj, const char* name, bool* out) noexcept;

// Takes the pending exception, clearing the indicator; when none is set, a
// SystemError "attempted to fetch exception but none was set" stands in.
OwnedRef fetch_exception() noexcept;

// Raises the C library's description of `err` as RuntimeError:
// "<strerror> (os error <err>)". Returns -1.
int raise_os_error_value(int err) noexcept;

}  // namespace korvane::binding
