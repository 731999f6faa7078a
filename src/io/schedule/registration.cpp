#include "io/schedule/registration.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "binding/convert.hpp"
#include "runtime/runtime_state.hpp"

namespace korvane::io {
namespace {

// Whether this process runs the runtime: the poller handle is published and
// was created here. Read without the mutex, which a forked child may have
// inherited held by a thread it does not have.
bool is_running_here(runtime::RuntimeState& rt) noexcept {
    auto poller = rt.poller_handle.load();
    return poller && poller->is_owned_by_this_process();
}

int raise_not_running() noexcept {
    PyErr_SetString(PyExc_RuntimeError, "runtime is not running");
    return -1;
}

// Drops one registration of the number; true when another record registered
// it since (for another open file, or its add would have failed), so the
// number's entry may be that record's.
bool release_number(runtime::RuntimeState& rt, int fd) noexcept {
    auto it = rt.number_claims.find(fd);
    if (it == rt.number_claims.end()) return false;
    if (--it->second > 0) return true;
    rt.number_claims.erase(it);
    return false;
}

bool names_registered_file(const ScheduledIOState& state) noexcept {
    FileIdentity now{};
    return file_identity_of(state.fd, &now) && now == state.identity;
}

}  // namespace

bool file_identity_of(int fd, FileIdentity* out) noexcept {
    struct stat st {};
    // The system call itself, not the libc wrapper: the number may be closed
    // and reused by another thread at any moment, which is what the caller
    // compares for, and ThreadSanitizer would take the wrapper's look at a
    // number that another thread is creating for a data race.
    if (::syscall(SYS_newfstatat, fd, "", &st, AT_EMPTY_PATH) < 0) return false;
    *out = FileIdentity{st.st_dev, st.st_ino};
    return true;
}

IOStateRef register_descriptor(runtime::RuntimeState& rt, int fd) noexcept {
    if (!is_running_here(rt)) return raise_not_running(), IOStateRef();
    FileIdentity identity{};
    if (!file_identity_of(fd, &identity)) return binding::raise_os_error_value(errno), IOStateRef();
    IOStateRef record = IOStateRef::make();
    record->fd = fd;
    record->identity = identity;
    // release: the loop reaches the record through the epoll token alone, and
    // its first touch, the readiness update, reads from this store, so the
    // set-up above is ordered before all the loop does with the record.
    record->readiness.store(0, std::memory_order_release);
    const std::uintptr_t token = token_of(*record);
    int err = 0;
    PyMutex_Lock(&rt.registration_mutex);
    auto poller = rt.poller_handle.load();
    if (!poller) {  // torn down since the check
        PyMutex_Unlock(&rt.registration_mutex);
        return raise_not_running(), IOStateRef();
    }
    { auto replaced = rt.io_registry.insert(token, record); }
    epoll_event ev{};
    ev.events = io_interest;
    ev.data.u64 = token;
    if (epoll_ctl(poller->fd, EPOLL_CTL_ADD, record->fd, &ev) == 0) {
        ++rt.number_claims[record->fd];
    } else {
        err = errno;
        auto removed = rt.io_registry.remove(token);
    }
    PyMutex_Unlock(&rt.registration_mutex);
    if (err != 0) return binding::raise_os_error_value(err), IOStateRef();
    return record;
}

Unregistered unregister_record(runtime::RuntimeState& rt, ScheduledIOState& state,
                               std::optional<IOStateRef>* removed) noexcept {
    const std::uintptr_t token = token_of(state);
    if (!is_running_here(rt)) {
        // No loop of this process waits on a set the record could sit in;
        // in a forked child the parent's set is not the child's to change.
        *removed = rt.io_registry.remove(token);
        return *removed ? Unregistered::entry_removed : Unregistered::not_registered;
    }
    Unregistered result = Unregistered::not_registered;
    PyMutex_Lock(&rt.registration_mutex);
    auto poller = rt.poller_handle.load();
    if (poller) *removed = rt.io_registry.remove(token);  // else teardown took it
    if (*removed) {
        const bool removable = !release_number(rt, state.fd) && names_registered_file(state);
        const bool removed_entry =
            removable && epoll_ctl(poller->fd, EPOLL_CTL_DEL, state.fd, nullptr) == 0;
        result = removed_entry ? Unregistered::entry_removed : Unregistered::entry_may_remain;
    }
    PyMutex_Unlock(&rt.registration_mutex);
    return result;
}

std::vector<std::pair<std::uintptr_t, IOStateRef>> take_registered(
    runtime::RuntimeState& rt) noexcept {
    sync::Arc<runtime::SharedFd> poller;  // dropped after the mutex
    PyMutex_Lock(&rt.registration_mutex);
    auto entries = rt.io_registry.take_all();
    rt.number_claims.clear();
    poller = rt.poller_handle.exchange(sync::Arc<runtime::SharedFd>());
    PyMutex_Unlock(&rt.registration_mutex);
    return entries;
}

}  // namespace korvane::io
