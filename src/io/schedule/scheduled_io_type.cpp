// The Python face of ScheduledIO: registration, the arms with their double
// check against the loop, consume/clear of readiness, and close().
#include <Python.h>

#include <climits>
#include <optional>

#include "binding/args.hpp"
#include "binding/convert.hpp"
#include "binding/object.hpp"
#include "errors/errors.hpp"
#include "events/event.hpp"
#include "events/waiter.hpp"
#include "io/schedule/registration.hpp"
#include "io/schedule/scheduled_io.hpp"
#include "module/class_defs.hpp"
#include "module/classes.hpp"
#include "module/registry.hpp"
#include "runtime/runtime_state.hpp"
#include "work/pool.hpp"

namespace korvane::io {
namespace {

using binding::OwnedRef;

// The reference points into the record that `self`'s box holds, so it stays valid only as long as
// the caller keeps `self` alive.
ScheduledIOState& state_of(PyObject* self) noexcept {
    return *binding::payload_of<IOStateRef>(self);
}

// `io_closed` counts as ready on both sides. An arm on a closed record therefore returns at once
// instead of leaving an Event or callback that no later event would fire.
bool side_ready(const ScheduledIOState& state, std::uint32_t mask) noexcept {
    return (state.readiness.load(std::memory_order_seq_cst) & (mask | io_closed)) != 0;
}

// Called after an arm found its side ready and before that arm returns, so the tick is older than
// any I/O the caller then does. If the tick is 7 here and an event moves it to 8 during that I/O,
// clear_side finds 8 against 7 and keeps the new bits.
void record_tick(ScheduledIOState& state, std::uint32_t mask) noexcept {
    std::uint8_t tick = tick_of(state.readiness.load(std::memory_order_seq_cst));
    // relaxed: a hint for clear_side's compare, which checks the word itself.
    (mask & readable ? state.read_tick : state.write_tick).store(tick, std::memory_order_relaxed);
}

// Hands out the slot itself, not a copy, so arm_event_slot holds `slot_mutex` while it uses the
// result. A mask without `readable` selects the write slot.
OwnedRef& event_slot(ScheduledIOState& state, std::uint32_t mask) noexcept {
    return (mask & readable) ? state.read_event : state.write_event;
}

OwnedRef& callback_slot(ScheduledIOState& state, std::uint32_t mask) noexcept {
    return (mask & readable) ? state.read_callback : state.write_callback;
}

// A new Event armed in the side's slot, or empty when the side is ready or
// closed; -1 with an error set when the Event cannot be allocated.
int arm_event_slot(ScheduledIOState& state, std::uint32_t mask, OwnedRef* out) noexcept {
    // Fast path: a ready side costs neither an Event allocation nor the mutex. A negative answer
    // here settles nothing, which is why the check is repeated under the lock.
    if (side_ready(state, mask)) return 0;
    PyTypeObject* event_type = module::class_type(module::ClassId::Event);
    OwnedRef event = OwnedRef::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(event_type)));
    if (!event) return -1;
    // Declared outside the locked region so that the old Event is released after the unlock.
    // Dropping a last reference can run arbitrary code, and PyMutex is not recursive: code that
    // armed this record again under the lock would deadlock.
    OwnedRef replaced;
    PyMutex_Lock(&state.slot_mutex);
    // Read again under the mutex: the loop publishes bits before it takes
    // the slots, so either we see them here or it finds our Event.
    if (side_ready(state, mask)) {
        PyMutex_Unlock(&state.slot_mutex);
        // `*out` is left empty, which is how the caller tells "ready" from "armed", since both
        // return 0. The unused Event is freed on return.
        return 0;
    }
    // The slot and the caller each need a reference: the slot's goes to whoever takes the slots,
    // the caller's goes into the waiter.
    replaced = std::exchange(event_slot(state, mask), event.clone());
    PyMutex_Unlock(&state.slot_mutex);
    *out = std::move(event);
    return 0;  // `replaced` goes unset, after the mutex
}

