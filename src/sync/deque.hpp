// Work-stealing deque of T* after Chase and Lev, "Dynamic circular work-stealing deque" (2005),
// with the memory orders of Lê, Pop, Cohen and Zappa Nardelli (2013), fences folded into seq_cst
// operations. One owner thread pushes and pops at the back; any thread steals at the front through
// a DequeStealer. Owner: each pool worker; the deque never owns or frees the jobs it holds.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>

#include "sync/cpu.hpp"

namespace korvane::sync {

namespace detail {

[[noreturn]] inline void queue_fatal(const char* what) noexcept {
    std::fprintf(stderr, "korvane fatal error (src/sync): %s\n", what);
    std::abort();
}

}  // namespace detail

// Outcome of a steal, shared by the deque and the injector. Retry means the steal lost a race
// with another thread; asking again may succeed.
enum class StealStatus : std::uint8_t { empty, success, retry };

template <class T>
struct Steal {
    StealStatus status;
    T* value;  // non-null exactly when status is success

    bool is_success() const noexcept { return status == StealStatus::success; }
    bool is_empty() const noexcept { return status == StealStatus::empty; }
    bool is_retry() const noexcept { return status == StealStatus::retry; }
};

// Buffer reclamation. A resize publishes the new buffer and retires the old one to an owner-only
// list; stealers may still be reading the old one. Every steal that goes on to read a buffer first
// increments `readers`, and decrements it once its slot is read. The owner frees retired buffers
// only after a load of `readers` returns 0. Why that is safe for stealers on any thread, all of
// the buffer store, buffer load, increment and readers load being seq_cst: the owner's buffer
// store precedes its readers load in the single total order S. Take any stealer. (a) If its
// increment comes before that load in the counter's modification order, a count of 0 means its
// decrement does too; every change to the counter is an RMW, so the load synchronises with that
// release decrement and the stealer's slot read happens before the free. (b) Otherwise the
// increment follows the load in S, so the stealer's later buffer load follows the buffer store in
// S and returns the new buffer or a newer one, never one retired before the check. The owner
// retries the list at every resize and whenever pop finds the deque empty; the last handle frees
// whatever is left.
namespace detail {

template <class T>
struct DequeBuffer {
    std::uint64_t mask;  // capacity - 1, capacity a power of two
    DequeBuffer* retired_next;

    std::atomic<T*>& at(std::uint64_t index) noexcept {
        return reinterpret_cast<std::atomic<T*>*>(this + 1)[index & mask];
    }
    std::uint64_t capacity() const noexcept { return mask + 1; }

    static DequeBuffer* make(std::uint64_t capacity) noexcept {
        void* memory =
            ::operator new(sizeof(DequeBuffer) + capacity * sizeof(std::atomic<T*>), std::nothrow);
        if (memory == nullptr) queue_fatal("out of memory growing a work-stealing deque");
        auto* buffer = new (memory) DequeBuffer{capacity - 1, nullptr};
        auto* slots = reinterpret_cast<std::atomic<T*>*>(buffer + 1);
        for (std::uint64_t i = 0; i < capacity; ++i)
            new (&slots[i]) std::atomic<T*>(nullptr);
        return buffer;
    }
    static void destroy(DequeBuffer* buffer) noexcept { ::operator delete(buffer); }
};

static_assert(sizeof(DequeBuffer<int>) % alignof(std::atomic<int*>) == 0);

template <class T>
struct DequeShared {
    // Written by stealers: top, and the steals now reading a buffer.
    alignas(cache_line) std::atomic<std::uint64_t> top;
    std::atomic<std::uint32_t> readers{0};
    // Written by the owner.
    alignas(cache_line) std::atomic<std::uint64_t> bottom;
    std::atomic<DequeBuffer<T>*> buffer;
    DequeBuffer<T>* retired = nullptr;  // owner only
    // Owner and stealer handles.
    alignas(cache_line) std::atomic<std::uint32_t> handles{1};

