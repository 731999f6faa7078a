#include "sync/parker.hpp"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>

#include "sync/cpu.hpp"

namespace korvane::sync {

namespace {

// Spins before sleeping: a wake-up within this many pauses skips the futex round trip.
constexpr int park_spins = 100;

[[noreturn]] void parker_fatal(const char* what) noexcept {
    std::fprintf(stderr, "korvane fatal error (src/sync): %s\n", what);
    std::abort();
}

}  // namespace

namespace detail {

ParkerState* ParkerState::make() noexcept {
    auto* state = new (std::nothrow) ParkerState();
    if (state == nullptr) parker_fatal("out of memory creating a parker");
    return state;
}

void ParkerState::acquire_handle() noexcept {
    // relaxed: the new handle is copied from a live one; nothing to publish.
    handles.fetch_add(1, std::memory_order_relaxed);
}

void ParkerState::release_handle(ParkerState* state) noexcept {
    if (state == nullptr) return;
    // acq_rel: pairs with the other handles' decrements, so all their accesses (including a
    // notify_one in flight) happen before the delete.
    if (state->handles.fetch_sub(1, std::memory_order_acq_rel) == 1) delete state;
}

}  // namespace detail

using detail::ParkerState;

Unparker::Unparker(ParkerState* state) noexcept : state_(state) {
    state_->acquire_handle();
}

Unparker::Unparker(const Unparker& other) noexcept : state_(other.state_) {
    state_->acquire_handle();
}

Unparker& Unparker::operator=(const Unparker& other) noexcept {
    Unparker copy(other);
    std::swap(state_, copy.state_);
    return *this;
}

Unparker::~Unparker() {
    ParkerState::release_handle(state_);
}

void Unparker::unpark() const noexcept {
    // release: pairs with park's acquire exchange/CAS that consumes the token.
    if (state_->state.exchange(ParkerState::notified, std::memory_order_release) ==
        ParkerState::parked) {
        state_->state.notify_one();
    }
}

Parker::Parker() noexcept : state_(ParkerState::make()) {}

Parker::Parker(Parker&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

Parker& Parker::operator=(Parker&& other) noexcept {
    std::swap(state_, other.state_);
    return *this;
}

Parker::~Parker() {
    ParkerState::release_handle(state_);
}

Unparker Parker::unparker() const noexcept {
    return Unparker(state_);
}

void Parker::park() noexcept {
    std::atomic<std::uint32_t>& state = state_->state;
    for (int i = 0; i < park_spins; ++i) {
        std::uint32_t expected = ParkerState::notified;
        // acquire: pairs with unpark's release exchange.
        if (state.compare_exchange_weak(expected, ParkerState::empty, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
            return;
        }
        cpu_relax();
    }
    std::uint32_t expected = ParkerState::empty;
    // acquire (on failure too): pairs with unpark's release exchange; a failure means a token.
    if (!state.compare_exchange_strong(expected, ParkerState::parked, std::memory_order_acquire,
                                       std::memory_order_acquire)) {
        // Only unpark moves the state away from empty, and only to notified.
        // acquire: pairs with unpark's release exchange.
        state.exchange(ParkerState::empty, std::memory_order_acquire);
        return;
    }
    // acquire: pairs with unpark's release exchange. wait returns only once it has seen a value
    // other than parked, and while parked only unpark changes the state, to notified.
    state.wait(ParkerState::parked, std::memory_order_acquire);
    // acquire: pairs with unpark's release exchange, including one that lands after the wait
    // saw the token (its token merges into this one, so its writes must be visible too).
    state.exchange(ParkerState::empty, std::memory_order_acquire);
}

}  // namespace korvane::sync
