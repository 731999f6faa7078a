#include "module/classes.hpp"

#include <atomic>

#include "binding/compat.hpp"
#include "binding/fatal.hpp"
#include "binding/ref.hpp"
#include "module/class_defs.hpp"

namespace korvane::module {
namespace {

struct ClassEntry {
    const char* name;
    const binding::ClassDef* (*def)() noexcept;
    std::atomic<PyTypeObject*> cell;
};

ClassEntry classes[] = {
    {"BlockingTaskCtl", blocking_task_ctl_class_def, {nullptr}},
    {"Event", event_class_def, {nullptr}},
    {"Waiter", waiter_class_def, {nullptr}},
    {"Result", result_class_def, {nullptr}},
    {"ScheduledIO", scheduled_io_class_def, {nullptr}},
    {"Runtime", runtime_class_def, {nullptr}},
};

ClassEntry& entry(ClassId id) noexcept {
    return classes[static_cast<int>(id)];
}

// A class is kept for the process, and its type object and the functions
// in its dictionary are counted by every instance made and freed and every
// method looked up, on every worker: immortal, their counts are left alone
// instead of bouncing between the cores that step coroutines. This thread
// made them all, so it owns them.
void make_class_immortal(PyObject* type) noexcept {
    (void)binding::compat_make_immortal_if_owned(type);
    binding::OwnedRef dict =
        binding::OwnedRef::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(type)));
    if (!dict) KORVANE_FATAL_PY("cannot read a class's dictionary");
    Py_BEGIN_CRITICAL_SECTION(dict.get());
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict.get(), &pos, &key, &value)) {
        (void)binding::compat_make_immortal_if_owned(value);
        if (PyObject_TypeCheck(value, &PyStaticMethod_Type)) {
            // What the class attribute gives: the wrapped function.
            binding::OwnedRef function =
                binding::OwnedRef::steal(PyObject_GetAttrString(value, "__func__"));
            if (!function) KORVANE_FATAL_PY("cannot read a static method's function");
            (void)binding::compat_make_immortal_if_owned(function.get());
        }
    }
    Py_END_CRITICAL_SECTION();
}

}  // namespace

const char* class_name(ClassId id) noexcept {
    return entry(id).name;
}

PyTypeObject* class_type_object(ClassId id) noexcept {
    ClassEntry& e = entry(id);
    // acquire: pairs with the release of the winning compare-and-swap below.
    PyTypeObject* current = e.cell.load(std::memory_order_acquire);
    if (current != nullptr) return current;
    PyObject* made = binding::compat_type_from_def(*e.def());
    if (made == nullptr) {
        binding::OwnedRef cause = binding::OwnedRef::steal(PyErr_GetRaisedException());
        PyErr_Format(PyExc_RuntimeError, "An error occurred while initializing class %s", e.name);
        binding::OwnedRef error = binding::OwnedRef::steal(PyErr_GetRaisedException());
        PyException_SetCause(error.get(), cause.release());
        PyErr_SetRaisedException(error.release());
        return nullptr;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(made);
    PyTypeObject* expected = nullptr;
    // release: publishes the finished type object; acquire on failure: we use
    // the winner's object instead.
    if (e.cell.compare_exchange_strong(expected, type, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
        make_class_immortal(made);
        return type;
    }
    Py_DECREF(made);
    return expected;
}

PyTypeObject* class_type(ClassId id) noexcept {
    PyTypeObject* type = class_type_object(id);
    if (type == nullptr) KORVANE_FATAL_PY("cannot create a class type object");
    return type;
}

}  // namespace korvane::module
