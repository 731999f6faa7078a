// The Python face of Waiter: the three ways to build one, abort, and the
// await/next/send/throw protocol that turns a resumption into the value or
// the exception of the `await`.
#include <Python.h>

#include "binding/args.hpp"
#include "binding/object.hpp"
#include "errors/errors.hpp"
#include "events/event.hpp"
#include "events/waiter.hpp"
#include "module/class_defs.hpp"
#include "module/registry.hpp"
#include "runtime/runtime_state.hpp"

namespace korvane::events {
namespace {

using binding::OwnedRef;

PyObject* waiter_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
        return binding::parse_none("Waiter", nullptr, kwargs), nullptr;
    }
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    WaiterState state = n == 0 ? checkpoint_state() : WaiterState();
    if (!state.events.try_reserve(static_cast<std::size_t>(n))) return PyErr_NoMemory();
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* event = PyTuple_GET_ITEM(args, i);
        if (!is_event(event)) {
            PyErr_Format(PyExc_TypeError,
                         "argument 'events': '%.200s' object is not an instance of 'Event'",
                         Py_TYPE(event)->tp_name);
            return binding::add_param_note("events"), nullptr;
        }
        state.events.push_back(OwnedRef::borrow(event));
    }
    return binding::box_new(type, state);
}

void waiter_dealloc(PyObject* self) noexcept {
    binding::box_dealloc<WaiterState>(self);
}

PyObject* waiter_checkpoint(PyObject*, PyObject*) noexcept {
    return new_waiter(checkpoint_state()).release();
}

PyObject* waiter_abort(PyObject* self, PyObject*) noexcept {
    WaiterState& state = waiter_state_of(self);
    std::uint8_t clear = 0;
    // seq_cst: the flag store comes before the load of the slot below, and
    // register_yield stores the slot before it loads the flag; one side
    // sees the other. Pairs also with the acquire read in fire_registration.
    if (!state.abort_cell->aborted.compare_exchange_strong(clear, 1, std::memory_order_seq_cst,
                                                           std::memory_order_relaxed)) {
        Py_RETURN_NONE;  // only the first abort acts
    }
    Registration registration = state.registration_slot.load_arc();
    if (!registration) Py_RETURN_NONE;
    PyObject* runtime = module::installed_runtime();
    if (runtime == nullptr) {
        // No runtime queue to take the throw step: the flag stays set.
        return errors::raise_error(errors::new_not_initialized_error()), nullptr;
    }
    OwnedRef cancelled =
        errors::error_exception(errors::new_cancelled_error(errors::aborted_message));
    abort_registration(registration, runtime::runtime_state_of(runtime), std::move(cancelled));
    Py_RETURN_NONE;
}

PyObject* one_value(const char* fname, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) noexcept {
    static const char* const names[] = {"value"};
    const binding::Params params{fname, names, 1, 1};
    PyObject* value = nullptr;
    if (binding::parse_fastcall(params, args, nargs, kwnames, &value) < 0) return nullptr;
    return value;
}

PyObject* waiter_send(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
    PyObject* value = one_value("send", args, nargs, kwnames);
    if (value == nullptr) return nullptr;
    PyErr_SetObject(PyExc_StopIteration, value);
    return nullptr;
}

PyObject* waiter_throw(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) noexcept {
    PyObject* value = one_value("throw", args, nargs, kwnames);
    if (value == nullptr) return nullptr;
    if (PyExceptionInstance_Check(value)) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value)), value);
    } else if (PyExceptionClass_Check(value)) {
        PyErr_SetObject(value, Py_None);
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    }
    return nullptr;
}

PyObject* waiter_await(PyObject* self) noexcept {
    return Py_NewRef(self);
}

PyObject* waiter_next(PyObject* self) noexcept {
    // acquire: pairs with the claim in register_yield; once registered, the
    // resumed await ends instead of yielding the Waiter again.
    if (waiter_state_of(self).registered.load(std::memory_order_acquire) != 0) return nullptr;
    return Py_NewRef(self);
}

PyMethodDef waiter_methods[] = {
    {"checkpoint", waiter_checkpoint, METH_NOARGS | METH_STATIC, "checkpoint()\n--\n\n"},
    {"abort", waiter_abort, METH_NOARGS, "abort($self)\n--\n\n"},
    {"send", binding::as_cfunction(waiter_send), METH_FASTCALL | METH_KEYWORDS,
     "send($self, value)\n--\n\n"},
    {"throw", binding::as_cfunction(waiter_throw), METH_FASTCALL | METH_KEYWORDS,
     "throw($self, value)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot waiter_slots[] = {
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_dealloc, reinterpret_cast<void*>(waiter_dealloc)},
    {Py_tp_doc, const_cast<char*>("Waiter(*events)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(waiter_new)},
    {Py_tp_methods, waiter_methods},
    {Py_am_await, reinterpret_cast<void*>(waiter_await)},
    {Py_tp_iternext, reinterpret_cast<void*>(waiter_next)},
    {0, nullptr},
};

const binding::ClassDef waiter_def{
    "korvane._korvane.Waiter",
    Py_TPFLAGS_DEFAULT,
    sizeof(binding::PyBox<WaiterState>),
    waiter_slots,
};

}  // namespace
}  // namespace korvane::events

namespace korvane::module {
const binding::ClassDef* waiter_class_def() noexcept {
    return &events::waiter_def;
}
}  // namespace korvane::module
