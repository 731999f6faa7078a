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

#include "runtime/clock.hpp"
#include "sync/fixed_vec.hpp"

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

    // Room for `reserved` entries, if it can be had; a push makes it later.
    explicit TimerHeap(std::size_t reserved) noexcept : first_room_(reserved == 0 ? 1 : reserved) {
        (void)entries_.try_reserve(reserved);
    }
    TimerHeap(const TimerHeap&) = delete;
    TimerHeap& operator=(const TimerHeap&) = delete;

    // Adds the entry (moved from only on success); the room doubles when
    // full. False, with nothing changed, when the room cannot be had.
    [[nodiscard]] bool push(Entry&& entry) noexcept {
        std::lock_guard lock(mutex_);
        if (entries_.size() == entries_.capacity() && !grow_locked()) return false;
        entries_.push_back(std::move(entry));
        sift_up(entries_.size() - 1);
        return true;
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

    // Every entry, for the owner's release outside the lock; the heap keeps
    // no room.
    sync::FixedVec<Entry> take_all() noexcept {
        sync::FixedVec<Entry> out;
        std::lock_guard lock(mutex_);
        std::swap(out, entries_);
        return out;
    }

    std::size_t size() const noexcept {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

  private:
    // The entries move to room for twice as many; what they leave behind
    // holds nothing.
    bool grow_locked() noexcept {
        const std::size_t room = entries_.capacity() == 0 ? first_room_ : entries_.capacity() * 2;
        sync::FixedVec<Entry> bigger;
        if (room < entries_.capacity() || !bigger.try_reserve(room)) return false;
        for (Entry& entry : entries_)
            bigger.push_back(std::move(entry));
        std::swap(entries_, bigger);
        return true;
    }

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
    sync::FixedVec<Entry> entries_;
    std::size_t first_room_;
};

// The loop's wait for `remaining` microseconds: whole milliseconds rounded
// up, capped at the largest epoll_wait timeout; -1 without a timer.
int timer_wait_ms(std::optional<std::uint64_t> remaining) noexcept;

}  // namespace korvane::runtime
