#include "runtime/runtime_state.hpp"

#include "binding/object.hpp"

namespace korvane::runtime {

void drop_runtime_state(RuntimeState& state) noexcept {
    // Records still registered go without being unregistered or closed.
    { auto entries = state.io_registry->take_all(); }
    state.poller_handle.clear();
    state.wake_handle.clear();
    // Pending timeouts go without firing; their coroutines never resume.
    { auto entries = state.timer_heap.take_all(); }
    // The only sender goes first: pool threads drain what is queued, then leave. Whatever is
    // still queued when the last receiving end goes is released without running.
    state.blocking_queue.sender.reset();
    state.blocking_queue.receiver.reset();
    state.blocking_threads.reset();
    state.blocking_live.reset();
    state.blocking_settled.reset();
    // Jobs that never ran are destroyed: no coroutine resumes, no callback runs.
    state.global_queue->drain([](work::Job* job) noexcept { work::job_destroy(job); });
    state.sleep_state.clear();
    state.sigset.clear();
    state.sig_wfd.clear();
    // Entries leave the map first, then go (outside the map's lock).
    { auto entries = state.signal_event_map.take_all(); }
    state.ssock_r.clear();
    state.ssock_w.clear();
}

RuntimeState& runtime_state_of(PyObject* runtime) noexcept {
    return binding::payload_of<RuntimeState>(runtime);
}

}  // namespace korvane::runtime
