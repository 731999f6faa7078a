/*
 * Builds Waiter objects and gives access to the state boxed inside them. A WaiterState is filled
 * first and then moved into a new Python object; a state without events is what makes a
 * checkpoint.
 */
#include "events/waiter.hpp"

#include "binding/fatal.hpp"
#include "binding/object.hpp"
#include "module/classes.hpp"

namespace korvane::events {

using binding::OwnedRef;

WaiterState::~WaiterState() {
    abort_cell.reset();
    events.clear();
    registration_slot.clear();
}

WaiterState checkpoint_state() noexcept {
    return WaiterState(sync::Arc<AbortCell>::make_on_line());
}

WaiterState& waiter_state_of(PyObject* waiter) noexcept {
    return binding::payload_of<WaiterState>(waiter);
}

bool is_waiter(PyObject* obj) noexcept {
    PyTypeObject* type = module::class_type(module::ClassId::Waiter);
    return Py_IS_TYPE(obj, type) || PyType_IsSubtype(Py_TYPE(obj), type);
}

// The type test must come first: the payload may be read only once the object is known to be a
// Waiter.
bool is_checkpoint(PyObject* obj) noexcept {
    return is_waiter(obj) && waiter_state_of(obj).events.empty();
}

// Moving a state carries its timeout, events and abort cell but not its registration, so the new
// Waiter starts unregistered.
OwnedRef new_waiter(WaiterState state) noexcept {
    PyTypeObject* type = module::class_type(module::ClassId::Waiter);
    return OwnedRef::steal(binding::box_new(type, state));
}

OwnedRef new_event_waiter(OwnedRef event, std::optional<std::uint32_t> timeout) noexcept {
    WaiterState state;
    state.timeout = timeout;
    if (!state.events.try_reserve(1)) KORVANE_FATAL("cannot allocate a Waiter's event");
    state.events.push_back(std::move(event));
    OwnedRef waiter = new_waiter(std::move(state));
    if (!waiter) KORVANE_FATAL_PY("cannot allocate a Waiter");
    return waiter;
}

}  // namespace korvane::events
