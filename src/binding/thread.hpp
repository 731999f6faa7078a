// Attaching threads to the interpreter and releasing it around blocking
// waits. Detach around every wait that can block (epoll, condition
// variables, parkers) so that stop-the-world pauses are never held up.
#pragma once

#include <Python.h>

namespace korvane::binding {

// Releases the interpreter for the scope; the thread must be attached.
class Released {
  public:
    Released() noexcept : state_(PyEval_SaveThread()) {}
    ~Released() { PyEval_RestoreThread(state_); }
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;

  private:
    PyThreadState* state_;
};

// Attaches a thread the interpreter did not create, for the scope.
class Attached {
  public:
    Attached() noexcept : state_(PyGILState_Ensure()) {}
    ~Attached() { PyGILState_Release(state_); }
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;

  private:
    PyGILState_STATE state_;
};

}  // namespace korvane::binding
