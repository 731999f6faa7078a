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
#include "sync/event_count.hpp"

namespace korvane::blocking {

struct BlockingThreadContext {
    sync::Receiver<BlockingTask> receiver;  // a clone of the runtime's receiving end
    runtime::Duration idle_timeout;
    sync::Arc<std::atomic<std::size_t>> blocking_threads;
    sync::Arc<std::atomic<std::ptrdiff_t>> blocking_live;
    sync::Arc<sync::EventCount> blocking_settled;
    std::size_t threads_blocking;  // the pool's limit, for a leaving thread that stays after all
};

// Reserves a place in `threads` below `limit`. A reservation that overshoots, made at the same
// time as others, is taken back and `settled` advanced: someone may have seen the pool full of it.
bool reserve_blocking_thread(std::atomic<std::size_t>& threads, std::size_t limit,
                             sync::EventCount& settled) noexcept;

// Whether a pool thread is started and not leaving: one that looks at the queue after this read.
inline bool has_live_blocking_thread(const std::atomic<std::ptrdiff_t>& live) noexcept {
    // seq_cst: read after the caller's send or its look at the queue; pairs with a leaving
    // thread's decrement, made before its own last look (next_task in pool.cpp).
    return live.load(std::memory_order_seq_cst) > 0;
}

// Starts one detached, unnamed pool thread (2 MiB stack) that owns `context`, in a place
// reserved beforehand. False when the system refuses the thread; the context is then released
// here. The caller counts a started thread live. Attached.
bool start_blocking_thread(BlockingThreadContext context) noexcept;

// Runtime._spawn_blocking(f, *args, **kwargs) -> (ctl, event, result).
PyObject* runtime_spawn_blocking(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace korvane::blocking
