#include "signals/signal_map.hpp"

#include <errno.h>
#include <sys/socket.h>

#include "binding/args.hpp"
#include "binding/convert.hpp"
#include "binding/ref.hpp"
#include "events/event.hpp"
#include "module/classes.hpp"
#include "runtime/runtime_state.hpp"
#include "work/pool.hpp"

namespace korvane::signals {
namespace {

using binding::OwnedRef;

// sig as a signal number; -1 with the conversion's error (noted) set.
int convert_sig(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                std::uint8_t* out) noexcept {
    static const char* const names[] = {"sig"};
    const binding::Params params{fname, names, 1, 1};
    PyObject* arg = nullptr;
    if (binding::parse_fastcall(params, args, nargs, kwnames, &arg) < 0) return -1;
    long value = PyLong_AsLong(arg);
    if (value == -1 && PyErr_Occurred()) return binding::add_param_note("sig");
    if (value < 0 || value > 255) {
        PyErr_SetString(PyExc_OverflowError, binding::out_of_range_message);
        return binding::add_param_note("sig");
    }
    *out = static_cast<std::uint8_t>(value);
    return 0;
}

}  // namespace

void dispatch_signal_bytes(runtime::RuntimeState& state, int fd, std::uint8_t* buffer) noexcept {
    std::size_t count = 0;
    while (count < receive_buffer_size) {
        // MSG_DONTWAIT: the socket may be in blocking mode, and the loop
        // thread must never wait here, attached.
        ssize_t n = ::recv(fd, buffer + count, receive_buffer_size - count, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;  // drained (EAGAIN) or failing: dispatch what was read
        }
        if (n == 0) break;
        count += static_cast<std::size_t>(n);
    }
    // relaxed: nothing is ordered against the flag; bytes read while it is
    // false are dropped.
    if (count == 0 || !state.sig_listening.load(std::memory_order_relaxed)) return;
    for (std::size_t i = 0; i < count; ++i) {
        auto entry = state.signal_event_map.get(buffer[i]);
        if (!entry) continue;
        // relaxed: only the loop thread reads and writes this flag.
        state.signal_dispatched.store(true, std::memory_order_relaxed);
        work::submit_global_wake(state, events::new_set_event_job((*entry)->object.clone()));
    }
}

PyObject* runtime_sig_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) noexcept {
    std::uint8_t sig = 0;
    if (convert_sig("_sig_add", args, nargs, kwnames, &sig) < 0) return nullptr;
    PyTypeObject* event_type = module::class_type(module::ClassId::Event);
    OwnedRef event = OwnedRef::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(event_type)));
    if (!event) return nullptr;
    auto replaced = runtime::runtime_state_of(self).signal_event_map.insert(
        sig, runtime::make_object_holder(event.get()));
    replaced.reset();  // the old Event goes unset, after the map's lock
    return event.release();
}

PyObject* runtime_sig_rem(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) noexcept {
    std::uint8_t sig = 0;
    if (convert_sig("_sig_rem", args, nargs, kwnames, &sig) < 0) return nullptr;
    auto removed = runtime::runtime_state_of(self).signal_event_map.remove(sig);
    return PyBool_FromLong(removed.has_value());
}

}  // namespace korvane::signals
