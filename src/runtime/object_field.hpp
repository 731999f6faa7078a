// A Python object held in a swappable field: readers on any thread get the
// current object without a lock, setters never block them. A holder is never
// changed once made; storing makes a new one. A holder's last reference may
// go in a getter, a setter or the loop, all attached.
#pragma once

#include <Python.h>

#include "binding/ref.hpp"
#include "sync/arc.hpp"
#include "sync/swap_ptr.hpp"

namespace korvane::runtime {

struct ObjectHolder {
    // A task's abort handle takes a line: it is made wherever the task first
    // stepped and written at each checkpoint by whichever worker steps it.
    static constexpr bool may_take_line = true;
    binding::OwnedRef object;
};

using ObjectField = sync::SwapPtr<ObjectHolder>;

inline sync::Arc<ObjectHolder> make_object_holder(PyObject* obj) noexcept {
    return sync::Arc<ObjectHolder>::make(ObjectHolder{binding::OwnedRef::borrow(obj)});
}

// A new reference to the object held now.
inline binding::OwnedRef object_field_get(const ObjectField& field) noexcept {
    auto guard = field.load();
    return guard->object.clone();
}

// Installs a new holder of `obj`; the old holder goes once no reader has it.
inline void object_field_set(ObjectField& field, PyObject* obj) noexcept {
    field.store(make_object_holder(obj));
}

}  // namespace korvane::runtime
