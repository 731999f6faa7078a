// Native payloads kept directly behind the Python object header, and the
// deallocation shape shared by every class of the module.
#pragma once

#include <Python.h>

#include <new>

namespace korvane::binding {

template <class T>
struct PyBox {
    PyObject_HEAD T payload;
};

template <class T>
T& payload_of(PyObject* obj) noexcept {
    return reinterpret_cast<PyBox<T>*>(obj)->payload;
}

// Allocates an instance of `type` (a subclass maybe) through the base
// object's allocation and moves `value` in. Null with an error set on failure;
// `value` is then left to the caller.
template <class T>
PyObject* box_new(PyTypeObject* type, T& value) noexcept {
    PyObject* obj = PyType_GenericAlloc(type, 0);
    if (obj == nullptr) return nullptr;
    new (&payload_of<T>(obj)) T(static_cast<T&&>(value));
    return obj;
}

// The same, with the payload built in place (for payloads that cannot move).
template <class T>
PyObject* box_new_default(PyTypeObject* type) noexcept {
    PyObject* obj = PyType_GenericAlloc(type, 0);
    if (obj == nullptr) return nullptr;
    new (&payload_of<T>(obj)) T();
    return obj;
}

// A fast-call method body as the method table's function type.
template <class F>
PyCFunction as_cfunction(F f) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Destroys the payload, frees the object through its type's free slot and
// lets go of the type reference every heap-type instance holds.
template <class T>
void box_dealloc(PyObject* obj) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    payload_of<T>(obj).~T();
    type->tp_free(obj);
    Py_DECREF(type);
}

}  // namespace korvane::binding
