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

// Makes an object immortal by writing its free-threaded header: no owning
// thread, the immortal local count, no shared count.
inline void compat_make_immortal(PyObject* obj) noexcept {
    obj->ob_tid = 0;
    obj->ob_ref_local = UINT32_MAX;
    obj->ob_ref_shared = 0;
}

}  // namespace korvane::binding
