#include "runtime/teardown.hpp"

#include <sys/epoll.h>

#include "binding/convert.hpp"
#include "binding/ref.hpp"

namespace korvane::runtime {

int fileno_of(ObjectField& field, std::uint32_t* out) noexcept {
    binding::OwnedRef obj = object_field_get(field);
    binding::OwnedRef number =
        binding::OwnedRef::steal(PyObject_CallMethod(obj.get(), "fileno", nullptr));
    if (!number) return -1;
    return binding::convert_u32(number.get(), out);
}

void shutdown_runtime(PyObject* runtime, int epoll_fd, sync::Arc<work::ExitLatch> latch) noexcept {
    RuntimeState& state = runtime_state_of(runtime);
    // The socket in _ssock_r now: normally the one _run registered. Every
    // failure here is of no consequence and is dropped.
    std::uint32_t fd = 0;
    if (fileno_of(state.ssock_r, &fd) == 0) {
        (void)epoll_ctl(epoll_fd, EPOLL_CTL_DEL, static_cast<int>(fd), nullptr);
    } else {
        PyErr_Clear();
    }
    // Clears poller_handle too, together with the registry: a registration
    // from now on would go into a set that no loop waits on.
    io::close_all_scheduled_io(state, epoll_fd);
    work::stop_workers(runtime, std::move(latch));
    state.sleep_state.clear();
    state.wake_handle.clear();
}

}  // namespace korvane::runtime
