// The Python face of Runtime: constructor, deallocation, attributes and the
// method table. Behaviour lives with the subsystem that owns each method.
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <new>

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

// The signal numbers given, each once. Filled while the input is read, so
// nothing is allocated from a size the caller gives.
struct SignalBits {
    std::uint64_t words[4] = {};

    void add(std::uint8_t value) noexcept { words[value >> 6] |= std::uint64_t{1} << (value & 63); }
    void add_all(const std::uint8_t* data, std::size_t size) noexcept {
        for (std::size_t i = 0; i < size; ++i)
            add(data[i]);
    }
    bool has(unsigned value) const noexcept { return (words[value >> 6] >> (value & 63)) & 1; }
};

// A bytearray is read through a buffer export: a resize that another thread
// starts while it is held fails with BufferError instead of moving the bytes
// under the read. The critical section also keeps out the bytearray's own
// operations where they take it (3.14 on); 3.13t's take none, so a resize
// that checked for exports just before the export was taken still runs on.
int read_bytearray(PyObject* obj, SignalBits* out) noexcept {
    int rc = 0;
    Py_BEGIN_CRITICAL_SECTION(obj);
    Py_buffer view;
    rc = PyObject_GetBuffer(obj, &view, PyBUF_SIMPLE);
    if (rc == 0) {
        out->add_all(static_cast<const std::uint8_t*>(view.buf),
                     static_cast<std::size_t>(view.len));
        PyBuffer_Release(&view);
    }
    Py_END_CRITICAL_SECTION();
    return rc;
}

// signals: bytes, a bytearray, or any non-str sequence of ints in 0..255.
int convert_signals(PyObject* obj, SignalBits* out) noexcept {
    if (PyBytes_Check(obj)) {
        out->add_all(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj)),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
        return 0;
    }
    if (PyByteArray_Check(obj)) return read_bytearray(obj, out);
    if (PyUnicode_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "'str' object cannot be extracted into a list of values");
        return -1;
    }
    if (!PySequence_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not an instance of 'Sequence'",
                     Py_TYPE(obj)->tp_name);
        return -1;
    }
    // The length is asked as ever, but reserves nothing: the set needs no
    // room, and a length no memory could hold must not matter. Whatever it
    // says or raises is let go.
    if (PySequence_Size(obj) < 0) PyErr_Clear();
    OwnedRef iter = OwnedRef::steal(PyObject_GetIter(obj));
    if (!iter) return -1;
    while (OwnedRef item = OwnedRef::steal(PyIter_Next(iter.get()))) {
        std::uint8_t value = 0;
        if (binding::convert_u8(item.get(), &value) < 0) return -1;
        out->add(value);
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
    SignalBits signals;
    if (binding::arg_usize(arg[0], "threads", &threads) < 0) return nullptr;
    if (binding::arg_usize(arg[1], "threads_blocking", &threads_blocking) < 0) return nullptr;
    if (binding::arg_u64(arg[2], "threads_blocking_timeout", &timeout) < 0) return nullptr;
    if (binding::arg_bool_strict(arg[3], "context", &context) < 0) return nullptr;
    if (convert_signals(arg[4], &signals) < 0) return binding::add_param_note("signals"), nullptr;

    PyObject* self = PyType_GenericAlloc(type, 0);
    if (self == nullptr) return nullptr;
    // Every fallible step is behind us: the state is built whole, in place.
    auto* state = new (&runtime_state_of(self)) RuntimeState();
    for (unsigned value = 0; value < 256; ++value) {
        if (signals.has(value)) state->sigset.insert(static_cast<std::uint8_t>(value));
    }
    state->blocking_queue = blocking::new_blocking_queue();
    state->blocking_threads = sync::Arc<std::atomic<std::size_t>>::make(0);
    state->blocking_live = sync::Arc<std::atomic<std::ptrdiff_t>>::make(0);
    state->blocking_settled = sync::Arc<sync::EventCount>::make();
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

// The object and the storage of its timer heap, which follows the timed waits still live.
PyObject* runtime_sizeof(PyObject* self, PyObject*) noexcept {
    using Entry = events::TimerHeap::Entry;
    const std::size_t heap = runtime_state_of(self).timer_heap.capacity() * sizeof(Entry);
    return PyLong_FromSize_t(static_cast<std::size_t>(Py_TYPE(self)->tp_basicsize) + heap);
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
    {"__sizeof__", binding::as_cfunction(runtime_sizeof), METH_NOARGS,
     "__sizeof__($self)\n--\n\nSize of the object in memory, with its timer storage, in bytes."},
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
