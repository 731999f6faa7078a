// The Python face of BlockingTaskCtl: no constructor, not subclassable, one method abort().
#include <Python.h>

#include "binding/fatal.hpp"
#include "binding/object.hpp"
#include "blocking/task_ctl.hpp"
#include "module/class_defs.hpp"
#include "module/classes.hpp"

namespace korvane::blocking {
namespace {

void task_ctl_dealloc(PyObject* self) noexcept {
    binding::box_dealloc<TaskCtl>(self);
}

PyObject* task_ctl_abort_method(PyObject* self, PyObject*) noexcept {
    task_ctl_abort(task_ctl_of(self));
    Py_RETURN_NONE;
}

PyMethodDef task_ctl_methods[] = {
    {"abort", task_ctl_abort_method, METH_NOARGS, "abort($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// No doc slot (so no text signature) and no tp_new: instances come from _spawn_blocking only.
PyType_Slot task_ctl_slots[] = {
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_dealloc, reinterpret_cast<void*>(task_ctl_dealloc)},
    {Py_tp_methods, task_ctl_methods},
    {0, nullptr},
};

const binding::ClassDef task_ctl_def{
    "korvane._korvane.BlockingTaskCtl",
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    sizeof(binding::PyBox<TaskCtl>),
    task_ctl_slots,
};

}  // namespace

PyObject* new_task_ctl() noexcept {
    PyObject* ctl =
        binding::box_new_default<TaskCtl>(module::class_type(module::ClassId::BlockingTaskCtl));
    if (ctl == nullptr) KORVANE_FATAL_PY("cannot allocate a BlockingTaskCtl");
    return ctl;
}

}  // namespace korvane::blocking

namespace korvane::module {
const binding::ClassDef* blocking_task_ctl_class_def() noexcept {
    return &blocking::task_ctl_def;
}
}  // namespace korvane::module