// 1: ready or closed (cb released); 0: cb installed.
int arm_callback_slot(ScheduledIOState& state, std::uint32_t mask, OwnedRef cb) noexcept {
    // Same double check as arm_event_slot, but `cb` already exists, so nothing has to be
    // allocated. On both ready paths `cb` is dropped on return, with the mutex not held.
    if (side_ready(state, mask)) return 1;
    OwnedRef replaced;
    PyMutex_Lock(&state.slot_mutex);
    if (side_ready(state, mask)) {
        PyMutex_Unlock(&state.slot_mutex);
        return 1;
    }
    replaced = std::exchange(callback_slot(state, mask), std::move(cb));
    PyMutex_Unlock(&state.slot_mutex);
    return 0;  // the replaced callback goes uncalled, after the mutex
}

PyObject* scheduled_io_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    static const char* const names[] = {"fd"};
    static const binding::Params params{"ScheduledIO", names, 1, 1};
    PyObject* arg = nullptr;
    if (binding::parse_tuple_dict(params, args, kwargs, &arg) < 0) return nullptr;
    // -1 is both a legal value and PyLong_AsLong's error mark, so only PyErr_Occurred tells them
    // apart.
    long fd_long = PyLong_AsLong(arg);
    if (fd_long == -1 && PyErr_Occurred()) return binding::add_param_note("fd"), nullptr;
    // Where long has 64 bits, 2147483648 converts without error but is above INT_MAX. The cast
    // below would turn it into a different descriptor number, so it is refused here. Negative
    // numbers in int range pass on to register_descriptor.
    if (fd_long < INT_MIN || fd_long > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, binding::out_of_range_message);
        return binding::add_param_note("fd"), nullptr;
    }
    PyObject* runtime = module::installed_runtime();
    if (runtime == nullptr) {
        return errors::raise_error(errors::new_not_initialized_error()), nullptr;
    }
    runtime::RuntimeState& rt = runtime::runtime_state_of(runtime);
    // The record is registered before its Python object exists, so the loop may already be
    // recording readiness in it while box_new runs. The first arm then sees those bits in the
    // word.
    IOStateRef record = register_descriptor(rt, static_cast<int>(fd_long));
    if (!record) return nullptr;
    PyObject* self = binding::box_new(type, record);
    if (self == nullptr) {
        // Undone like close(), with nothing armed to fire.
        std::optional<IOStateRef> removed;
        (void)unregister_record(rt, *record, &removed);
        return nullptr;
    }
    return self;
}

// Drops only the box's reference. The registry holds its own, so a record that was not closed
// stays registered until teardown takes it.
void scheduled_io_dealloc(PyObject* self) noexcept {
    binding::box_dealloc<IOStateRef>(self);
}

// Leaves `*out` empty both when the argument is absent and when it is None, so the two mean the
// same to arm_waiter. A value must fit 32 unsigned bits. The params are built per call because
// `fname` differs between the callers.
int parse_timeout(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  std::optional<std::uint32_t>* out) noexcept {
    static const char* const names[] = {"timeout"};
    const binding::Params params{fname, names, 1, 0};
    PyObject* arg = nullptr;
    if (binding::parse_fastcall(params, args, nargs, kwnames, &arg) < 0) return -1;
    if (arg == nullptr || arg == Py_None) return 0;
    std::uint32_t micros = 0;
    if (binding::arg_u32(arg, "timeout", &micros) < 0) return -1;
    *out = micros;
    return 0;
}

// Returns None when the side is ready or closed, otherwise a waiter on the newly armed Event. Only
// the None path records a tick.
PyObject* arm_waiter(PyObject* self, std::uint32_t mask, const char* fname, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kwnames) noexcept {
    std::optional<std::uint32_t> timeout;
    if (parse_timeout(fname, args, nargs, kwnames, &timeout) < 0) return nullptr;
    ScheduledIOState& state = state_of(self);
    OwnedRef event;
    if (arm_event_slot(state, mask, &event) < 0) return nullptr;
    if (!event) {
        record_tick(state, mask);
        Py_RETURN_NONE;
    }
    return events::new_event_waiter(std::move(event), timeout).release();
}

