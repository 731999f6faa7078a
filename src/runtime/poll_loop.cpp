#include "runtime/poll_loop.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "binding/convert.hpp"
#include "binding/ref.hpp"
#include "runtime/runtime_state.hpp"
#include "runtime/teardown.hpp"
#include "runtime/timer_heap.hpp"
#include "signals/signal_map.hpp"
#include "work/pool.hpp"
#include "work/worker.hpp"

namespace korvane::runtime {
namespace {

using binding::OwnedRef;

constexpr int max_events = 128;
constexpr std::uint32_t no_descriptor = 0xffffffffu;

// Closes what setup created so far, unless handed on.
struct SetupFds {
    int epoll_fd = -1;
    int event_fd = -1;
    ~SetupFds() {
        if (event_fd >= 0) ::close(event_fd);
        if (epoll_fd >= 0) ::close(epoll_fd);
    }
};

// Clears the running flag when _run returns, on every path.
struct RunningFlag {
    std::atomic<bool>& flag;
    ~RunningFlag() {
        // release: pairs with the acquire compare-and-swap of the next _run.
        flag.store(false, std::memory_order_release);
    }
};

int add_to_epoll(int epoll_fd, int fd, std::uint64_t token) noexcept {
    epoll_event ev{};
    ev.events = loop_interest;
    ev.data.u64 = token;
    return epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
}

// One wait, with the interpreter released. Returns the number of events,
// 0 for an interrupted wait whose immediate second wait failed, or -1 with
// `*failure` set for any other error; `*interrupted` tells whether EINTR hit.
int wait_for_events(int epoll_fd, epoll_event* events, std::optional<std::uint64_t> remaining,
                    bool* interrupted, int* failure) noexcept {
    int n = 0;
    Py_BEGIN_ALLOW_THREADS;
    const int timeout = timer_wait_ms(remaining);
    n = epoll_wait(epoll_fd, events, max_events, timeout);
    if (n < 0 && errno == EINTR) {
        *interrupted = true;
        n = epoll_wait(epoll_fd, events, max_events, 0);
        if (n < 0) n = 0;  // the second wait's error is dropped
    } else if (n < 0) {
        *failure = errno;
    }
    Py_END_ALLOW_THREADS;
    return n;
}

// Queues a TimerJob for every entry whose deadline has passed, by a fresh
// reading of the clock.
void expire_timers(RuntimeState& state) noexcept {
    state.timer_heap.expire([&]() noexcept { return elapsed_micros(state.clock_epoch); },
                            [&](TimerEntry<events::Registration>&& entry) noexcept {
                                work::submit_global(state, events::new_timer_job(std::move(entry)));
                            });
}

}  // namespace

PyObject* runtime_run(PyObject* self, PyObject*) noexcept {
    RuntimeState& state = runtime_state_of(self);
    bool idle = false;
    // acquire: pairs with the release store that ends an earlier run.
    if (!state.running.compare_exchange_strong(idle, true, std::memory_order_acquire)) {
        PyErr_SetString(PyExc_RuntimeError, "Runtime is already running");
        return nullptr;
    }
    RunningFlag running{state.running};
    OwnedRef runtime = OwnedRef::borrow(self);

    SetupFds fds;
    fds.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (fds.epoll_fd < 0) return PyErr_SetFromErrno(PyExc_OSError);
    fds.event_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fds.event_fd < 0) return PyErr_SetFromErrno(PyExc_OSError);
    if (add_to_epoll(fds.epoll_fd, fds.event_fd, wake_token) < 0) {
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    std::uint32_t read_fd = 0;
    std::uint32_t write_fd = 0;
    if (fileno_of(state.ssock_r, &read_fd) < 0) return nullptr;
    if (fileno_of(state.ssock_w, &write_fd) < 0) return nullptr;
    // All ones is -1 as a descriptor, and a number of 2^31 or more is
    // negative as one: neither names a socket.
    if (read_fd == no_descriptor || write_fd == no_descriptor || read_fd >= 0x80000000u) {
        PyErr_SetString(PyExc_RuntimeError, binding::out_of_range_message);
        return nullptr;
    }
    if (add_to_epoll(fds.epoll_fd, static_cast<int>(read_fd), signal_token) < 0) {
        binding::raise_os_error_value(errno);
        return nullptr;
    }
    int poller_fd = fcntl(fds.epoll_fd, F_DUPFD_CLOEXEC, 3);
    if (poller_fd < 0) return PyErr_SetFromErrno(PyExc_OSError);

    auto events = std::make_unique<epoll_event[]>(max_events);
    auto receive = std::make_unique<std::uint8_t[]>(signals::receive_buffer_size);
    // Before the handle is published: registration is open from then on, and
    // the loop's own two numbers are never taken over.
    state.io_owners->open(poller_fd,
                          {{fds.event_fd, wake_token}, {static_cast<int>(read_fd), signal_token}});
    state.poller_handle.store(sync::Arc<SharedFd>::make(poller_fd));
    state.wake_handle.store(sync::Arc<SharedFd>::make(fds.event_fd));
    fds.event_fd = -1;  // owned by wake_handle now
    const int epoll_fd = fds.epoll_fd;

    work::StartedPool pool;
    if (work::start_workers(self, &pool) < 0) {
        OwnedRef error = binding::fetch_exception();
        shutdown_runtime(self, epoll_fd, std::move(pool.latch));
        PyErr_SetRaisedException(error.release());
        return nullptr;
    }

    int failure = 0;
    // acquire: pairs with the _stopping setter's release store.
    bool stop = state.stopping.load(std::memory_order_acquire);
    while (!stop) {
        auto remaining = state.timer_heap.remaining(elapsed_micros(state.clock_epoch));
        bool interrupted = false;
        int n = wait_for_events(epoll_fd, events.get(), remaining, &interrupted, &failure);
        for (int i = 0; i < n; ++i) {
            std::uint64_t token = events[i].data.u64;
            if (token == wake_token) continue;  // only ends the wait; never read
            if (token == signal_token) {
                signals::dispatch_signal_bytes(state, static_cast<int>(read_fd), receive.get());
                continue;
            }
            io::dispatch_event(state, token, events[i].events);
        }
        expire_timers(state);
        if (failure != 0) break;
        if (interrupted) {
            if (!state.signal_dispatched.exchange(false, std::memory_order_relaxed)) break;
        }
        stop = state.stopping.load(std::memory_order_acquire);
    }

    shutdown_runtime(self, epoll_fd, std::move(pool.latch));
    pool.sleep_state.reset();
    if (failure != 0) {
        errno = failure;
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    Py_RETURN_NONE;
}

}  // namespace korvane::runtime
