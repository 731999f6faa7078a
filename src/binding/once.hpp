// Process-wide cells that are filled once with a Python object and never
// cleared. A thread that finds another filling the cell waits with the
// interpreter released (PyMutex detaches while it waits). Attached only.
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