PyObject* arm_r(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames) noexcept {
    return arm_waiter(self, read_interest, "_arm_r", args, nargs, kwnames);
}

PyObject* arm_w(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames) noexcept {
    return arm_waiter(self, write_interest, "_arm_w", args, nargs, kwnames);
}

// True means the side was ready or closed and `cb` will not be called for this arm; False means it
// is installed and waits for an event or close().
PyObject* arm_callback(PyObject* self, std::uint32_t mask, const char* fname, PyObject* const* args,
                       Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static const char* const names[] = {"cb"};
    const binding::Params params{fname, names, 1, 1};
    PyObject* cb = nullptr;
    if (binding::parse_fastcall(params, args, nargs, kwnames, &cb) < 0) return nullptr;
    ScheduledIOState& state = state_of(self);
    if (arm_callback_slot(state, mask, OwnedRef::borrow(cb)) == 1) {
        record_tick(state, mask);
        Py_RETURN_TRUE;
    }
    Py_RETURN_FALSE;
}

PyObject* arm_r_cb(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) noexcept {
    return arm_callback(self, read_interest, "_arm_r_cb", args, nargs, kwnames);
}

PyObject* arm_w_cb(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) noexcept {
    return arm_callback(self, write_interest, "_arm_w_cb", args, nargs, kwnames);
}

// Clears the side whatever the tick, unlike clear_side. One set bit of the mask is enough for
// true, and all of the mask's bits go in a single exchange, so two threads cannot both claim the
// same readiness.
bool consume(ScheduledIOState& state, std::uint32_t mask) noexcept {
    std::uint32_t word = state.readiness.load(std::memory_order_seq_cst);
    while (word & mask) {
        // A failed exchange reloads `word`, so the loop tests the fresh value. It ends with false
        // if another thread cleared the side meanwhile.
        if (state.readiness.compare_exchange_weak(word, word & ~mask, std::memory_order_seq_cst)) {
            return true;
        }
    }
    return false;
}

// Clears the side only while no event arrived since the arm that recorded
// the tick; bits of a later event stay for the next arm to see.
void clear_side(ScheduledIOState& state, std::uint32_t mask, std::uint8_t recorded) noexcept {
    std::uint32_t word = state.readiness.load(std::memory_order_seq_cst);
    while (tick_of(word) == recorded) {
        // Tick and bits share one word, so an event landing after the comparison makes the
        // exchange fail. The loop then compares the reloaded tick and stops if it has moved.
        if (state.readiness.compare_exchange_weak(word, word & ~mask, std::memory_order_seq_cst)) {
            return;
        }
    }
}

PyObject* consume_r(PyObject* self, PyObject*) noexcept {
    return PyBool_FromLong(consume(state_of(self), read_interest));
}

PyObject* consume_w(PyObject* self, PyObject*) noexcept {
    return PyBool_FromLong(consume(state_of(self), write_interest));
}

PyObject* clear_r(PyObject* self, PyObject*) noexcept {
    ScheduledIOState& state = state_of(self);
    clear_side(state, read_interest, state.read_tick.load(std::memory_order_relaxed));
    Py_RETURN_NONE;
}

PyObject* clear_w(PyObject* self, PyObject*) noexcept {
    ScheduledIOState& state = state_of(self);
    clear_side(state, write_interest, state.write_tick.load(std::memory_order_relaxed));
    Py_RETURN_NONE;
}

// An empty slot submits nothing. A filled one is set by a job handed to the pool, not on the
// closing thread.
void submit_taken(runtime::RuntimeState& rt, OwnedRef event) noexcept {
    if (event) work::submit_global_wake(rt, events::new_set_event_job(std::move(event)));
}

