/*
 * Gives Python code access to the native state inside a Runtime through a table of getters and
 * setters. Each getter finds the state from the object and builds a new reference from one field.
 * Each setter first turns away deletion, and the flag setters also check the value's type, so a
 * refused assignment leaves the state as it was. No lock covers the whole state: fields fixed at
 * construction are read directly, the others through atomics or object field helpers.
 */
#include "runtime/runtime_attrs.hpp"

#include <atomic>

#include "binding/convert.hpp"
#include "binding/ref.hpp"
#include "runtime/runtime_state.hpp"

namespace korvane::runtime {
namespace {

using binding::OwnedRef;

// Python calls a setter with a null value for `del obj.attr`, so each setter asks here before it
// touches val.
int refuse_delete(PyObject* val) noexcept {
    if (val != nullptr) return 0;
    PyErr_SetString(PyExc_AttributeError, "property has no deleter");
    return -1;
}

PyObject* get_clock(PyObject* self, void*) noexcept {
    Micros now = elapsed_micros(runtime_state_of(self).clock_epoch);
    // The int is built from all the bytes of the count, so it is not cut to a C integer type,
    // whatever the width of Micros.
    return PyLong_FromUnsignedNativeBytes(&now, sizeof now, Py_ASNATIVEBYTES_NATIVE_ENDIAN);
}

PyObject* get_context(PyObject* self, void*) noexcept {
    return PyBool_FromLong(runtime_state_of(self).context);
}

PyObject* get_sigset(PyObject* self, void*) noexcept {
    // Filled in runtime_new and not changed until deallocation, so walking it needs no lock. The
    // list follows the set's own order, which is not sorted.
    const auto& set = runtime_state_of(self).sigset;
    OwnedRef list = OwnedRef::steal(PyList_New(static_cast<Py_ssize_t>(set.size())));
    if (!list) return nullptr;
    Py_ssize_t i = 0;
    for (std::uint8_t sig : set) {
        PyObject* n = PyLong_FromLong(sig);
        // The list may go with slots still unfilled: they are null, and its deallocation skips
        // them.
        if (n == nullptr) return nullptr;
        // Takes over the reference to n, so n is not released here.
        PyList_SET_ITEM(list.get(), i++, n);
    }
    return list.release();
}

// Flags with release stores and acquire loads (the loop reads _stopping with
// acquire too), except _sig_listening, which nothing orders against.
template <std::atomic<bool> RuntimeState::*Flag, std::memory_order Load>
PyObject* get_flag(PyObject* self, void*) noexcept {
    return PyBool_FromLong((runtime_state_of(self).*Flag).load(Load));
}

template <std::atomic<bool> RuntimeState::*Flag, std::memory_order Store>
int set_flag(PyObject* self, PyObject* val, void*) noexcept {
    if (refuse_delete(val) < 0) return -1;
    bool flag = false;
    if (binding::arg_bool_strict(val, "val", &flag) < 0) return -1;
    (runtime_state_of(self).*Flag).store(flag, Store);
    return 0;
}

// The flag is stored before the wake: a loop woken first could read the old value and wait again.
// With no handle published, as after shutdown_runtime, only the flag changes.
int set_stopping(PyObject* self, PyObject* val, void*) noexcept {
    if (refuse_delete(val) < 0) return -1;
    bool flag = false;
    if (binding::arg_bool_strict(val, "val", &flag) < 0) return -1;
    RuntimeState& state = runtime_state_of(self);
    // release: pairs with the loop's acquire load at the end of its pass.
    state.stopping.store(flag, std::memory_order_release);
    if (auto wake = state.wake_handle.load()) {
        (void)wake_poller(wake->fd);  // a failed wake is noticed at the next return
    }
    return 0;
}

template <ObjectField RuntimeState::*Field>
PyObject* get_object(PyObject* self, void*) noexcept {
    return object_field_get(runtime_state_of(self).*Field).release();
}

// Accepts an object of any type; for _ssock_r, a missing fileno() shows only when fileno_of calls
// it.
template <ObjectField RuntimeState::*Field>
int set_object(PyObject* self, PyObject* val, void*) noexcept {
    if (refuse_delete(val) < 0) return -1;
    object_field_set(runtime_state_of(self).*Field, val);
    return 0;
}

constexpr auto acquire = std::memory_order_acquire;
constexpr auto release = std::memory_order_release;
constexpr auto relaxed = std::memory_order_relaxed;

}  // namespace

// A null setter makes the attribute read-only: assigning to it raises AttributeError. The all-null
// entry ends the table.
PyGetSetDef runtime_getset[] = {
    {"_clock", get_clock, nullptr, nullptr, nullptr},
    {"_context", get_context, nullptr, nullptr, nullptr},
    {"_closed", get_flag<&RuntimeState::closed, acquire>, set_flag<&RuntimeState::closed, release>,
     nullptr, nullptr},
    {"_stopping", get_flag<&RuntimeState::stopping, acquire>, set_stopping, nullptr, nullptr},
    {"_sig_listening", get_flag<&RuntimeState::sig_listening, relaxed>,
     set_flag<&RuntimeState::sig_listening, relaxed>, nullptr, nullptr},
    {"_sig_wfd", get_object<&RuntimeState::sig_wfd>, set_object<&RuntimeState::sig_wfd>, nullptr,
     nullptr},
    {"_sigset", get_sigset, nullptr, nullptr, nullptr},
    {"_ssock_r", get_object<&RuntimeState::ssock_r>, set_object<&RuntimeState::ssock_r>, nullptr,
     nullptr},
    {"_ssock_w", get_object<&RuntimeState::ssock_w>, set_object<&RuntimeState::ssock_w>, nullptr,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace korvane::runtime
