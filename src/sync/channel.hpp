// Channel<T>: an unbounded MPMC FIFO queue behind counted Sender and Receiver ends, any end on any
// thread; an end object is moved or dropped by one thread at a time, while its other members may
// be called from several at once. The last Sender closes it (receivers drain, then see `closed`);
// the last Receiver disconnects it and destroys what is queued on its own thread. Receivers block
// on a condition variable, so release anything others wait for first. A receiver may stand ready
// for an element before it waits for one; a send tells whether it was claimed by such a receiver.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

namespace korvane::sync {

using ChannelClock = std::chrono::steady_clock;  // CLOCK_MONOTONIC
// A receive deadline; empty means wait for as long as it takes.
using ChannelDeadline = std::optional<ChannelClock::time_point>;

// `now` plus `seconds` and `nanos`, or no deadline when the sum does not fit the clock's range
// (a timeout so long that waiting forever is the same thing).
inline ChannelDeadline channel_deadline_after(ChannelClock::time_point now, std::uint64_t seconds,
                                              std::uint32_t nanos) noexcept {
    using Rep = ChannelClock::rep;
    constexpr Rep per_second =
        std::chrono::duration_cast<ChannelClock::duration>(std::chrono::seconds{1}).count();
    const Rep room = (ChannelClock::time_point::max() - now).count();
    if (seconds > static_cast<std::uint64_t>(room / per_second)) return std::nullopt;
    const Rep whole = static_cast<Rep>(seconds) * per_second;
    const Rep extra =
        std::chrono::duration_cast<ChannelClock::duration>(std::chrono::nanoseconds{nanos}).count();
    if (extra > room - whole) return std::nullopt;
    return now + ChannelClock::duration{whole + extra};
}

enum class RecvStatus : std::uint8_t {
    received,  // `value` holds the element
    timeout,   // nothing came before the deadline (for try_recv: nothing queued now)
    closed,    // no Sender is left and the queue is empty: nothing will ever come
};

template <class T>
struct Received {
    RecvStatus status;
    std::optional<T> value;
};

namespace detail {

[[noreturn]] inline void channel_fatal(const char* what) noexcept {
    std::fprintf(stderr, "korvane fatal error (src/sync): %s\n", what);
    std::abort();
}

// A FIFO ring of T: no storage until the first push, then 8 slots, doubling when full.
template <class T>
class ChannelRing {
  public:
    ChannelRing() noexcept = default;
    ChannelRing(const ChannelRing&) = delete;
    ChannelRing& operator=(const ChannelRing&) = delete;
    ChannelRing(ChannelRing&& other) noexcept
        : slots_(std::exchange(other.slots_, nullptr)),
          capacity_(std::exchange(other.capacity_, 0)),
          head_(std::exchange(other.head_, 0)),
          count_(std::exchange(other.count_, 0)) {}
    ChannelRing& operator=(ChannelRing&& other) noexcept {
        ChannelRing moved(std::move(other));
        std::swap(slots_, moved.slots_);
        std::swap(capacity_, moved.capacity_);
        std::swap(head_, moved.head_);
        std::swap(count_, moved.count_);
        return *this;
    }
    // The elements go oldest first.
    ~ChannelRing() {
        for (std::size_t i = 0; i < count_; ++i)
            slot(i).~T();
        release(slots_);
    }

    std::size_t size() const noexcept { return count_; }

    void push(T&& value) noexcept {
        if (count_ == capacity_) grow();
        new (&slot(count_)) T(std::move(value));
        ++count_;
    }

    T pop() noexcept {
        T& first = slot(0);
        T value(std::move(first));
        first.~T();
        head_ = (head_ + 1) & (capacity_ - 1);
        --count_;
        return value;
    }

    // Takes out the oldest element that `pred` holds for, closing the gap so that the others keep
    // their order.
    template <class Pred>
    std::optional<T> take_first_if(Pred& pred) noexcept {
        for (std::size_t i = 0; i < count_; ++i) {
            if (!pred(static_cast<const T&>(slot(i)))) continue;
            std::optional<T> taken(std::move(slot(i)));
            for (std::size_t j = i + 1; j < count_; ++j) {
                slot(j - 1).~T();
                new (&slot(j - 1)) T(std::move(slot(j)));
            }
            slot(count_ - 1).~T();
            --count_;
            return taken;
        }
        return std::nullopt;
    }

