// EventCount: a generation number that threads advance after they change some shared state, and
// past which other threads wait for such a change. A waiter reads the generation, then looks at
// the state, then waits past what it read: a change made after its look advances the generation
// after the read, so it is never missed. Any thread; wait_past blocks (detach from the
// interpreter first). Owner: whoever shares it, usually by reference count.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace korvane::sync {

class EventCount {
  public:
    EventCount() noexcept = default;
    EventCount(const EventCount&) = delete;
    EventCount& operator=(const EventCount&) = delete;

    // Read before looking at the state that a change would concern.
    std::uint64_t generation() const noexcept {
        // seq_cst: ordered before the waiter's own seq_cst look at the state, against the
        // changer's seq_cst change of it before its advance.
        return generation_.load(std::memory_order_seq_cst);
    }

    // After a change of the state: wakes every thread waiting past an earlier generation.
    void advance() noexcept {
        {
            std::lock_guard lock(mutex_);
            // seq_cst: see generation().
            generation_.fetch_add(1, std::memory_order_seq_cst);
        }
        changed_.notify_all();
    }

    // Returns once the generation is no longer `seen`; at once when it has moved already.
    void wait_past(std::uint64_t seen) noexcept {
        std::unique_lock lock(mutex_);
        // relaxed: the mutex orders this read against the increment, made under it.
        while (generation_.load(std::memory_order_relaxed) == seen)
            changed_.wait(lock);
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::atomic<std::uint64_t> generation_{0};
};

}  // namespace korvane::sync
