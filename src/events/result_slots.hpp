// ResultSlots: a fixed number of Python object slots behind a lock, carrying
// values between threads; one slot is single-value mode (fetch gives the
// object itself). Attached threads only. The lock may be taken while an
// Event's lock is held, never the reverse.
#pragma once

#include <Python.h>

#include <cstddef>

#include "binding/ref.hpp"

namespace korvane::events {

struct ResultSlots {
    std::size_t size = 0;
    PyMutex lock{};
    PyObject** slots = nullptr;  // `size` strong references, None at creation

    ResultSlots() noexcept = default;
    ResultSlots(ResultSlots&& other) noexcept;
    ResultSlots& operator=(ResultSlots&&) = delete;
    ~ResultSlots();
};

// Builds `n` slots of None into `out`. Returns 0, or -1 with MemoryError set
// when the storage cannot be had (nothing is created then).
int new_result_slots(std::size_t n, ResultSlots* out) noexcept;

// The object in slot 0 in single-value mode, else a new list of the slots;
// null with MemoryError set when the list cannot be had.
binding::OwnedRef fetch_results(ResultSlots& results) noexcept;

// Puts `value` into slot `index`; the replaced reference is released after
// the lock. Returns 0, or -1 with IndexError "Result index out of range"
// set (slots untouched).
int store_result(ResultSlots& results, binding::OwnedRef value, std::size_t index) noexcept;

}  // namespace korvane::events