PyObject* scheduled_io_close(PyObject* self, PyObject*) noexcept {
    PyObject* runtime = module::installed_runtime();
    if (runtime == nullptr) Py_RETURN_NONE;
    runtime::RuntimeState& rt = runtime::runtime_state_of(runtime);
    ScheduledIOState& state = state_of(self);
    // Declared before `taken`, so it is destroyed after it.
    std::optional<IOStateRef> removed;  // the registry's reference, let go of last
    // Unregistering comes first and decides who closes: only the call that gets `removed` goes on
    // to fire slots, so a repeated close() does nothing.
    switch (unregister_record(rt, state, &removed)) {
        case Unregistered::not_registered:  // closed before, or by teardown
            Py_RETURN_NONE;
        case Unregistered::foreign:
            // A forked child's copy: closed here, and nothing else. Its
            // slots stay filled, for no loop of this process fires them.
            state.readiness.fetch_or(io_closed, std::memory_order_seq_cst);
            Py_RETURN_NONE;
        case Unregistered::removed:
            break;
    }
    // The closed bit must be set before the slots are taken. An arm that locks the mutex before
    // take_slots leaves its entry to be fired below; one that locks it afterwards sees the bit and
    // reports ready. In the opposite order an arm could slip in between and wait forever.
    state.readiness.fetch_or(io_closed, std::memory_order_seq_cst);
    TakenSlots taken = take_slots(state, all_interest);
    submit_taken(rt, std::move(taken.read_event));
    submit_taken(rt, std::move(taken.write_event));
    // Callbacks are called on close just as on readiness, and receive no sign of which it was.
    if (taken.read_callback)
        work::submit_global_wake(rt, runtime::new_callback_job(std::move(taken.read_callback)));
    if (taken.write_callback)
        work::submit_global_wake(rt, runtime::new_callback_job(std::move(taken.write_callback)));
    Py_RETURN_NONE;
}

// This pair of flags selects the four-argument call with `kwnames`. The interpreter trusts the
// flags, so a function listed with them must have exactly that signature.
constexpr int fastcall = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef scheduled_io_methods[] = {
    {"_arm_r", binding::as_cfunction(arm_r), fastcall, "_arm_r($self, timeout=None)\n--\n\n"},
    {"_arm_w", binding::as_cfunction(arm_w), fastcall, "_arm_w($self, timeout=None)\n--\n\n"},
    {"_arm_r_cb", binding::as_cfunction(arm_r_cb), fastcall, "_arm_r_cb($self, cb)\n--\n\n"},
    {"_arm_w_cb", binding::as_cfunction(arm_w_cb), fastcall, "_arm_w_cb($self, cb)\n--\n\n"},
    {"consume_r", consume_r, METH_NOARGS, "consume_r($self)\n--\n\n"},
    {"consume_w", consume_w, METH_NOARGS, "consume_w($self)\n--\n\n"},
    {"clear_r", clear_r, METH_NOARGS, "clear_r($self)\n--\n\n"},
    {"clear_w", clear_w, METH_NOARGS, "clear_w($self)\n--\n\n"},
    {"close", scheduled_io_close, METH_NOARGS, "close($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// There is no tp_init: registration happens entirely in tp_new, so calling `__init__` again cannot
// register a second record.
PyType_Slot scheduled_io_slots[] = {
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_dealloc, reinterpret_cast<void*>(scheduled_io_dealloc)},
    {Py_tp_doc, const_cast<char*>("ScheduledIO(fd)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(scheduled_io_new)},
    {Py_tp_methods, scheduled_io_methods},
    {0, nullptr},
};

// Subclassing is allowed, so scheduled_io_new may be given a derived type and passes `type` on to
// box_new instead of assuming this class.
const binding::ClassDef scheduled_io_def{
    "korvane._korvane.ScheduledIO",
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    sizeof(binding::PyBox<IOStateRef>),
    scheduled_io_slots,
};

}  // namespace
}  // namespace korvane::io

namespace korvane::module {
// The description has internal linkage, so this function is the way to it from elsewhere. It has
// static storage, so the pointer stays valid for the process.
const binding::ClassDef* scheduled_io_class_def() noexcept {
    return &io::scheduled_io_def;
}
}  // namespace korvane::module
