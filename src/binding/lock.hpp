// PyLock: a PyMutex in the lock()/unlock() shape that std::lock_guard and
// templates shared with Python-free code expect. For attached threads:
// contended, it detaches while it waits, so a stop of the world proceeds.
#pragma once

#include <Python.h>

namespace korvane::binding {

struct PyLock {
    PyMutex mutex{};
    void lock() noexcept { PyMutex_Lock(&mutex); }
    void unlock() noexcept { PyMutex_Unlock(&mutex); }
};

}  // namespace korvane::binding
