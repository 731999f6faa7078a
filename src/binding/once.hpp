// Process-wide cells that are filled once with a Python object and never
// cleared. With get_or_init a thread that finds another filling the cell
// waits with the interpreter released (PyMutex detaches while it waits);
// get_or_race lets both fill it and keeps the first. Attached only.
#pragma once

#include <Python.h>

#include <atomic>

#include "binding/fatal.hpp"

namespace korvane::binding {

class OnceCell {
  public:
    // Returns the stored object (borrowed, immortal for the process), filling
    // the cell with `make()` first if it is empty. `make` returns a new
    // reference or null with an error set; on null the cell stays empty.
    template <class Make>
    PyObject* get_or_init(Make make) noexcept {
        // acquire: pairs with the release store below, so the object's
        // contents are visible before we use it.
        PyObject* v = value_.load(std::memory_order_acquire);
        if (v != nullptr) return v;
        PyMutex_Lock(&mutex_);
        v = value_.load(std::memory_order_relaxed);
        if (v == nullptr) {
            v = make();
            if (v != nullptr) value_.store(v, std::memory_order_release);
        }
        PyMutex_Unlock(&mutex_);
        return v;
    }

    // As get_or_init, but `make` runs outside any lock, so it may re-enter
    // this very cell (an import that runs Python code which needs the cell
    // again); of two makers the first to store wins and the other's object
    // is released.
    template <class Make>
    PyObject* get_or_race(Make make) noexcept {
        // acquire: as in get_or_init.
        PyObject* v = value_.load(std::memory_order_acquire);
        if (v != nullptr) return v;
        PyObject* made = make();
        if (made == nullptr) return nullptr;
        PyObject* stored = nullptr;
        // release on success: publishes the object as get_or_init's store
        // does; acquire on failure: the winner's object is seen whole.
        if (value_.compare_exchange_strong(stored, made, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
            return made;
        }
        Py_DECREF(made);
        return stored;
    }

    PyObject* peek() const noexcept { return value_.load(std::memory_order_acquire); }

  private:
    PyMutex mutex_{};
    std::atomic<PyObject*> value_{nullptr};
};

// A method name interned once per process and kept in `cell`.
inline PyObject* interned_name(OnceCell& cell, const char* text) noexcept {
    return cell.get_or_init([text]() noexcept -> PyObject* {
        PyObject* name = PyUnicode_InternFromString(text);
        if (name == nullptr) KORVANE_FATAL_PY("cannot intern a method name");
        return name;
    });
}

}  // namespace korvane::binding