    explicit DequeShared(std::uint64_t first_index, DequeBuffer<T>* initial) noexcept
        : top(first_index), bottom(first_index), buffer(initial) {}

    void free_retired() noexcept {
        while (retired != nullptr) {
            DequeBuffer<T>* next = retired->retired_next;
            DequeBuffer<T>::destroy(retired);
            retired = next;
        }
    }

    // Owner only.
    void reclaim() noexcept {
        // seq_cst: ordered after the buffer store of the resize that retired them (see above);
        // reading 0 also acquires the stealers' decrements.
        if (retired != nullptr && readers.load(std::memory_order_seq_cst) == 0) free_retired();
    }

    bool is_empty() const noexcept {
        // seq_cst: like steal's loads. Note push's bottom store is only release: a pool that
        // needs push -> "anyone asleep?" ordered against this check must supply its own seq_cst
        // operations on both sides.
        const std::uint64_t t = top.load(std::memory_order_seq_cst);
        // seq_cst: see above.
        const std::uint64_t b = bottom.load(std::memory_order_seq_cst);
        return static_cast<std::int64_t>(b - t) <= 0;
    }

    void acquire_handle() noexcept {
        // relaxed: the new handle is copied from a live one; nothing to publish.
        handles.fetch_add(1, std::memory_order_relaxed);
    }

    static void release_handle(DequeShared* shared) noexcept {
        // acq_rel: pairs with the other handles' decrements, so all their accesses happen before
        // the free below.
        if (shared->handles.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        shared->free_retired();
        // relaxed: the last handle; no other thread can touch the deque.
        DequeBuffer<T>::destroy(shared->buffer.load(std::memory_order_relaxed));
        delete shared;
    }
};

}  // namespace detail

template <class T>
class DequeStealer;

// The owner end. Move-only; push and pop only from the owning thread. Indices are 64-bit unsigned
// and compared by signed difference, so they may wrap through zero.
template <class T>
class Deque {
  public:
    static constexpr std::uint64_t min_capacity = 64;

    Deque() noexcept : Deque(0) {}

    // A deque whose indices start at `first_index` rather than 0, so tests can run them through
    // the 64-bit wrap.
    static Deque starting_at(std::uint64_t first_index) noexcept { return Deque(first_index); }

    Deque(Deque&& other) noexcept : shared_(std::exchange(other.shared_, nullptr)) {}
    Deque& operator=(Deque&& other) noexcept {
        std::swap(shared_, other.shared_);
        return *this;
    }
    Deque(const Deque&) = delete;
    Deque& operator=(const Deque&) = delete;

    // Elements still inside are the caller's: pop them first.
    ~Deque() {
        if (shared_ != nullptr) detail::DequeShared<T>::release_handle(shared_);
    }

    // A handle for stealing from any thread.
    DequeStealer<T> stealer() const noexcept { return DequeStealer<T>(shared_); }

    // Appends at the back; `value` must not be null. Grows the storage when full.
    void push(T* value) noexcept {
        auto& s = *shared_;
        // relaxed: only this thread writes bottom.
        const std::uint64_t b = s.bottom.load(std::memory_order_relaxed);
        // acquire: pairs with steal's CAS on top, so a stealer's read of the slot we may reuse
        // below happens before our write to it.
        const std::uint64_t t = s.top.load(std::memory_order_acquire);
        // relaxed: only this thread writes buffer.
        detail::DequeBuffer<T>* buffer = s.buffer.load(std::memory_order_relaxed);
        if (b - t > buffer->mask) buffer = resize(buffer, t, b, buffer->capacity() * 2);
        // relaxed: published by the release store of bottom below.
        buffer->at(b).store(value, std::memory_order_relaxed);
        // release: pairs with steal's load of bottom, which then sees the slot.
        s.bottom.store(b + 1, std::memory_order_release);
    }

