// Owned Python references: one move-only type, so that every path releases
// each reference exactly once. Construction says whether it steals a new
// reference or takes one of its own (borrow). Release only while attached.
#pragma once

#include <Python.h>

#include <cassert>
#include <utility>

namespace korvane::binding {

class OwnedRef {
  public:
    OwnedRef() noexcept = default;
    OwnedRef(const OwnedRef&) = delete;
    OwnedRef& operator=(const OwnedRef&) = delete;
    OwnedRef(OwnedRef&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
    OwnedRef& operator=(OwnedRef&& other) noexcept {
        // Take the new value first: releasing the old one may run Python code.
        PyObject* old = std::exchange(ptr_, std::exchange(other.ptr_, nullptr));
        drop(old);
        return *this;
    }
    ~OwnedRef() { drop(ptr_); }

    // A new reference the caller hands over (may be null after a failed call).
    static OwnedRef steal(PyObject* obj) noexcept { return OwnedRef(obj); }
    // Takes a reference of its own to a borrowed object.
    static OwnedRef borrow(PyObject* obj) noexcept {
        Py_XINCREF(obj);
        return OwnedRef(obj);
    }
    static OwnedRef none() noexcept { return borrow(Py_None); }

    PyObject* get() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }
    // Gives the reference to the caller.
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }
    OwnedRef clone() const noexcept { return borrow(ptr_); }
    void reset() noexcept { drop(std::exchange(ptr_, nullptr)); }

  private:
    explicit OwnedRef(PyObject* obj) noexcept : ptr_(obj) {}
    static void drop(PyObject* obj) noexcept {
        if (obj != nullptr) {
            assert(PyThreadState_GetUnchecked() != nullptr && "release while detached");
            Py_DECREF(obj);
        }
    }

    PyObject* ptr_ = nullptr;
};

}  // namespace korvane::binding
