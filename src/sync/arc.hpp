// Arc<T>: an atomically reference-counted pointer to one heap block holding
// the count and a T. Any thread may copy, move and drop Arcs of one value
// concurrently (each Arc object itself is used by one thread at a time); T is
// destroyed on whichever thread drops the last reference. Owner: src/sync.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>

#include "sync/line_block.hpp"

namespace korvane::sync {

namespace detail {

[[noreturn]] inline void shared_fatal(const char* what) noexcept {
    std::fprintf(stderr, "korvane fatal error (src/sync): %s\n", what);
    std::abort();
}

}  // namespace detail

// The single allocation behind an Arc. `count` is the number of counted
// references; it sits first so type-erased code (the hazard registry) can
// reach it without knowing T.
template <class T>
struct ArcBox {
    std::atomic<std::size_t> count;
    T value;

    template <class... Args>
    explicit ArcBox(Args&&... args) noexcept : count(1), value(std::forward<Args>(args)...) {}
};

// A T that declares `static constexpr bool may_take_line = true;` may have
// its block on a line block of its own (Arc::make_on_line): for the small
// values that threads other than their maker write, where two such values
// must not share a line. The box records where its block came from.
template <class T>
concept MayTakeLine = requires {
    requires T::may_take_line;
};

template <MayTakeLine T>
struct ArcBox<T> {
    std::atomic<std::size_t> count;
    bool on_line = false;
    T value;

    template <class... Args>
    explicit ArcBox(Args&&... args) noexcept : count(1), value(std::forward<Args>(args)...) {}
};

template <class T>
class Arc {
  public:
    using Box = ArcBox<T>;

    constexpr Arc() noexcept = default;
    constexpr Arc(std::nullptr_t) noexcept {}
    Arc(const Arc& other) noexcept : box_(other.box_) {
        if (box_ != nullptr) increment_raw(box_);
    }
    Arc(Arc&& other) noexcept : box_(std::exchange(other.box_, nullptr)) {}
    Arc& operator=(Arc other) noexcept {
        std::swap(box_, other.box_);
        return *this;
    }
    ~Arc() { reset(); }

    // Allocates the block and constructs T in it; aborts if memory runs out.
    template <class... Args>
    static Arc make(Args&&... args) noexcept {
        Box* box = new (std::nothrow) Box(std::forward<Args>(args)...);
        if (box == nullptr) detail::shared_fatal("out of memory allocating an Arc");
        return from_raw(box);
    }

    // The same on a line block of its own.
    template <class... Args>
    static Arc make_on_line(Args&&... args) noexcept requires MayTakeLine<T> {
        static_assert(sizeof(Box) <= line_block_size && alignof(Box) <= line_block_size);
        void* block = line_block_allocate();
        if (block == nullptr) detail::shared_fatal("out of memory allocating an Arc");
        Box* box = new (block) Box(std::forward<Args>(args)...);
        box->on_line = true;
        return from_raw(box);
    }

    // Drops this reference; if it was the last, T is destroyed here, on the
    // calling thread.
    void reset() noexcept {
        if (box_ != nullptr) decrement_raw(std::exchange(box_, nullptr));
    }

    T* get() const noexcept { return box_ == nullptr ? nullptr : &box_->value; }
    T* operator->() const noexcept { return &box_->value; }
    T& operator*() const noexcept { return box_->value; }
    explicit operator bool() const noexcept { return box_ != nullptr; }

    // Whether this is the only reference: then no other thread can reach T,
    // and its holder may change it in place.
    bool is_unique() const noexcept {
        // acquire: pairs with the release half of the other holders'
        // decrements, so that their uses of T happen before the caller's
        // changes.
        return box_ != nullptr && box_->count.load(std::memory_order_acquire) == 1;
    }

    // A snapshot of the number of counted references, for tests and
    // diagnostics only: it may be stale by the time it is read.
    std::size_t use_count() const noexcept {
        // relaxed: a snapshot; orders nothing.
        return box_ == nullptr ? 0 : box_->count.load(std::memory_order_relaxed);
    }

    friend bool operator==(const Arc& a, const Arc& b) noexcept { return a.box_ == b.box_; }
    friend bool operator==(const Arc& a, std::nullptr_t) noexcept { return a.box_ == nullptr; }
    friend std::strong_ordering operator<=>(const Arc& a, const Arc& b) noexcept {
        return std::compare_three_way{}(a.box_, b.box_);
    }

    // --- Raw escape hatches (for SwapPtr and similar owners) ---------------

    // The block, without giving up the reference; null if empty.
    Box* raw() const noexcept { return box_; }

    // Gives up ownership: the caller now holds this Arc's reference as a bare
    // pointer (null if empty) and must hand it back through from_raw() or
    // decrement_raw().
    [[nodiscard]] Box* into_raw() && noexcept { return std::exchange(box_, nullptr); }

    // Adopts one reference that the caller holds on `box` (null gives an
    // empty Arc); the count is not touched.
    static Arc from_raw(Box* box) noexcept {
        Arc arc;
        arc.box_ = box;
        return arc;
    }

    // Adds one reference to `box`. The caller must guarantee the block is
    // alive for the duration of the call (it holds a reference, or a hazard
    // slot that a writer must settle before dropping its own).
    static void increment_raw(Box* box) noexcept {
        // relaxed: the caller already keeps the block alive; a new reference
        // publishes nothing (the standard counted-pointer argument).
        box->count.fetch_add(1, std::memory_order_relaxed);
    }

    // Drops one reference to `box`; destroys T and frees the block on the
    // calling thread if it was the last.
    static void decrement_raw(Box* box) noexcept {
        // acq_rel: the release half orders this holder's uses of T before the
        // final decrement; the acquire half, taken by whoever reaches zero,
        // pairs with every earlier release decrement so the delete below sees
        // all of them finished.
        if (box->count.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(box);
    }

    // Drops one of two or more references the caller holds on `box`: never
    // the last, so nothing is destroyed (and the compiler is not asked to
    // prove that a delete cannot happen here).
    static void decrement_raw_not_last(Box* box) noexcept {
        // release: this holder's uses of T stay before whichever decrement
        // later reaches zero (its acquire pairs with this).
        box->count.fetch_sub(1, std::memory_order_release);
    }

  private:
    static void destroy(Box* box) noexcept {
        if constexpr (MayTakeLine<T>) {
            if (box->on_line) {
                box->~Box();
                line_block_release(box);
                return;
            }
        }
        delete box;
    }

    Box* box_ = nullptr;
};

}  // namespace korvane::sync
