// Runtime._spawn_blocking: packs one call into a BlockingTask, queues it and starts a pool thread
// when no idle one stands ready for it and the pool is below its limit. Takes no lock but the
// channel's, and never waits, but for reservations that may yet be refused when they fill the pool
// and no thread is live.
#include <Python.h>

#include <optional>
#include <utility>

#include "binding/fatal.hpp"
#include "binding/object.hpp"
#include "binding/ref.hpp"
#include "binding/thread.hpp"
#include "blocking/pool.hpp"
#include "blocking/task_ctl.hpp"
#include "events/event.hpp"
#include "events/result_slots.hpp"
#include "module/classes.hpp"

namespace korvane::blocking {
namespace {

using binding::OwnedRef;

// A keyword whose UTF-8 text cannot be read is not "f".
bool is_name_f(PyObject* key) noexcept {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &size);
    if (text == nullptr) {
        PyErr_Clear();
        return false;
    }
    return size == 1 && text[0] == 'f';
}

OwnedRef new_event() noexcept {
    PyObject* event =
        binding::box_new_default<events::EventState>(module::class_type(module::ClassId::Event));
    if (event == nullptr) KORVANE_FATAL_PY("cannot allocate an Event");
    return OwnedRef::steal(event);
}

OwnedRef new_outcome_result() noexcept {
    events::ResultSlots slots;
    if (events::new_result_slots(2, &slots) < 0) KORVANE_FATAL_PY("cannot allocate Result slots");
    PyObject* result = binding::box_new(module::class_type(module::ClassId::Result), slots);
    if (result == nullptr) KORVANE_FATAL_PY("cannot allocate a Result");
    return OwnedRef::steal(result);
}

// The system refused the thread reserved for the task of `ctl`, which is queued. 0 when the task
// runs all the same; -1 with RuntimeError set when it has been taken back out and never runs.
int refuse_blocking_thread(runtime::RuntimeState& state, PyObject* ctl) noexcept {
    // The reservation goes back so that the count stays true. seq_cst: as the reservation.
    state.blocking_threads->fetch_sub(1, std::memory_order_seq_cst);
    state.blocking_settled->advance();
    // A live pool thread, not a reservation (another submitter's thread may be refused too), is
    // what runs the task then: it comes back to the queue after its task, or leaves, lowering this
    // count before its last look at the queue. Read after the send, so a count that still holds a
    // thread means that thread's look comes after the send and sees the task.
    if (has_live_blocking_thread(*state.blocking_live)) return 0;
    std::optional<BlockingTask> task = state.blocking_queue.receiver.take_first_if(
        [ctl](const BlockingTask& queued) { return queued.ctl.get() == ctl; });
    // Gone already: a thread that started or stayed meanwhile has it and runs it once.
    if (!task) return 0;
    task.reset();  // attached: its references go here, and it never runs
    PyErr_SetString(PyExc_RuntimeError, "failed to spawn thread");
    return -1;
}

// Starts a thread in the place reserved for it, for the task of `ctl`; as
// start_thread_if_needed.
int start_reserved_thread(runtime::RuntimeState& state, PyObject* ctl) noexcept {
    BlockingThreadContext context{
        state.blocking_queue.receiver.clone(),
        state.threads_blocking_timeout,
        state.blocking_threads,
        state.blocking_live,
        state.blocking_settled,
        state.threads_blocking,
    };
    if (!start_blocking_thread(std::move(context))) return refuse_blocking_thread(state, ctl);
    // The thread exists and will look at the queue: live from here on (it may have left already,
    // its own decrement coming first). seq_cst: pairs with the reads of has_live_blocking_thread.
    state.blocking_live->fetch_add(1, std::memory_order_seq_cst);
    state.blocking_settled->advance();
    return 0;
}

// The thread-start rule, after the send of the task of `ctl`, which claimed no pool thread standing
// ready: start a thread when the pool is below its limit. Returns -1 with RuntimeError set only
// when the system refuses that thread and no pool thread is left to run the task, which has then
// been taken back out of the queue.
int start_thread_if_needed(runtime::RuntimeState& state, PyObject* ctl) noexcept {
    // A pool that may have no thread never runs a task.
    if (state.threads_blocking == 0) return 0;
    sync::EventCount& settled = *state.blocking_settled;
    for (;;) {
        const std::uint64_t seen = settled.generation();
        if (reserve_blocking_thread(*state.blocking_threads, state.threads_blocking, settled)) {
            return start_reserved_thread(state, ctl);
        }
        // Full, and a live thread looks at the queue after the send: it runs the task.
        if (has_live_blocking_thread(*state.blocking_live)) return 0;
        // Full of reservations only, which the system may yet refuse: their submitters would then
        // take back their own tasks, and nothing would run this one. Past the next reservation to
        // settle (each lasts one thread start), the rule applies again.
        binding::Released detached;
        settled.wait_past(seen);
    }
}

}  // namespace