    // Takes the most recently pushed element, or returns null if the deque is empty. Shrinks the
    // storage when less than a quarter of it remains in use.
    T* pop() noexcept {
        auto& s = *shared_;
        // relaxed: only this thread writes bottom.
        const std::uint64_t b = s.bottom.load(std::memory_order_relaxed) - 1;
        // relaxed: only this thread writes buffer.
        detail::DequeBuffer<T>* buffer = s.buffer.load(std::memory_order_relaxed);
        // seq_cst: this store must precede the top load below in the order steal's seq_cst loads
        // of top then bottom also follow; otherwise both sides could take the last element.
        s.bottom.store(b, std::memory_order_seq_cst);
        // seq_cst: pairs with the bottom store above and with steal's seq_cst loads.
        std::uint64_t t = s.top.load(std::memory_order_seq_cst);
        const auto left = static_cast<std::int64_t>(b - t);  // elements left once b is taken
        if (left < 0) {
            // release: pairs with steal's load of bottom.
            s.bottom.store(b + 1, std::memory_order_release);
            s.reclaim();
            return nullptr;
        }
        // relaxed: this thread wrote the slot, or copied it during a resize.
        T* value = buffer->at(b).load(std::memory_order_relaxed);
        if (left == 0) {
            // The last element: stealers may race for it through top.
            // seq_cst: pairs with steal's CAS on top; exactly one of them wins.
            if (!s.top.compare_exchange_strong(t, t + 1, std::memory_order_seq_cst,
                                               std::memory_order_relaxed)) {
                value = nullptr;
            }
            // release: pairs with steal's load of bottom.
            s.bottom.store(b + 1, std::memory_order_release);
            return value;
        }
        const std::uint64_t capacity = buffer->capacity();
        if (capacity > min_capacity && static_cast<std::uint64_t>(left) < capacity / 4) {
            resize(buffer, t, b, capacity / 2);
        }
        return value;
    }

    // Owner only: takes the oldest element, as a stealer would, or returns null if the deque is
    // empty. Cheaper than a steal: the owner reads its own buffer, which only it retires.
    T* take_oldest() noexcept {
        auto& s = *shared_;
        // relaxed: only this thread writes bottom.
        const std::uint64_t b = s.bottom.load(std::memory_order_relaxed);
        // relaxed: only this thread writes buffer.
        detail::DequeBuffer<T>* buffer = s.buffer.load(std::memory_order_relaxed);
        // relaxed: the CAS below decides; a stale value only fails it.
        std::uint64_t t = s.top.load(std::memory_order_relaxed);
        for (;;) {
            if (static_cast<std::int64_t>(b - t) <= 0) return nullptr;
            // relaxed: this thread wrote the slot, or copied it during a resize.
            T* value = buffer->at(t).load(std::memory_order_relaxed);
            // seq_cst: pairs with the stealers' CAS on top and with their seq_cst loads, as in
            // steal; on failure `t` is reloaded (relaxed: the next try decides again).
            if (s.top.compare_exchange_weak(t, t + 1, std::memory_order_seq_cst,
                                            std::memory_order_relaxed)) {
                return value;
            }
        }
    }

    // Advisory: may be stale by the time it returns.
    bool is_empty() const noexcept { return shared_->is_empty(); }

    // Owner only: whether the deque holds two or more elements, so that the oldest is not the
    // one pop would take. Advisory: thieves may take some meanwhile.
    bool holds_several() const noexcept {
        auto& s = *shared_;
        // relaxed: only this thread writes bottom.
        const std::uint64_t b = s.bottom.load(std::memory_order_relaxed);
        // relaxed: a hint; a take that follows decides by its own compare-and-swap.
        const std::uint64_t t = s.top.load(std::memory_order_relaxed);
        return static_cast<std::int64_t>(b - t) >= 2;
    }

    // Current number of slots. Owner only; for tests and diagnostics.
    std::uint64_t capacity() const noexcept {
        // relaxed: only this thread writes buffer.
        return shared_->buffer.load(std::memory_order_relaxed)->capacity();
    }

