#include "work/sleep_state.hpp"

namespace korvane::work {
namespace {

constexpr auto order = std::memory_order_seq_cst;

bool take_flag(WorkerSleepState& state, std::size_t k) noexcept {
    std::uint8_t idle = 1;
    return state.idle_flags[k].compare_exchange_strong(idle, 0, order);
}

}  // namespace

void claim_idle_worker(WorkerSleepState& state) noexcept {
    for (std::size_t k = 0; k < state.count; ++k) {
        if (state.idle_flags[k].load(order) == 1 && take_flag(state, k)) {
            state.sleepers.fetch_sub(1, order);
            state.unparkers[k].unpark();
            return;
        }
    }
    state.searchers.fetch_sub(1, order);  // nobody to hand the unit to
}

void sleep_try_wake(WorkerSleepState& state) noexcept {
    if (state.sleepers.load(order) == 0) return;
    std::size_t none = 0;
    // A worker already searching will find the job, or hand on when it takes one.
    if (!state.searchers.compare_exchange_strong(none, 1, order)) return;
    claim_idle_worker(state);
}

void sleep_force_wake(WorkerSleepState& state) noexcept {
    if (state.sleepers.load(order) == 0) return;
    state.searchers.fetch_add(1, order);
    claim_idle_worker(state);
}

void sleep_announce(WorkerSleepState& state, std::size_t k) noexcept {
    state.idle_flags[k].store(1, order);
    state.sleepers.fetch_add(1, order);
}

void sleep_withdraw(WorkerSleepState& state, std::size_t k) noexcept {
    if (take_flag(state, k)) {
        state.sleepers.fetch_sub(1, order);
    } else {
        // A waker claimed k meanwhile and already took it out of sleepers:
        // give back the unit it added for k.
        state.searchers.fetch_sub(1, order);
    }
}

void sleep_searcher_took_job(WorkerSleepState& state) noexcept {
    if (state.searchers.fetch_sub(1, order) == 1 && state.sleepers.load(order) != 0) {
        std::size_t none = 0;
        if (state.searchers.compare_exchange_strong(none, 1, order)) claim_idle_worker(state);
    }
}

void sleep_stop_searching(WorkerSleepState& state) noexcept {
    state.searchers.fetch_sub(1, order);
}

bool sleep_after_park(WorkerSleepState& state, std::size_t k) noexcept {
    if (take_flag(state, k)) {
        state.sleepers.fetch_sub(1, order);
        return false;
    }
    return true;
}

}  // namespace korvane::work