PyObject* runtime_spawn_blocking(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    runtime::RuntimeState& state = runtime::runtime_state_of(self);
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    PyObject* f = nullptr;  // borrowed from args or kwargs, both alive for the call
    OwnedRef call_args;
    if (nargs > 0) {
        f = PyTuple_GET_ITEM(args, 0);
        call_args = OwnedRef::steal(PyTuple_GetSlice(args, 1, nargs));
    } else {
        call_args = OwnedRef::steal(PyTuple_New(0));
    }
    if (!call_args) KORVANE_FATAL_PY("cannot build the argument tuple");

    OwnedRef call_kwargs;  // stays null unless a keyword other than f comes
    if (kwargs != nullptr) {
        // The dict was made for this call alone: nobody else changes it while we walk it.
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (is_name_f(key)) {
                if (f != nullptr) {
                    PyErr_SetString(PyExc_TypeError,
                                    "_spawn_blocking() got multiple values for argument 'f'");
                    return nullptr;
                }
                f = value;
                continue;
            }
            if (!call_kwargs) {
                call_kwargs = OwnedRef::steal(PyDict_New());
                if (!call_kwargs) KORVANE_FATAL_PY("cannot build the keyword dict");
            }
            if (PyDict_SetItem(call_kwargs.get(), key, value) < 0) return nullptr;
        }
    }
    if (f == nullptr) {
        PyErr_SetString(PyExc_TypeError,
                        "_spawn_blocking() missing 1 required positional argument: 'f'");
        return nullptr;
    }

    OwnedRef context;
    if (state.context) {
        context = OwnedRef::steal(PyContext_CopyCurrent());
        if (!context) KORVANE_FATAL_PY("cannot copy the current context");
    }
    OwnedRef event = new_event();
    OwnedRef result = new_outcome_result();
    OwnedRef ctl = OwnedRef::steal(new_task_ctl());

    BlockingTask task;
    task.event = event.clone();
    task.result = result.clone();
    task.ctl = ctl.clone();
    task.f = OwnedRef::borrow(f);
    task.args = std::move(call_args);
    task.kwargs = std::move(call_kwargs);
    task.context = std::move(context);
    // A pool thread standing ready, with no task queued before this one to take it, runs it.
    bool claimed = false;
    if (!state.blocking_queue.sender.send(std::move(task), &claimed)) {
        // Only once the state's own receiving end is gone, which the state's life rules out.
        PyErr_SetString(PyExc_RuntimeError, "sending on a disconnected channel");
        return nullptr;  // the task is released here, whole
    }
    if (!claimed && start_thread_if_needed(state, ctl.get()) < 0) return nullptr;

    PyObject* triple = PyTuple_Pack(3, ctl.get(), event.get(), result.get());
    if (triple == nullptr) KORVANE_FATAL_PY("cannot build the returned tuple");
    return triple;
}

}  // namespace korvane::blocking