  private:
    explicit Deque(std::uint64_t first_index) noexcept {
        auto* buffer = detail::DequeBuffer<T>::make(min_capacity);
        shared_ = new (std::nothrow) detail::DequeShared<T>(first_index, buffer);
        if (shared_ == nullptr) detail::queue_fatal("out of memory creating a work-stealing deque");
    }

    // Copies the live range [t, b) to a buffer of `capacity` slots, publishes it and retires the
    // old one. A stale t only copies a few dead slots more.
    detail::DequeBuffer<T>* resize(detail::DequeBuffer<T>* old, std::uint64_t t, std::uint64_t b,
                                   std::uint64_t capacity) noexcept {
        auto& s = *shared_;
        auto* fresh = detail::DequeBuffer<T>::make(capacity);
        for (std::uint64_t i = t; i != b; ++i) {
            // relaxed: old slots were written by this thread; fresh ones are published by the
            // buffer store below.
            fresh->at(i).store(old->at(i).load(std::memory_order_relaxed),
                               std::memory_order_relaxed);
        }
        // seq_cst: pairs with steal's seq_cst buffer load (release for the copied slots) and
        // precedes reclaim's readers load in S.
        s.buffer.store(fresh, std::memory_order_seq_cst);
        old->retired_next = s.retired;
        s.retired = old;
        s.reclaim();
        return fresh;
    }

    detail::DequeShared<T>* shared_;
};

// A stealer end: copyable, each copy usable from one thread at a time, any number of threads.
template <class T>
class DequeStealer {
  public:
    DequeStealer(const DequeStealer& other) noexcept : shared_(other.shared_) {
        shared_->acquire_handle();
    }
    DequeStealer& operator=(const DequeStealer& other) noexcept {
        DequeStealer copy(other);
        std::swap(shared_, copy.shared_);
        return *this;
    }
    ~DequeStealer() { detail::DequeShared<T>::release_handle(shared_); }

    // Takes the oldest element.
    Steal<T> steal() noexcept {
        auto& s = *shared_;
        // seq_cst: ordered before the bottom load below, against pop's seq_cst bottom store and
        // top load.
        std::uint64_t t = s.top.load(std::memory_order_seq_cst);
        // seq_cst: see above; its acquire half pairs with push's release store of bottom.
        const std::uint64_t b = s.bottom.load(std::memory_order_seq_cst);
        if (static_cast<std::int64_t>(b - t) <= 0) return {StealStatus::empty, nullptr};
        // seq_cst: announces this read to reclaim's readers load before the buffer is loaded.
        s.readers.fetch_add(1, std::memory_order_seq_cst);
        // seq_cst: pairs with resize's buffer store; see the reclamation argument above.
        detail::DequeBuffer<T>* buffer = s.buffer.load(std::memory_order_seq_cst);
        // relaxed: the slot was written before the bottom store we acquired, or copied before the
        // buffer store we acquired.
        T* value = buffer->at(t).load(std::memory_order_relaxed);
        // release: pairs with reclaim's readers load; our slot read happens before any free.
        s.readers.fetch_sub(1, std::memory_order_release);
        // seq_cst: pairs with pop's CAS and the other stealers' CAS on top.
        if (!s.top.compare_exchange_strong(t, t + 1, std::memory_order_seq_cst,
                                           std::memory_order_relaxed)) {
            return {StealStatus::retry, nullptr};
        }
        return {StealStatus::success, value};
    }

    // Advisory: may be stale by the time it returns.
    bool is_empty() const noexcept { return shared_->is_empty(); }

  private:
    friend class Deque<T>;
    explicit DequeStealer(detail::DequeShared<T>* shared) noexcept : shared_(shared) {
        shared_->acquire_handle();
    }

    detail::DequeShared<T>* shared_;
};

}  // namespace korvane::sync
