// The module's three exception types, created on first use and kept for the
// process, and lazy error values that name a type and a message and become
// Python objects only when raised. Attached threads only.
#pragma once

#include <Python.h>

#include "binding/ref.hpp"

namespace korvane::errors {

// Borrowed type objects, valid for the rest of the process.
PyObject* cancelled_error_type() noexcept;
PyObject* already_initialized_error_type() noexcept;
PyObject* not_initialized_error_type() noexcept;

// An error not yet raised: its type's getter and an optional message.
struct ErrorValue {
    PyObject* (*type)() noexcept;
    const char* message;  // null: raised with no arguments
};

inline ErrorValue new_cancelled_error(const char* message) noexcept {
    return {cancelled_error_type, message};
}
inline ErrorValue new_not_initialized_error() noexcept {
    return {not_initialized_error_type, nullptr};
}
inline ErrorValue new_already_initialized_error() noexcept {
    return {already_initialized_error_type, nullptr};
}

inline constexpr const char* aborted_message = "Execution aborted";

// Raises the error into the interpreter; returns -1.
int raise_error(const ErrorValue& error) noexcept;
// The exception instance the error would raise (never null).
binding::OwnedRef error_exception(const ErrorValue& error) noexcept;

}  // namespace korvane::errors
