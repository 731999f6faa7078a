// The Python face of Event: constructor, set/clear/is_set, waiter(timeout).
#include <Python.h>

#include "binding/args.hpp"
#include "binding/convert.hpp"
#include "binding/object.hpp"
#include "events/event.hpp"
#include "events/waiter.hpp"
#include "module/class_defs.hpp"
#include "module/classes.hpp"

namespace korvane::events {
namespace {

using binding::OwnedRef;

// Allocates `type` rather than the fixed Event class, so a subclass gets its own layout. A new
// Event starts clear, with a ring that has no storage yet.
PyObject* event_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    if (binding::parse_none("Event", args, kwargs) < 0) return nullptr;
    return binding::box_new_default<EventState>(type);
}

void event_dealloc(PyObject* self) noexcept {
    binding::box_dealloc<EventState>(self);
}

// Drops set_event's answer: Python gets None whether this call raised the flag or found it already
// set.
PyObject* event_set(PyObject* self, PyObject*) noexcept {
    (void)set_event(self);
    Py_RETURN_NONE;
}

// Takes no lock and leaves the queue alone. A clear that lands while set_event is draining costs
// no waiter its wake-up, as the drain walks the ring without rereading the flag. On an Event
// already clear the exchange fails and changes nothing.
PyObject* event_clear(PyObject* self, PyObject*) noexcept {
    std::uint8_t set = 1;
    // release: pairs with the acquire read under the lock in event_add_waiter.
    (void)event_state_of(self).is_set.compare_exchange_strong(set, 0, std::memory_order_release,
                                                              std::memory_order_relaxed);
    Py_RETURN_NONE;
}

PyObject* event_is_set(PyObject* self, PyObject*) noexcept {
    // acquire: pairs with set_event's release.
    return PyBool_FromLong(event_state_of(self).is_set.load(std::memory_order_acquire));
}

PyObject* event_waiter(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) noexcept {
    static const char* const names[] = {"timeout"};
    static const binding::Params params{"waiter", names, 1, 1};
    PyObject* arg = nullptr;
    if (binding::parse_fastcall(params, args, nargs, kwnames, &arg) < 0) return nullptr;
    // None leaves the optional empty, while 0 is passed on as a real timeout of 0, so the two stay
    // distinct.
    std::optional<std::uint32_t> timeout;
    if (arg != Py_None) {
        std::uint32_t micros = 0;
        if (binding::arg_u32(arg, "timeout", &micros) < 0) return nullptr;
        timeout = micros;
    }
    return new_event_waiter(OwnedRef::borrow(self), timeout).release();
}

// The object and the storage of its queue, which grows with the waits
// queued on it; sys.getsizeof reports it.
PyObject* event_sizeof(PyObject* self, PyObject*) noexcept {
    // The basic size comes from the object's actual type, so a subclass's larger layout is
    // counted. The queue adds its capacity, not its count: nothing before the first push, then 4
    // entries' worth even with one waiter queued.
    const auto size = static_cast<std::size_t>(Py_TYPE(self)->tp_basicsize);
    return PyLong_FromSize_t(size + event_queue_bytes(self));
}

PyMethodDef event_methods[] = {
    {"set", event_set, METH_NOARGS, "set($self)\n--\n\n"},
    {"clear", event_clear, METH_NOARGS, "clear($self)\n--\n\n"},
    {"is_set", event_is_set, METH_NOARGS, "is_set($self)\n--\n\n"},
    {"waiter", binding::as_cfunction(event_waiter), METH_FASTCALL | METH_KEYWORDS,
     "waiter($self, timeout)\n--\n\n"},
    {"__sizeof__", event_sizeof, METH_NOARGS, "__sizeof__($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot event_slots[] = {
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_dealloc, reinterpret_cast<void*>(event_dealloc)},
    {Py_tp_doc, const_cast<char*>("Event()\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(event_new)},
    {Py_tp_methods, event_methods},
    {0, nullptr},
};

// Py_TPFLAGS_BASETYPE permits subclassing, which event_new and is_event both allow for.
const binding::ClassDef event_def{
    "korvane._korvane.Event",
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    sizeof(binding::PyBox<EventState>),
    event_slots,
};

}  // namespace

// The pointer comparison settles plain Events without a look at base types; instances of
// subclasses pass through PyType_IsSubtype.
bool is_event(PyObject* obj) noexcept {
    PyTypeObject* type = module::class_type(module::ClassId::Event);
    return Py_IS_TYPE(obj, type) || PyType_IsSubtype(Py_TYPE(obj), type);
}

}  // namespace korvane::events

namespace korvane::module {
const binding::ClassDef* event_class_def() noexcept {
    return &events::event_def;
}
}  // namespace korvane::module