  private:
    static constexpr std::size_t first_capacity = 8;

    T& slot(std::size_t i) noexcept { return slots_[(head_ + i) & (capacity_ - 1)]; }

    static void release(T* slots) noexcept {
        if (slots != nullptr) ::operator delete (slots, std::align_val_t{alignof(T)});
    }

    void grow() noexcept {
        const std::size_t capacity = capacity_ == 0 ? first_capacity : capacity_ * 2;
        void* raw =
            ::operator new (capacity * sizeof(T), std::align_val_t{alignof(T)}, std::nothrow);
        if (raw == nullptr) channel_fatal("out of memory growing a channel");
        T* slots = static_cast<T*>(raw);
        for (std::size_t i = 0; i < count_; ++i) {
            T& old = slot(i);
            new (&slots[i]) T(std::move(old));
            old.~T();
        }
        release(slots_);
        slots_ = slots;
        capacity_ = capacity;
        head_ = 0;
    }

    T* slots_ = nullptr;
    std::size_t capacity_ = 0;  // 0 or a power of two
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

// Everything below is guarded by `mutex`. The core is freed by whichever end, dropping, leaves
// both counts at 0; that is decided under the mutex, so exactly one end frees it.
template <class T>
struct ChannelCore {
    std::mutex mutex;
    std::condition_variable ready;  // a push, or the last Sender leaving
    ChannelRing<T> queue;
    std::size_t senders = 1;
    std::size_t receivers = 1;
    std::size_t waiting = 0;   // receivers blocked on `ready`
    std::size_t standing = 0;  // receivers that stood ready and have neither taken nor left
};

template <class T>
ChannelCore<T>* channel_core_new() noexcept {
    auto* core = new (std::nothrow) ChannelCore<T>();
    if (core == nullptr) channel_fatal("out of memory allocating a channel");
    return core;
}

}  // namespace detail

template <class T>
struct ChannelEnds;
template <class T>
ChannelEnds<T> make_channel() noexcept;

template <class T>
class Sender {
    static_assert(std::is_nothrow_move_constructible_v<T>);

  public:
    Sender() noexcept = default;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    Sender(Sender&& other) noexcept : core_(std::exchange(other.core_, nullptr)) {}
    Sender& operator=(Sender&& other) noexcept {
        Sender moved(std::move(other));
        std::swap(core_, moved.core_);
        return *this;
    }
    ~Sender() { reset(); }

    explicit operator bool() const noexcept { return core_ != nullptr; }

    // Another sending end of the same channel.
    Sender clone() const noexcept {
        std::lock_guard lock(core_->mutex);
        ++core_->senders;
        return Sender(core_);
    }

    // Queues `value` (moved from) and wakes one waiting receiver. Returns false, leaving `value`
    // with the caller, when no Receiver is left. Never waits but for the mutex. `*claimed` (when
    // given) tells whether fewer elements were queued than receivers stood ready: then one of
    // those receivers takes this element, since a standing receiver leaves only an empty queue.
    bool send(T&& value, bool* claimed = nullptr) noexcept {
        bool wake = false;
        {
            std::lock_guard lock(core_->mutex);
            if (core_->receivers == 0) return false;
            if (claimed != nullptr) *claimed = core_->queue.size() < core_->standing;
            core_->queue.push(std::move(value));
            wake = core_->waiting > 0;
        }
        // Outside the mutex: this end keeps the core alive.
        if (wake) core_->ready.notify_one();
        return true;
    }

    // Drops this end. The last Sender wakes every waiting receiver to see the channel closed.
    void reset() noexcept {
        detail::ChannelCore<T>* core = std::exchange(core_, nullptr);
        if (core == nullptr) return;
        bool gone = false;
        {
            std::lock_guard lock(core->mutex);
            --core->senders;
            gone = core->senders == 0 && core->receivers == 0;
            // Under the mutex: once it is released, the last Receiver may free the core.
            if (core->senders == 0) core->ready.notify_all();
        }
        if (gone) delete core;
    }

  private:
    template <class U>
    friend ChannelEnds<U> make_channel() noexcept;
    explicit Sender(detail::ChannelCore<T>* core) noexcept : core_(core) {}

    detail::ChannelCore<T>* core_ = nullptr;
};

template <class T>
class Receiver {
  public:
    Receiver() noexcept = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept : core_(std::exchange(other.core_, nullptr)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        Receiver moved(std::move(other));
        std::swap(core_, moved.core_);
        return *this;
    }
    ~Receiver() { reset(); }

