// The Python face of Result: a fixed number of slots; store and fetch.
#include <Python.h>

#include "binding/args.hpp"
#include "binding/convert.hpp"
#include "binding/object.hpp"
#include "events/result_slots.hpp"
#include "module/class_defs.hpp"

namespace korvane::events {
namespace {

using binding::OwnedRef;

PyObject* result_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    // One name is accepted and none is required; `store` below takes two and requires the first.
    static const char* const names[] = {"size"};
    static const binding::Params params{"Result", names, 1, 0};
    PyObject* arg = nullptr;
    if (binding::parse_tuple_dict(params, args, kwargs, &arg) < 0) return nullptr;
    // An omitted size stays 1, the single-value mode, so Result() fetches the bare object while
    // Result(3) fetches a list of three.
    std::size_t size = 1;
    if (arg != nullptr && binding::arg_usize(arg, "size", &size) < 0) return nullptr;
    ResultSlots slots;
    if (new_result_slots(size, &slots) < 0) return nullptr;
    return binding::box_new(type, slots);
}

void result_dealloc(PyObject* self) noexcept {
    binding::box_dealloc<ResultSlots>(self);
}

PyObject* result_store(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) noexcept {
    static const char* const names[] = {"value", "index"};
    static const binding::Params params{"store", names, 2, 1};
    PyObject* arg[2] = {};
    if (binding::parse_fastcall(params, args, nargs, kwnames, arg) < 0) return nullptr;
    std::size_t index = 0;
    // An omitted index and an explicit None both leave 0. On a Result(3), store(v) fills the first
    // slot, store(v, 2) the last, and store(v, 3) raises IndexError.
    if (arg[1] != nullptr && arg[1] != Py_None && binding::arg_usize(arg[1], "index", &index) < 0) {
        return nullptr;
    }
    auto& slots = binding::payload_of<ResultSlots>(self);
    // The argument array only lends its references and store_result consumes one, so the slot gets
    // a reference of its own.
    if (store_result(slots, OwnedRef::borrow(arg[0]), index) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* result_fetch(PyObject* self, PyObject*) noexcept {
    // A null result passes through with its MemoryError still set, which is how the interpreter
    // learns of the failure.
    return fetch_results(binding::payload_of<ResultSlots>(self)).release();
}

PyMethodDef result_methods[] = {
    {"store", binding::as_cfunction(result_store), METH_FASTCALL | METH_KEYWORDS,
     "store($self, value, index=None)\n--\n\n"},
    {"fetch", result_fetch, METH_NOARGS, "fetch($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot result_slots[] = {
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_dealloc, reinterpret_cast<void*>(result_dealloc)},
    {Py_tp_doc, const_cast<char*>("Result(size=1)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(result_new)},
    {Py_tp_methods, result_methods},
    {0, nullptr},
};

// The instance size covers the whole box. Its payload type must stay the one that result_dealloc,
// result_store and result_fetch name, or they would read the memory as something else.
const binding::ClassDef result_def{
    "korvane._korvane.Result",
    Py_TPFLAGS_DEFAULT,
    sizeof(binding::PyBox<ResultSlots>),
    result_slots,
};

}  // namespace
}  // namespace korvane::events

namespace korvane::module {
// The definition has internal linkage, so other files reach it through this accessor.
const binding::ClassDef* result_class_def() noexcept {
    return &events::result_def;
}
}  // namespace korvane::module
