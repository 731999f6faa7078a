#include <sys/epoll.h>

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "binding/convert.hpp"
#include "events/event.hpp"
#include "io/schedule/epoll_fdinfo.hpp"
#include "io/schedule/registration.hpp"
#include "io/schedule/scheduled_io.hpp"
#include "runtime/runtime_state.hpp"
#include "work/pool.hpp"

namespace korvane::io {

using binding::OwnedRef;

ScheduledIOState::~ScheduledIOState() {
    read_event.reset();
    write_event.reset();
    read_callback.reset();
    write_callback.reset();
}

TakenSlots take_slots(ScheduledIOState& state, std::uint32_t mask) noexcept {
    TakenSlots taken;
    PyMutex_Lock(&state.slot_mutex);
    if (mask & read_interest) {
        taken.read_event = std::move(state.read_event);
        taken.read_callback = std::move(state.read_callback);
    }
    if (mask & write_interest) {
        taken.write_event = std::move(state.write_event);
        taken.write_callback = std::move(state.write_callback);
    }
    PyMutex_Unlock(&state.slot_mutex);
    return taken;
}

std::uint32_t record_readiness(ScheduledIOState& state, std::uint32_t flags) noexcept {
    const std::uint32_t bits = readiness_bits_of(flags);
    std::uint32_t old = state.readiness.load(std::memory_order_seq_cst);
    // seq_cst: the bits are published before the slots are taken, which the
    // arms' double check relies on.
    while (!state.readiness.compare_exchange_weak(old, readiness_after(old, bits),
                                                  std::memory_order_seq_cst)) {
    }
    return bits;
}

namespace {

// Fewer stranded records than this are not worth reading the epoll set's
// listing for.
constexpr std::size_t stranded_scan_floor = 64;

void call_on_loop(OwnedRef callback) noexcept {
    if (!callback) return;
    OwnedRef result = OwnedRef::steal(PyObject_CallNoArgs(callback.get()));
    if (!result) {
        PyErr_SetRaisedException(binding::fetch_exception().release());
        PyErr_WriteUnraisable(nullptr);
    }
}

void set_on_worker(runtime::RuntimeState& runtime, OwnedRef event) noexcept {
    if (event) work::submit_global_wake(runtime, events::new_set_event_job(std::move(event)));
}

}  // namespace

void dispatch_readiness(runtime::RuntimeState& runtime, ScheduledIOState& state,
                        std::uint32_t bits) noexcept {
    TakenSlots taken = take_slots(state, bits);
    set_on_worker(runtime, std::move(taken.read_event));
    set_on_worker(runtime, std::move(taken.write_event));
    call_on_loop(std::move(taken.read_callback));
    call_on_loop(std::move(taken.write_callback));
}

void release_closed_record(runtime::RuntimeState& runtime, IOStateRef record,
                           bool entry_may_remain) noexcept {
    PyMutex_Lock(&runtime.pending_release_mutex);
    if (entry_may_remain) {
        runtime.stranded.push_back(std::move(record));
        // relaxed: a trigger for the loop, which reads the list itself under
        // the mutex.
        runtime.stranded_count.store(runtime.stranded.size(), std::memory_order_relaxed);
        PyMutex_Unlock(&runtime.pending_release_mutex);
        return;
    }
    runtime.pending_release.push_back(std::move(record));
    PyMutex_Unlock(&runtime.pending_release_mutex);
    // release: pairs with drain_pending_release's acq_rel exchange.
    runtime.pending_release_flag.store(true, std::memory_order_release);
}

void drain_pending_release(runtime::RuntimeState& runtime) noexcept {
    // acq_rel: pairs with close()'s release store after it parked a record.
    if (!runtime.pending_release_flag.exchange(false, std::memory_order_acq_rel)) return;
    std::vector<IOStateRef> parked;
    PyMutex_Lock(&runtime.pending_release_mutex);
    parked.swap(runtime.pending_release);
    PyMutex_Unlock(&runtime.pending_release_mutex);
    // Released here, in list order, outside the lock.
}

void reclaim_stranded(runtime::RuntimeState& runtime, int epoll_fd) noexcept {
    // relaxed: a trigger; the list itself is read under the mutex. Looking
    // only once the list has doubled keeps the listing's cost amortised.
    const std::size_t count = runtime.stranded_count.load(std::memory_order_relaxed);
    if (count < std::max(stranded_scan_floor, 2 * runtime.stranded_kept)) return;
    std::vector<IOStateRef> stranded;
    PyMutex_Lock(&runtime.pending_release_mutex);
    stranded.swap(runtime.stranded);
    PyMutex_Unlock(&runtime.pending_release_mutex);
    std::vector<IOStateRef> released;
    std::vector<std::uint64_t> tokens;
    // The eventfd's entry is there for the whole run: a listing without it is
    // not this set's, and one that cannot be read keeps every record.
    if (read_epoll_tokens(epoll_fd, tokens) &&
        std::ranges::find(tokens, runtime::wake_token) != tokens.end()) {
        std::ranges::sort(tokens);
        auto dead = std::partition(stranded.begin(), stranded.end(), [&](const IOStateRef& r) {
            return std::ranges::binary_search(tokens, std::uint64_t{token_of(*r)});
        });
        released.assign(std::make_move_iterator(dead), std::make_move_iterator(stranded.end()));
        stranded.erase(dead, stranded.end());
    }
    runtime.stranded_kept = stranded.size();
    PyMutex_Lock(&runtime.pending_release_mutex);
    // Records stranded since the swap join the ones kept.
    std::ranges::move(runtime.stranded, std::back_inserter(stranded));
    runtime.stranded.swap(stranded);
    // relaxed: as in release_closed_record.
    runtime.stranded_count.store(runtime.stranded.size(), std::memory_order_relaxed);
    PyMutex_Unlock(&runtime.pending_release_mutex);
    // `released` goes here, outside the lock: between batches, and with no
    // entry left to bring their tokens back.
}

void close_all_scheduled_io(runtime::RuntimeState& runtime, int epoll_fd) noexcept {
    auto entries = take_registered(runtime);
    for (auto& [token, record] : entries) {
        (void)epoll_ctl(epoll_fd, EPOLL_CTL_DEL, record->fd, nullptr);
        record->readiness.fetch_or(io_closed, std::memory_order_seq_cst);
        TakenSlots dropped = take_slots(*record, all_interest);  // released unfired
    }
    entries.clear();
    // release: pairs with the loop's acq_rel exchange in the next run.
    runtime.pending_release_flag.store(false, std::memory_order_release);
    // The loop dispatches nothing any more: stranded records can go too.
    std::vector<IOStateRef> parked;
    std::vector<IOStateRef> stranded;
    PyMutex_Lock(&runtime.pending_release_mutex);
    parked.swap(runtime.pending_release);
    stranded.swap(runtime.stranded);
    // relaxed: as in release_closed_record.
    runtime.stranded_count.store(0, std::memory_order_relaxed);
    PyMutex_Unlock(&runtime.pending_release_mutex);
    runtime.stranded_kept = 0;
}

}  // namespace korvane::io