    explicit operator bool() const noexcept { return core_ != nullptr; }

    // Another receiving end of the same channel; each element goes to exactly one end.
    Receiver clone() const noexcept {
        std::lock_guard lock(core_->mutex);
        ++core_->receivers;
        return Receiver(core_);
    }

    // The oldest element, waiting for one until `deadline` (without one: until an element comes
    // or the channel closes). Elements still queued are received before `closed` is reported.
    Received<T> recv_until(const ChannelDeadline& deadline) noexcept {
        return recv(deadline, false);
    }

    // Counts this end among the receivers standing ready for an element, until the end of its
    // next recv_standing_until, which it must call.
    void stand() const noexcept {
        std::lock_guard lock(core_->mutex);
        ++core_->standing;
    }

    // recv_until for a receiver that stood ready, standing while it waits: taking an element, or
    // leaving the queue empty, takes the stand back.
    Received<T> recv_standing_until(const ChannelDeadline& deadline) noexcept {
        return recv(deadline, true);
    }

    // The oldest element if one is queued now; never waits but for the mutex.
    Received<T> try_recv() noexcept {
        std::lock_guard lock(core_->mutex);
        if (core_->queue.size() > 0) return {RecvStatus::received, core_->queue.pop()};
        if (core_->senders == 0) return {RecvStatus::closed, std::nullopt};
        return {RecvStatus::timeout, std::nullopt};
    }

    // Takes the oldest queued element that `pred` holds for out of the channel, as a receive would,
    // and leaves the others in order; empty when none does. `pred` runs under the channel's mutex
    // on each element in turn: it must be quick and must not use the channel. Never waits but for
    // the mutex.
    template <class Pred>
    std::optional<T> take_first_if(Pred pred) const noexcept {
        std::lock_guard lock(core_->mutex);
        return core_->queue.take_first_if(pred);
    }

    // How many elements are queued (stale as soon as the mutex is released).
    std::size_t size() const noexcept {
        std::lock_guard lock(core_->mutex);
        return core_->queue.size();
    }

    // Drops this end. The last Receiver takes the queued elements out and destroys them here,
    // outside the mutex (their destructors may use the channel), oldest first.
    void reset() noexcept {
        detail::ChannelCore<T>* core = std::exchange(core_, nullptr);
        if (core == nullptr) return;
        detail::ChannelRing<T> left;
        bool gone = false;
        {
            std::lock_guard lock(core->mutex);
            --core->receivers;
            if (core->receivers == 0) left = std::move(core->queue);
            gone = core->senders == 0 && core->receivers == 0;
        }
        if (gone) delete core;
        // `left` goes here.
    }

  private:
    template <class U>
    friend ChannelEnds<U> make_channel() noexcept;
    explicit Receiver(detail::ChannelCore<T>* core) noexcept : core_(core) {}

    // The stand goes back under the lock of the look that ends the receive, so a send sees
    // either the stand or the element taken, never neither.
    Received<T> recv(const ChannelDeadline& deadline, bool standing) noexcept {
        std::unique_lock lock(core_->mutex);
        for (;;) {
            Received<T> got{RecvStatus::received, std::nullopt};
            if (core_->queue.size() > 0) {
                got.value.emplace(core_->queue.pop());
            } else if (core_->senders == 0) {
                got.status = RecvStatus::closed;
            } else if (deadline && ChannelClock::now() >= *deadline) {
                got.status = RecvStatus::timeout;
            } else {
                ++core_->waiting;
                if (deadline) {
                    core_->ready.wait_until(lock, *deadline);
                } else {
                    core_->ready.wait(lock);
                }
                --core_->waiting;
                continue;
            }
            if (standing) --core_->standing;
            return got;
        }
    }

    detail::ChannelCore<T>* core_ = nullptr;
};

// One sending and one receiving end, as make_channel hands them out.
template <class T>
struct ChannelEnds {
    Sender<T> sender;
    Receiver<T> receiver;
};

template <class T>
ChannelEnds<T> make_channel() noexcept {
    detail::ChannelCore<T>* core = detail::channel_core_new<T>();
    return ChannelEnds<T>{Sender<T>(core), Receiver<T>(core)};
}

}  // namespace korvane::sync
