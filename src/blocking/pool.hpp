// The blocking pool: threads started on demand by _spawn_blocking that run BlockingTasks one at a
// time, attached except while they wait, and leave after an idle timeout or once the queue is
// closed and empty. Any attached thread may submit. Owner: each pool thread owns its context,
// whose counter references keep the counters alive after the runtime.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstddef>

#include "blocking/blocking_task.hpp"
#include "runtime/runtime_state.hpp"
#include "sync/arc.hpp"

namespace korvane::blocking {

struct BlockingThreadContext {
    sync::Receiver<BlockingTask> receiver;  // a clone of the runtime's receiving end
    runtime::Duration idle_timeout;
    sync::Arc<std::atomic<std::size_t>> blocking_threads;
    sync::Arc<std::atomic<std::ptrdiff_t>> blocking_balance;
    sync::Arc<std::atomic<std::size_t>> blocking_live;
    std::size_t threads_blocking;  // the pool's limit, for a leaving thread that stays after all
};

// Starts one detached, unnamed pool thread (2 MiB stack) that owns `context`. False when the
// system refuses the thread; the context is then released here. Attached.
bool start_blocking_thread(BlockingThreadContext context) noexcept;

// Runtime._spawn_blocking(f, *args, **kwargs) -> (ctl, event, result).
PyObject* runtime_spawn_blocking(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace korvane::blocking
