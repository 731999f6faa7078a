// Taking a running runtime back to not running, at either end of _run: the
// signal socket leaves the epoll set, the workers are stopped and waited for,
// and the pool state and both handles are emptied. Loop thread, attached.
#pragma once

#include "runtime/runtime_state.hpp"
#include "work/worker.hpp"

namespace korvane::runtime {

void shutdown_runtime(PyObject* runtime, int epoll_fd, sync::Arc<work::ExitLatch> latch) noexcept;

// The descriptor number behind an object's fileno(), as _run reads the
// signal socket's: 0 or -1 with the conversion's error set.
int fileno_of(ObjectField& field, std::uint32_t* out) noexcept;

}  // namespace korvane::runtime
