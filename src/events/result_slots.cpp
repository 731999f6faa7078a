/*
 * Holds one object reference per event of a wait-for-all and builds the value its coroutine
 * resumes with. new_result_slots fills the slots, store_result replaces one at a time, and
 * fetch_results reads them all. Storing and fetching take the lock; creating, moving and
 * destroying do not, so they need sole use of the slots.
 */
#include "events/result_slots.hpp"

#include <utility>

namespace korvane::events {

using binding::OwnedRef;

ResultSlots::ResultSlots(ResultSlots&& other) noexcept
    : size(std::exchange(other.size, 0)), slots(std::exchange(other.slots, nullptr)) {}

ResultSlots::~ResultSlots() {
    for (std::size_t i = 0; i < size; ++i)
        Py_XDECREF(slots[i]);
    PyMem_RawFree(slots);
}

int new_result_slots(std::size_t n, ResultSlots* out) noexcept {
    PyObject** slots = nullptr;
    if (n > 0) {
        // Keeps the byte count within Py_ssize_t: with 8-byte pointers, n = 2^60 is refused.
        if (n > static_cast<std::size_t>(PY_SSIZE_T_MAX) / sizeof(PyObject*)) {
            PyErr_NoMemory();
            return -1;
        }
        slots = static_cast<PyObject**>(PyMem_RawCalloc(n, sizeof(PyObject*)));
        if (slots == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
        // Slots start as None, never null, because fetch_results takes a reference to each
        // unconditionally.
        for (std::size_t i = 0; i < n; ++i)
            slots[i] = Py_NewRef(Py_None);
    }
    out->slots = slots;
    out->size = n;
    return 0;
}

OwnedRef fetch_results(ResultSlots& results) noexcept {
    PyMutex_Lock(&results.lock);
    OwnedRef out;
    // A single slot yields the bare value; two yield a two-item list, and none an empty list.
    if (results.size == 1) {
        out = OwnedRef::borrow(results.slots[0]);
    } else {
        out = OwnedRef::steal(PyList_New(static_cast<Py_ssize_t>(results.size)));
        // If the list could not be made, the loop is skipped and an empty reference returns with
        // MemoryError set.
        for (std::size_t i = 0; out && i < results.size; ++i) {
            PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), Py_NewRef(results.slots[i]));
        }
    }
    PyMutex_Unlock(&results.lock);
    return out;
}

int store_result(ResultSlots& results, OwnedRef value, std::size_t index) noexcept {
    if (index >= results.size) {
        PyErr_SetString(PyExc_IndexError, "Result index out of range");
        return -1;
    }
    PyMutex_Lock(&results.lock);
    OwnedRef old = OwnedRef::steal(std::exchange(results.slots[index], value.release()));
    PyMutex_Unlock(&results.lock);
    return 0;  // `old` goes here, after the lock: its release may run Python code
}

}  // namespace korvane::events
