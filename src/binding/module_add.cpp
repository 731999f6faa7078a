/*
 * Sets a module attribute and lists its name in __all__, creating that list when the module has
 * none.
 */
#include "binding/module_add.hpp"

#include "binding/fatal.hpp"

namespace korvane::binding {
namespace {

// The module's __all__ list, created when missing; null with an error set.
OwnedRef module_all(PyObject* module) noexcept {
    OwnedRef all = OwnedRef::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        // Only a missing attribute leads to a new list; any other lookup error goes to the caller.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return {};
        PyErr_Clear();
        all = OwnedRef::steal(PyList_New(0));
        if (!all) return {};
        // Stored on the module before it is returned, so later calls append to the same list.
        if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return {};
        return all;
    }
    if (!PyList_Check(all.get())) {
        PyErr_SetString(PyExc_TypeError, "module's __all__ is not a list");
        return {};
    }
    return all;
}

}  // namespace

int module_add(PyObject* module, const char* name, OwnedRef value) noexcept {
    OwnedRef all = module_all(module);
    if (!all) return -1;
    OwnedRef text = OwnedRef::steal(PyUnicode_FromString(name));
    if (!text) KORVANE_FATAL_PY("cannot create a name string");
    // Names are not checked for duplicates: adding one twice replaces the attribute but lists the
    // name twice.
    if (PyList_Append(all.get(), text.get()) < 0) KORVANE_FATAL_PY("cannot append to __all__");
    return PyObject_SetAttr(module, text.get(), value.get());
}

}  // namespace korvane::binding
