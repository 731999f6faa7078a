/*
 * Creates the module's exception types on demand and turns ErrorValues into real exceptions. Each
 * getter hands its own cell to exception_type, which builds the type in the cell's initializer.
 * raise_error calls the stored getter and leaves the exception pending; error_exception goes
 * through it and takes that exception back out.
 */
#include "errors/errors.hpp"

#include "binding/convert.hpp"
#include "binding/fatal.hpp"
#include "binding/once.hpp"

namespace korvane::errors {
namespace {

binding::OnceCell cancelled_cell;
binding::OnceCell already_initialized_cell;
binding::OnceCell not_initialized_cell;

// Failing to create the type is fatal, so callers need no null check.
PyObject* exception_type(binding::OnceCell& cell, const char* qualified, const char* doc,
                         PyObject* base) noexcept {
    return cell.get_or_init([&]() noexcept {
        PyObject* type = PyErr_NewExceptionWithDoc(qualified, doc, base, nullptr);
        if (type == nullptr) KORVANE_FATAL_PY("cannot create an exception type");
        return type;
    });
}

}  // namespace

PyObject* cancelled_error_type() noexcept {
    // Derives from BaseException, so a plain `except Exception` in Python code does not swallow a
    // cancellation.
    return exception_type(cancelled_cell, "_korvane.CancelledError", "CancelledError",
                          PyExc_BaseException);
}

PyObject* already_initialized_error_type() noexcept {
    return exception_type(already_initialized_cell, "_korvane.RuntimeAlreadyInitializedError",
                          "RuntimeAlreadyInitializedError", PyExc_RuntimeError);
}

PyObject* not_initialized_error_type() noexcept {
    return exception_type(not_initialized_cell, "_korvane.RuntimeNotInitializedError",
                          "RuntimeNotInitializedError", PyExc_RuntimeError);
}

int raise_error(const ErrorValue& error) noexcept {
    PyObject* type = error.type();
    // An empty tuple makes PyErr_SetObject build the exception with no arguments.
    binding::OwnedRef arg = error.message != nullptr
                                ? binding::OwnedRef::steal(PyUnicode_FromString(error.message))
                                : binding::OwnedRef::steal(PyTuple_New(0));
    // The failed allocation has already set MemoryError, which is raised in place of the requested
    // error.
    if (!arg) return -1;
    PyErr_SetObject(type, arg.get());
    return -1;
}

binding::OwnedRef error_exception(const ErrorValue& error) noexcept {
    raise_error(error);
    return binding::fetch_exception();
}

}  // namespace korvane::errors
