// Every difference between the interpreter versions the module builds for
// lives here and in the module's entry point (src/module/module.cpp):
// 3.15 creates types and modules from PySlot arrays; 3.13 and 3.14 from
// PyType_Spec and PyModuleDef slots.
#pragma once

#include <Python.h>

#include <cstdint>

#if !defined(Py_GIL_DISABLED)
#error "korvane targets the free-threaded CPython build (Py_GIL_DISABLED)"
#endif

#if PY_VERSION_HEX >= 0x030F0000
#define KORVANE_PY315 1
#else
#define KORVANE_PY315 0
#endif

namespace korvane::binding {

// A class described once, in the version-neutral vocabulary of type slots
// (Py_tp_* ids and values); the compat layer turns it into whatever the
// running interpreter creates types from.
struct ClassDef {
    const char* name;          // "korvane._korvane.Event"
    unsigned long flags;       // Py_TPFLAGS_*
    Py_ssize_t basicsize;      // header plus payload
    const PyType_Slot* slots;  // closed by {0, nullptr}; base, dealloc, doc, new, ...
};

// A new heap type built from the description, or null with an exception set.
PyObject* compat_type_from_def(const ClassDef& def) noexcept;

// Makes an object immortal (the immortal local count of the free-threaded
// header) when the calling thread owns it, and says whether it did. The
// owner changes its local count with plain read-modify-writes, so a store
// from any other thread can be undone by one of them; other threads change
// the shared count at any time, so it is left as it is (zeroing it would
// drop their references).
inline bool compat_make_immortal_if_owned(PyObject* obj) noexcept {
    if (!_Py_IsOwnedByCurrentThread(obj)) return false;
    // relaxed: the owner is the only writer; readers that get the object
    // from a release publication see the store through it.
    _Py_atomic_store_uint32_relaxed(&obj->ob_ref_local, UINT32_MAX);
    return true;
}

}  // namespace korvane::binding
