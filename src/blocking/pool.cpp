#include "blocking/pool.hpp"

#include <pthread.h>

#include <optional>
#include <utility>

#include "binding/convert.hpp"
#include "binding/fatal.hpp"
#include "binding/object.hpp"
#include "binding/once.hpp"
#include "binding/ref.hpp"
#include "blocking/task_ctl.hpp"
#include "events/event.hpp"
#include "events/result_slots.hpp"
#include "module/registry.hpp"

namespace korvane::blocking {
namespace {

using binding::OwnedRef;

constexpr std::size_t pool_stack_size = 2 * 1024 * 1024;

binding::OnceCell get_ident_name_cell;

PyObject* get_ident_name() noexcept {
    return binding::interned_name(get_ident_name_cell, "get_ident");
}

// threading.get_ident() of the calling thread, the identifier PyThreadState_SetAsyncExc takes.
std::size_t current_thread_ident() noexcept {
    PyObject* threading = module::cached_threading();
    if (threading == nullptr) KORVANE_FATAL_PY("cannot import threading");
    PyObject* call_args[] = {threading};
    OwnedRef ident =
        OwnedRef::steal(PyObject_VectorcallMethod(get_ident_name(), call_args, 1, nullptr));
    if (!ident) KORVANE_FATAL_PY("threading.get_ident() failed");
    std::size_t value = 0;
    if (binding::convert_usize(ident.get(), &value) < 0) {
        KORVANE_FATAL_PY("threading.get_ident() is not a machine word");
    }
    return value;
}

// Stands the thread ready for the next task, which a submission claims instead of starting a
// thread: the channel counts the stand and the claim under its own lock, with the queue.
void announce_idle(BlockingThreadContext& context) noexcept {
    context.receiver.stand();
}

// After its counts are withdrawn, with a task still queued: whether the thread takes its place
// back to run it. It does when there is room. When the pool is full it leaves only if a thread is
// live, which looks at the queue after this one did; a pool full of reservations alone may yet
// be refused, whose submitters then take back their own tasks only, so the thread waits, past
// the next reservation to settle (each lasts one thread start), and looks again.
bool stays_for_queued_task(BlockingThreadContext& context) noexcept {
    sync::EventCount& settled = *context.blocking_settled;
    for (;;) {
        const std::uint64_t seen = settled.generation();
        if (context.receiver.size() == 0) return false;
        if (reserve_blocking_thread(*context.blocking_threads, context.threads_blocking, settled)) {
            // seq_cst: as the decrement in next_task; waiters see it once `settled` advances.
            context.blocking_live->fetch_add(1, std::memory_order_seq_cst);
            settled.advance();
            return true;
        }
        if (has_live_blocking_thread(*context.blocking_live)) return false;
        settled.wait_past(seen);
    }
}

// Waits, detached, for the next task; entered live and standing ready. Empty when the thread is
// to leave, by then uncounted.
//
// A wait that ends empty takes the stand back with the look that found the queue empty, so no
// later submission claims the thread. Then the thread lowers its counts and looks at the queue
// once more: a submitter that read a count before it was lowered sent its task before that look,
// which sees the task; one that sent after the look reads the lowered counts. So no task is
// stranded: finding one, the thread stays for it, or leaves it to a live thread.
std::optional<BlockingTask> next_task(BlockingThreadContext& context) noexcept {
    std::atomic<std::size_t>& threads = *context.blocking_threads;
    for (;;) {
        const sync::ChannelDeadline deadline = sync::channel_deadline_after(
            sync::ChannelClock::now(), context.idle_timeout.seconds, context.idle_timeout.nanos);
        sync::Received<BlockingTask> got = context.receiver.recv_standing_until(deadline);
        if (got.status == sync::RecvStatus::received) return std::move(got.value);

        // seq_cst: pairs with the submitters' reads of the counts after their send.
        threads.fetch_sub(1, std::memory_order_seq_cst);
        context.blocking_live->fetch_sub(1, std::memory_order_seq_cst);  // seq_cst: as above
        // Room for a call that waits for it.
        context.blocking_settled->advance();
        if (got.status == sync::RecvStatus::closed || !stays_for_queued_task(context)) {
            return std::nullopt;
        }
        announce_idle(context);
    }
}

void record_outcome(BlockingTask& task, bool raised, OwnedRef value) noexcept {
    auto& slots = binding::payload_of<events::ResultSlots>(task.result.get());
    if (events::store_result(slots, OwnedRef::borrow(raised ? Py_True : Py_False), 0) < 0 ||
        events::store_result(slots, std::move(value), 1) < 0) {
        KORVANE_FATAL_PY("a blocking task's Result has fewer than two slots");
    }
}

// What a pool thread owns, on the heap so that no frame of the thread owns anything (below).
struct PoolThread {
    BlockingThreadContext context;
    std::optional<BlockingTask> task;  // the one being run
};

// The interpreter ends a thread that re-attaches while it finalizes (pthread_exit, a forced
// unwind), as it ends its own daemon threads: an idle pool thread woken by the runtime's state
// going at exit, or a call blocked in time.sleep then. The module is built without exception
// tables, so the unwind passes through every frame and runs no cleanup; the frames from the
// thread's entry down to the re-attachments after the idle wait, inside the call and in
// task_ctl_close therefore own nothing with a destructor, and what the thread owns lives in its
// PoolThread, which is then left behind. The short lock waits of finishing a task are not
// covered.

// Records the outcome (taking over `outcome`), sets the event and lets the task go.
void finish_blocking_task(PoolThread& pool_thread, bool raised, PyObject* outcome) noexcept {
    BlockingTask& task = *pool_thread.task;
    if (task.context && PyContext_Exit(task.context.get()) < 0) PyErr_Clear();
    // Both slots hold the outcome before the event lets anyone read them.
    record_outcome(task, raised, OwnedRef::steal(outcome));
    // Idle before the event says the task has ended, so that whoever it wakes and submits next
    // claims this thread rather than start another: all that is left is to let the task go.
    announce_idle(pool_thread.context);
    (void)events::set_event(task.event.get());
    pool_thread.task.reset();
}

// Runs the call; not noexcept and owns nothing (see above).
void run_blocking_task(PoolThread& pool_thread) {
    BlockingTask& task = *pool_thread.task;
    TaskCtl& ctl = task_ctl_of(task.ctl.get());
    task_ctl_open(ctl, current_thread_ident());
    // What entering and leaving the context report is not examined.
    if (task.context && PyContext_Enter(task.context.get()) < 0) PyErr_Clear();
    PyObject* outcome = task.kwargs
                            ? PyObject_Call(task.f.get(), task.args.get(), task.kwargs.get())
                            : PyObject_CallObject(task.f.get(), task.args.get());
    const bool raised = outcome == nullptr;
    // The raised exception is consumed: neither printed nor passed to a hook.
    if (raised) outcome = binding::fetch_exception().release();
    // Before anything else runs on this thread: an abort that came too late must not stay pending.
    task_ctl_close(ctl);
    finish_blocking_task(pool_thread, raised, outcome);
}

// Not noexcept, and owns nothing: see above.
void* blocking_thread_main(void* arg) {
    auto* pool_thread = static_cast<PoolThread*>(arg);
    const PyGILState_STATE gil = PyGILState_Ensure();
    // Counted live by its starter; idle before the first wait, and each task announces the next.
    announce_idle(pool_thread->context);
    for (;;) {
        PyThreadState* saved = PyEval_SaveThread();
        // Detached: the slot is empty and the moved-from temporary holds no reference.
        pool_thread->task = next_task(pool_thread->context);
        PyEval_RestoreThread(saved);
        if (!pool_thread->task) break;
        run_blocking_task(*pool_thread);
    }
    // Still attached: when its receiving end is the last, it destroys what is still queued.
    delete pool_thread;
    PyGILState_Release(gil);
    return nullptr;
}

}  // namespace

bool reserve_blocking_thread(std::atomic<std::size_t>& threads, std::size_t limit,
                             sync::EventCount& settled) noexcept {
    // seq_cst, all three: read and raised after the caller's send or look at the queue, pairing
    // with a leaving thread's subtraction before its own look (next_task).
    if (threads.load(std::memory_order_seq_cst) >= limit) return false;
    if (threads.fetch_add(1, std::memory_order_seq_cst) < limit) return true;
    threads.fetch_sub(1, std::memory_order_seq_cst);
    settled.advance();
    return false;
}

bool start_blocking_thread(BlockingThreadContext context) noexcept {
    auto* start = new PoolThread{std::move(context), std::nullopt};
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        delete start;
        return false;
    }
    pthread_attr_setstacksize(&attr, pool_stack_size);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, blocking_thread_main, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;  // attached: its receiving end is never the last, the state holds one
        return false;
    }
    return true;
}

}  // namespace korvane::blocking
