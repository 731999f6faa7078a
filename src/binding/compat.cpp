/*
 * Turns a ClassDef into a heap type, through a PySlot array on 3.15 and a PyType_Spec on earlier
 * versions.
 */
#include "binding/compat.hpp"

#include <vector>

namespace korvane::binding {

#if KORVANE_PY315

namespace {

PySlot slot_of(uint16_t id, uint16_t flags, void* ptr) noexcept {
    PySlot slot{};
    slot.sl_id = id;
    slot.sl_flags = flags;
    slot.sl_ptr = ptr;
    return slot;
}

}  // namespace

PyObject* compat_type_from_def(const ClassDef& def) noexcept {
    std::vector<PySlot> slots;
    slots.push_back(slot_of(Py_tp_name, PySlot_STATIC, const_cast<char*>(def.name)));
    // The size and the flags are plain numbers, so each is written to its own typed member after
    // the slot is made with a null pointer.
    PySlot size = slot_of(Py_tp_basicsize, 0, nullptr);
    size.sl_size = def.basicsize;
    slots.push_back(size);
    PySlot flags = slot_of(Py_tp_flags, 0, nullptr);
    flags.sl_uint64 = def.flags;
    slots.push_back(flags);
    for (const PyType_Slot* s = def.slots; s->slot != 0; ++s) {
        slots.push_back(slot_of(static_cast<uint16_t>(s->slot), 0, s->pfunc));
    }
    // The source loop stops before its zero terminator, so the new array needs one of its own.
    slots.push_back(slot_of(0, 0, nullptr));
    return PyType_FromSlots(slots.data());
}

#else

PyObject* compat_type_from_def(const ClassDef& def) noexcept {
    PyType_Spec spec{};
    spec.name = def.name;
    spec.basicsize = static_cast<int>(def.basicsize);
    spec.itemsize = 0;
    spec.flags = static_cast<unsigned int>(def.flags);
    spec.slots = const_cast<PyType_Slot*>(def.slots);
    return PyType_FromSpec(&spec);
}

#endif

}  // namespace korvane::binding
