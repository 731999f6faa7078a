// The signal map: signal numbers tied to the Events that the loop sets when
// those numbers arrive as bytes on the signal socket. _sig_add/_sig_rem on
// any Python thread; the dispatch on the loop thread, attached.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace korvane::runtime {
struct RuntimeState;
}

namespace korvane::signals {

inline constexpr std::size_t receive_buffer_size = 4096;

// Drains at most one buffer from the signal socket and queues a set of the
// tied Event for every byte that has one (while _sig_listening is true).
void dispatch_signal_bytes(runtime::RuntimeState& state, int fd, std::uint8_t* buffer) noexcept;

PyObject* runtime_sig_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) noexcept;
PyObject* runtime_sig_rem(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) noexcept;

}  // namespace korvane::signals
