#include "io/schedule/registration.hpp"

#include "binding/convert.hpp"
#include "runtime/runtime_state.hpp"

namespace korvane::io {
namespace {

int raise_not_running() noexcept {
    PyErr_SetString(PyExc_RuntimeError, "runtime is not running");
    return -1;
}

}  // namespace

IOStateRef register_descriptor(runtime::RuntimeState& rt, int fd) noexcept {
    auto poller = rt.poller_handle.load();
    // Published by a loop of this process: in a forked child the set is the
    // parent's, and its locks may be held for good.
    if (!poller || !poller->is_owned_by_this_process()) return raise_not_running(), IOStateRef();
    IOStateRef record = IOStateRef::make();
    record->fd = fd;
    record->fork_epoch = poller->epoch;
    record->token = rt.io_owners->new_number();
    // In the registry before epoll can report the number: an edge dropped
    // for want of its record would not come again.
    { auto replaced = rt.io_registry->insert(record->token, record); }
    const int err = rt.io_owners->add(poller->fd, fd, record->token, io_interest);
    if (err == 0) return record;
    { auto removed = rt.io_registry->remove(record->token); }
    if (err == registration_ended) return raise_not_running(), IOStateRef();
    return binding::raise_os_error_value(err), IOStateRef();
}

Unregistered unregister_record(runtime::RuntimeState& rt, ScheduledIOState& state,
                               std::optional<IOStateRef>* removed) noexcept {
    if (state.fork_epoch != sync::fork_epoch()) return Unregistered::foreign;
    auto poller = rt.poller_handle.load();
    *removed = rt.io_registry->remove(state.token);
    if (!*removed) return Unregistered::not_registered;
    // No poller: teardown is taking the records, and the set goes with it.
    if (poller) rt.io_owners->remove(poller->fd, state.fd, state.token);
    return Unregistered::removed;
}

std::vector<std::pair<std::uint64_t, IOStateRef>> take_registered(
    runtime::RuntimeState& rt) noexcept {
    // First the handle: registrations that start now fail at once. Then every
    // registration under way has finished, or fails for the ended run; what
    // they put into the registry is there for the taking.
    { auto poller = rt.poller_handle.exchange(sync::Arc<runtime::SharedFd>()); }
    rt.io_owners->close_all();
    return rt.io_registry->take_all();
}

}  // namespace korvane::io
