// The timer heap: pending waiter timeouts in a mutex-guarded binary min-heap
// on the deadline (microseconds since the runtime's clock epoch). Workers
// push; the loop thread asks for its wait and pops what is due; any thread
// may say that a wait has ended early. The lock is held only for array work:
// entries move in and out, none is released under it; push and expire let go
// of the entries of ended waits they drop after unlocking, so call them where
// that release is allowed. Python-free: R is the counted reference each
// entry owns, Ended tells whether its wait has ended for good.
#pragma once

#include <atomic>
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

// For a heap whose waits only ever end by their deadline.
struct NoWaitEndsEarly {
    template <class R>
    bool operator()(const R&) const noexcept {
        return false;
    }
};

// Entries of waits that ended before their deadline (Ended holds for them:
// their expiry would do nothing) stay only while they are at most about half
// of the heap. Whoever ends such a wait calls note_ended; once those notes
// outnumber half the entries, the next push or expiry pass rebuilds the heap
// from the entries still live, as pushes in their array order would build it,
// so the work is paid for by the notes. The room doubles when full and
// halves, or less, once the entries fall below a quarter of it, never below
// the first room: storage follows the live waits, not the ended ones.
template <class R, class Ended = NoWaitEndsEarly>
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
        sync::FixedVec<Entry> dropped;  // let go of after the lock, below
        std::lock_guard lock(mutex_);
        if (purge_due_locked()) purge_locked(dropped);
        if (entries_.size() == entries_.capacity() && !grow_locked()) return false;
        entries_.push_back(std::move(entry));
        sift_up(entries_.size() - 1);
        return true;
    }

    // A wait with an entry here, or one still to be pushed, has ended before
    // its deadline. Any thread; never waits.
    void note_ended() noexcept {
        // relaxed: a count that only decides when to look for ended entries;
        // the look reads each entry's own state.
        ended_notes_.fetch_add(1, std::memory_order_relaxed);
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
    // Then drops the entries of ended waits, or gives storage back, when due.
    template <class Now, class Take>
    void expire(Now&& now, Take&& take) noexcept {
        sync::FixedVec<Entry> dropped;  // let go of after the lock, below
        std::lock_guard lock(mutex_);
        if (entries_.empty()) return;
        const Micros at = now();
        while (!entries_.empty() && entries_.front().deadline <= at)
            take(pop_front_locked());
        if (purge_due_locked()) {
            purge_locked(dropped);
        } else if (entries_.size() < entries_.capacity() / 4) {
            (void)resize_locked(room_for(2 * entries_.size()));
        }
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

    // How many entries the storage has room for.
    std::size_t capacity() const noexcept {
        std::lock_guard lock(mutex_);
        return entries_.capacity();
    }

  private:
    // Heaps smaller than this keep their ended entries until they expire.
    static constexpr std::size_t purge_floor = 64;

    bool purge_due_locked() const noexcept {
        const std::size_t n = entries_.size();
        // relaxed: see note_ended.
        return n >= purge_floor && ended_notes_.load(std::memory_order_relaxed) > n / 2;
    }

    // The first room doubled as often as it takes to hold `n` entries.
    std::size_t room_for(std::size_t n) const noexcept {
        std::size_t room = first_room_;
        while (room < n && room <= SIZE_MAX / 2)
            room *= 2;
        return room;
    }

    // The entries move, in array order, to room for `room` (at least as many
    // as there are); what they leave behind holds nothing.
    bool resize_locked(std::size_t room) noexcept {
        if (room == entries_.capacity()) return true;
        sync::FixedVec<Entry> moved;
        if (!moved.try_reserve(room)) return false;
        for (Entry& entry : entries_)
            moved.push_back(std::move(entry));
        std::swap(entries_, moved);
        return true;
    }

    bool grow_locked() noexcept {
        const std::size_t room = entries_.capacity() == 0 ? first_room_ : entries_.capacity() * 2;
        if (room < entries_.capacity()) return false;
        return resize_locked(room);
    }

    // Keeps the entries whose wait is live in fresh storage, rebuilt into a
    // heap by sifting each up in its array order, and leaves the others in
    // `dropped` for the caller to let go of once unlocked. Without the
    // storage the heap stays as it is.
    void purge_locked(sync::FixedVec<Entry>& dropped) noexcept {
        // relaxed: see note_ended. Notes made from here on count towards the
        // next purge, including some for entries this one drops.
        ended_notes_.store(0, std::memory_order_relaxed);
        const Ended ended{};
        std::size_t live = 0;
        for (const Entry& entry : entries_)
            live += ended(entry.registration) ? 0 : 1;
        sync::FixedVec<Entry> kept;
        if (!kept.try_reserve(room_for(2 * live))) return;
        // A wait ends for good, so no more entries are live now than were
        // counted: they fit.
        for (Entry& entry : entries_) {
            if (!ended(entry.registration)) kept.push_back(std::move(entry));
        }
        std::swap(entries_, kept);
        dropped = std::move(kept);
        for (std::size_t pos = 1; pos < entries_.size(); ++pos)
            sift_up(pos);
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
    std::atomic<std::size_t> ended_notes_{0};  // note_ended calls since the last purge began
};

// The loop's wait for `remaining` microseconds: whole milliseconds rounded
// up, capped at the largest epoll_wait timeout; -1 without a timer.
int timer_wait_ms(std::optional<std::uint64_t> remaining) noexcept;

}  // namespace korvane::runtime
