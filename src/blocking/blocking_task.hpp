// BlockingTask: one blocking call on its way from _spawn_blocking to a pool thread; BlockingQueue,
// the runtime's channel of them. A task owns seven Python references, released attached only, so
// every receiving end (whose drop may destroy queued tasks) is dropped attached. Owner: the queue,
// then the pool thread that receives the task.
#pragma once

#include <Python.h>

#include "binding/ref.hpp"
#include "sync/channel.hpp"

namespace korvane::blocking {

struct BlockingTask {
    binding::OwnedRef event;    // set once the outcome is in `result`
    binding::OwnedRef result;   // two slots: raised?, then the value or the exception
    binding::OwnedRef ctl;      // the BlockingTaskCtl
    binding::OwnedRef f;        // the callable
    binding::OwnedRef args;     // tuple of the positional arguments after f
    binding::OwnedRef kwargs;   // dict of the keyword arguments, or null when there are none
    binding::OwnedRef context;  // copied contextvars Context, or null

    BlockingTask() noexcept = default;
    BlockingTask(BlockingTask&&) noexcept = default;
    BlockingTask& operator=(BlockingTask&&) noexcept = default;
    ~BlockingTask();
};

// Releases the task's references in field order (kwargs and context when present); a moved-from
// task holds none and releases nothing, so the channel may move tasks while detached.
inline void drop_blocking_task(BlockingTask& task) noexcept {
    task.event.reset();
    task.result.reset();
    task.ctl.reset();
    task.f.reset();
    task.args.reset();
    task.kwargs.reset();
    task.context.reset();
}

inline BlockingTask::~BlockingTask() {
    drop_blocking_task(*this);
}

// The runtime state's own ends: it holds the only sender, so dropping the state closes the queue.
using BlockingQueue = sync::ChannelEnds<BlockingTask>;

inline BlockingQueue new_blocking_queue() noexcept {
    return sync::make_channel<BlockingTask>();
}

}  // namespace korvane::blocking
