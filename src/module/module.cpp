// The module's entry hooks, its definition and the exec step that fills each
// new module object. The only exported symbols of the extension.
#include <Python.h>

#include "binding/compat.hpp"
#include "binding/module_add.hpp"
#include "binding/object.hpp"
#include "binding/ref.hpp"
#include "errors/errors.hpp"
#include "module/classes.hpp"
#include "module/registry.hpp"
#include "module/version.hpp"

namespace korvane::module {
namespace {

using binding::OwnedRef;

// Bound to each module object (not static), so that __self__ is the module.
PyMethodDef module_functions[] = {
    {"get_runtime", reinterpret_cast<PyCFunction>(get_runtime), METH_NOARGS,
     "get_runtime()\n--\n\n"},
    {"set_runtime", binding::as_cfunction(set_runtime), METH_FASTCALL | METH_KEYWORDS,
     "set_runtime(runtime)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

int add_function(PyObject* module, PyMethodDef* def) noexcept {
    OwnedRef module_name = OwnedRef::steal(PyModule_GetNameObject(module));
    if (!module_name) return -1;
    OwnedRef func = OwnedRef::steal(PyCMethod_New(def, module, module_name.get(), nullptr));
    if (!func) return -1;
    OwnedRef name = OwnedRef::steal(PyObject_GetAttrString(func.get(), "__name__"));
    if (!name) return -1;
    if (!PyUnicode_Check(name.get())) {
        PyErr_SetString(PyExc_TypeError, "function __name__ is not a str");
        return -1;
    }
    const char* text = PyUnicode_AsUTF8(name.get());
    if (text == nullptr) return -1;
    return binding::module_add(module, text, std::move(func));
}

int add_class(PyObject* module, ClassId id) noexcept {
    PyTypeObject* type = class_type_object(id);
    if (type == nullptr) return -1;
    return binding::module_add(module, class_name(id),
                               OwnedRef::borrow(reinterpret_cast<PyObject*>(type)));
}

int add_exception(PyObject* module, const char* name, PyObject* type) noexcept {
    return binding::module_add(module, name, OwnedRef::borrow(type));
}

int module_exec(PyObject* module) noexcept {
    const std::string& version = python_version();
    OwnedRef version_text = OwnedRef::steal(
        PyUnicode_FromStringAndSize(version.data(), static_cast<Py_ssize_t>(version.size())));
    if (!version_text) return -1;
    if (binding::module_add(module, "__version__", std::move(version_text)) < 0) return -1;
    OwnedRef profile = OwnedRef::steal(PyUnicode_FromString("release"));
    if (!profile) return -1;
    if (binding::module_add(module, "__build_profile__", std::move(profile)) < 0) return -1;
    if (add_function(module, &module_functions[0]) < 0) return -1;
    if (add_function(module, &module_functions[1]) < 0) return -1;
    if (add_class(module, ClassId::BlockingTaskCtl) < 0) return -1;
    if (add_exception(module, "CancelledError", errors::cancelled_error_type()) < 0) return -1;
    if (add_exception(module, "RuntimeAlreadyInitializedError",
                      errors::already_initialized_error_type()) < 0) {
        return -1;
    }
    if (add_exception(module, "RuntimeNotInitializedError", errors::not_initialized_error_type()) <
        0) {
        return -1;
    }
    if (add_class(module, ClassId::Event) < 0) return -1;
    if (add_class(module, ClassId::Waiter) < 0) return -1;
    if (add_class(module, ClassId::Result) < 0) return -1;
    if (add_class(module, ClassId::ScheduledIO) < 0) return -1;
    if (add_class(module, ClassId::Runtime) < 0) return -1;
    return 0;
}

}  // namespace
}  // namespace korvane::module

// ---- entry hooks: the one place besides compat.hpp that differs by version ----

#if KORVANE_PY315

namespace {

PyABIInfo module_abi = {1, 0, PyABIInfo_FREETHREADED, 0, 0};

// Entries pointing at static data carry PySlot_STATIC; the GIL entry holds
// an integer (PySlot_INTPTR); the exec entry is a function.
PySlot module_slots[] = {
    {Py_mod_exec, 0, {0}, {reinterpret_cast<void*>(korvane::module::module_exec)}},
    {Py_mod_abi, PySlot_STATIC, {0}, {&module_abi}},
    {Py_mod_gil, PySlot_INTPTR, {0}, {Py_MOD_GIL_NOT_USED}},
    {Py_mod_name, PySlot_STATIC, {0}, {const_cast<char*>("_korvane")}},
    {Py_mod_doc, PySlot_STATIC, {0}, {const_cast<char*>("")}},
    {0, 0, {0}, {nullptr}},
};

// PyModuleDef keeps the legacy slot form; interpreters that load through
// PyInit read these, the export hook hands out the PySlot array above.
PyModuleDef_Slot module_def_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(korvane::module::module_exec)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

}  // namespace

#else

namespace {

PyModuleDef_Slot module_def_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(korvane::module::module_exec)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

}  // namespace

#endif

namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_korvane", "", 0, nullptr, module_def_slots, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" PyMODINIT_FUNC PyInit__korvane(void) {
    return PyModuleDef_Init(&module_def);
}

#if KORVANE_PY315
extern "C" PyMODEXPORT_FUNC PyModExport__korvane(void) {
    return module_slots;
}
#endif
