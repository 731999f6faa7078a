// The timer heap: pending waiter timeouts in a mutex-guarded binary min-heap
// on the deadline (microseconds since the runtime's clock epoch). Workers
// push; the loop thread asks for its wait and pops what is due. The lock is
// held only for array work: entries move in and out, none is released under
// it. Python-free: R is the counted reference each entry owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/clock.hpp"

namespace korvane::runtime {

template <class R>
struct TimerEntry {
    Micros deadline;
    R registration;
};

template <class R>
class TimerHeap {
  public:
    using Entry = TimerEntry<R>;

    explicit TimerHeap(std::size_t reserved) { entries_.reserve(reserved); }
    TimerHeap(const TimerHeap&) = delete;
    TimerHeap& operator=(const TimerHeap&) = delete;

    void push(Entry entry) noexcept {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));  // doubles when full
        sift_up(entries_.size() - 1);
    }

    // Microseconds until the earliest deadline (0 once reached), or nothing
    // when the heap is empty.
    std::optional<std::uint64_t> remaining(Micros now) const noexcept {
        std::lock_guard lock(mutex_);
        if (entries_.empty()) return std::nullopt;
        Micros deadline = entries_.front().deadline;
        if (deadline <= now) return 0;
        Micros left = deadline - now;
        return left > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(left);
    }

    // Pops every entry due at `now()` (read once, under the lock, after
    // finding the heap non-empty) and hands each to `take(Entry&&)`.
    template <class Now, class Take>
    void expire(Now&& now, Take&& take) noexcept {
        std::lock_guard lock(mutex_);
        if (entries_.empty()) return;
        const Micros at = now();
        while (!entries_.empty() && entries_.front().deadline <= at)
            take(pop_front_locked());
    }

    // Every entry, for the owner's release outside the lock.
    std::vector<Entry> take_all() noexcept {
        std::vector<Entry> out;
        std::lock_guard lock(mutex_);
        out.swap(entries_);
        return out;
    }

    std::size_t size() const noexcept {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

  private:
    // Moves the parent down while the entry's deadline is strictly less, so
    // an equal deadline stays below its parent.
    void sift_up(std::size_t pos) noexcept {
        Entry entry = std::move(entries_[pos]);
        while (pos > 0) {
            std::size_t parent = (pos - 1) / 2;
            if (!(entry.deadline < entries_[parent].deadline)) break;
            entries_[pos] = std::move(entries_[parent]);
            pos = parent;
        }
        entries_[pos] = std::move(entry);
    }

    // Takes the root; the last entry sinks to the bottom along the smaller
    // child (the right one on a tie), then rises into place.
    Entry pop_front_locked() noexcept {
        Entry top = std::move(entries_.front());
        Entry last = std::move(entries_.back());
        entries_.pop_back();
        if (entries_.empty()) return top;
        std::size_t hole = 0;
        const std::size_t n = entries_.size();
        for (;;) {
            std::size_t left = 2 * hole + 1;
            if (left >= n) break;
            std::size_t right = left + 1;
            std::size_t child = left;
            if (right < n && !(entries_[left].deadline < entries_[right].deadline)) child = right;
            entries_[hole] = std::move(entries_[child]);
            hole = child;
        }
        entries_[hole] = std::move(last);
        sift_up(hole);
        return top;
    }

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

// The loop's wait for `remaining` microseconds: whole milliseconds rounded
// up, capped at the largest epoll_wait timeout; -1 without a timer.
int timer_wait_ms(std::optional<std::uint64_t> remaining) noexcept;

}  // namespace korvane::runtime
