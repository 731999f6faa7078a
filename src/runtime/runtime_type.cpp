// The Python face of Runtime: constructor, deallocation, attributes and the
// method table. Behaviour lives with the subsystem that owns each method.
#include <Python.h>

#include <new>
#include <vector>

#include "binding/args.hpp"
#include "binding/convert.hpp"
#include "binding/object.hpp"
#include "binding/ref.hpp"
#include "blocking/pool.hpp"
#include "module/class_defs.hpp"
#include "runtime/driver.hpp"
#include "runtime/poll_loop.hpp"
#include "runtime/runtime_attrs.hpp"
#include "runtime/runtime_state.hpp"
#include "signals/signal_map.hpp"

namespace korvane::runtime {
namespace {

using binding::OwnedRef;

// signals as bytes: from bytes, bytearray (copied under its critical
// section) or any non-str sequence of ints in 0..255.
int convert_signals(PyObject* obj, std::vector<std::uint8_t>* out) noexcept {
    if (PyBytes_Check(obj)) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj));
        out->assign(data, data + PyBytes_GET_SIZE(obj));
        return 0;
    }
    if (PyByteArray_Check(obj)) {
        Py_BEGIN_CRITICAL_SECTION(obj);
        const auto* data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(obj));
        out->assign(data, data + PyByteArray_GET_SIZE(obj));
        Py_END_CRITICAL_SECTION();
        return 0;
    }
    if (PyUnicode_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "'str' object cannot be extracted into a list of values");
        return -1;
    }
    if (!PySequence_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not an instance of 'Sequence'",
                     Py_TYPE(obj)->tp_name);
        return -1;
    }
    Py_ssize_t hint = PySequence_Size(obj);
    if (hint < 0) {
        PyErr_Clear();  // the length only reserves room
    } else {
        out->reserve(static_cast<std::size_t>(hint));
    }
    OwnedRef iter = OwnedRef::steal(PyObject_GetIter(obj));
    if (!iter) return -1;
    while (OwnedRef item = OwnedRef::steal(PyIter_Next(iter.get()))) {
        std::uint8_t value = 0;
        if (binding::convert_u8(item.get(), &value) < 0) return -1;
        out->push_back(value);
    }
    return PyErr_Occurred() ? -1 : 0;
}

PyObject* runtime_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const names[] = {"threads", "threads_blocking", "threads_blocking_timeout",
                                        "context", "signals"};
    static const binding::Params params{"Runtime.__new__", names, 5, 5};
    PyObject* arg[5] = {};
    if (binding::parse_tuple_dict(params, args, kwargs, arg) < 0) return nullptr;

    std::size_t threads = 0;
    std::size_t threads_blocking = 0;
    std::uint64_t timeout = 0;
    bool context = false;
    std::vector<std::uint8_t> signals;
    if (binding::arg_usize(arg[0], "threads", &threads) < 0) return nullptr;
    if (binding::arg_usize(arg[1], "threads_blocking", &threads_blocking) < 0) return nullptr;
    if (binding::arg_u64(arg[2], "threads_blocking_timeout", &timeout) < 0) return nullptr;
    if (binding::arg_bool_strict(arg[3], "context", &context) < 0) return nullptr;
    if (convert_signals(arg[4], &signals) < 0) return binding::add_param_note("signals"), nullptr;

    PyObject* self = PyType_GenericAlloc(type, 0);
    if (self == nullptr) return nullptr;
    // Every fallible step is behind us: the state is built whole, in place.
    auto* state = new (&runtime_state_of(self)) RuntimeState();
    state->sigset.reserve(signals.size());
    state->sigset.insert(signals.begin(), signals.end());
    state->blocking_queue = blocking::new_blocking_queue();
    state->blocking_threads = sync::Arc<std::atomic<std::size_t>>::make(0);
    state->blocking_balance = sync::Arc<std::atomic<std::ptrdiff_t>>::make(0);
    state->blocking_live = sync::Arc<std::atomic<std::size_t>>::make(0);
    state->threads_blocking_timeout = Duration{timeout, 0};
    state->threads_blocking = threads_blocking;
    state->threads = threads;
    state->clock_epoch = mono_now();
    object_field_set(state->sig_wfd, Py_None);
    object_field_set(state->ssock_r, Py_None);
    object_field_set(state->ssock_w, Py_None);
    state->context = context;
    return self;
}

void runtime_dealloc(PyObject* self) noexcept {
    drop_runtime_state(runtime_state_of(self));
    binding::box_dealloc<RuntimeState>(self);
}

PyMethodDef runtime_methods[] = {
    {"_spawn_coro", binding::as_cfunction(runtime_spawn_coro), METH_FASTCALL | METH_KEYWORDS,
     "_spawn_coro($self, coro)\n--\n\n"},
    {"_call_soon", binding::as_cfunction(runtime_call_soon), METH_FASTCALL | METH_KEYWORDS,
     "_call_soon($self, callback)\n--\n\n"},
    {"_call_soon_deferred", binding::as_cfunction(runtime_call_soon_deferred),
     METH_FASTCALL | METH_KEYWORDS, "_call_soon_deferred($self, callback)\n--\n\n"},
    {"_spawn_blocking", binding::as_cfunction(blocking::runtime_spawn_blocking),
     METH_VARARGS | METH_KEYWORDS, "_spawn_blocking($self, f, *args, **kwargs)\n--\n\n"},
    {"_sig_add", binding::as_cfunction(signals::runtime_sig_add), METH_FASTCALL | METH_KEYWORDS,
     "_sig_add($self, sig)\n--\n\n"},
    {"_sig_rem", binding::as_cfunction(signals::runtime_sig_rem), METH_FASTCALL | METH_KEYWORDS,
     "_sig_rem($self, sig)\n--\n\n"},
    {"_run", binding::as_cfunction(runtime_run), METH_NOARGS, "_run($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot runtime_slots[] = {
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_dealloc, reinterpret_cast<void*>(runtime_dealloc)},
    {Py_tp_doc,
     const_cast<char*>("Runtime(threads, threads_blocking, threads_blocking_timeout, context, "
                       "signals)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(runtime_new)},
    {Py_tp_methods, runtime_methods},
    {Py_tp_getset, runtime_getset},
    {0, nullptr},
};

const binding::ClassDef runtime_def{
    "korvane._korvane.Runtime",
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    sizeof(binding::PyBox<RuntimeState>),
    runtime_slots,
};

}  // namespace
}  // namespace korvane::runtime

namespace korvane::module {
const binding::ClassDef* runtime_class_def() noexcept {
    return &runtime::runtime_def;
}
}  // namespace korvane::module
