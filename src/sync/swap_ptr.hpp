// SwapPtr<T>: an atomically swappable optional Arc<T>. Any thread may load,
// store, exchange and clear concurrently; no operation takes a lock and no
// writer waits for a reader. Owner: src/sync (hazard registry in swap_ptr.cpp).
//
// A load publishes the pointer in one of its thread's hazard slots, re-checks
// the field and then borrows the value uncounted (Michael, "Hazard Pointers:
// Safe Memory Reclamation for Lock-Free Objects", IEEE TPDS 2004). Instead of
// deferring reclamation, a writer that swapped a value out "settles" every
// slot still holding it: it adds one reference on the reader's behalf and tags
// the slot (p -> p|1), so that the reader's guard drops that reference when it
// goes. Only then does the writer release the field's own reference.
//
// Where the last reference to a value can be dropped (and T destroyed):
//   - in store() / clear() / ~SwapPtr(), on the writer's thread, when no
//     guard borrowed the old value or every such guard is already gone;
//   - in the destructor (or release()) of a Guard that a writer settled, on
//     whichever thread drops the guard;
//   - never in load() itself;
//   - in any Arc the caller got back (exchange(), Guard::to_arc(),
//     load_arc()), wherever that Arc is dropped.
// A Guard on which no writer settled never drops anything.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "sync/arc.hpp"
#include "sync/cpu.hpp"

namespace korvane::sync {

// Guards one thread may hold at once without reference-count traffic; past
// that, loads fall back to counted guards.
inline constexpr std::size_t hazard_guard_slots = 7;

namespace detail {

// Marks a slot a writer settled: the reader now owns one counted reference.
inline constexpr std::uintptr_t hazard_settled_tag = 1;

// One per live thread, recycled when the thread exits. Slot values: 0 (free),
// p (borrowed uncounted, published by the owner), p|1 (settled by a writer).
// Only the owning thread turns 0 into p; only writers turn p into p|1; the
// guard's holder (any thread) turns p or p|1 into 0.
struct alignas(cache_line) HazardRecord {
    std::atomic<std::uintptr_t> slots[hazard_guard_slots]{};
    // Used only inside one load() on the owning thread, to protect the value
    // while a counted reference is taken; always 0 between loads.
    std::atomic<std::uintptr_t> transient{0};
    std::atomic<bool> is_claimed{false};
    HazardRecord* next = nullptr;  // immutable once the record is in the list
};

// This thread's record, or null before first use and after teardown.
// constinit: lets other translation units read it without a TLS wrapper call.
extern constinit thread_local HazardRecord* hazard_thread_record_cache;

// Claims (or allocates) a record for this thread and caches it; returns null
// if this thread's thread_local teardown has already released its record.
HazardRecord* hazard_thread_record_claim() noexcept;

// A record for one operation on a thread in teardown; give it back at once.
HazardRecord* hazard_record_claim_temporary() noexcept;
void hazard_record_release(HazardRecord* record) noexcept;

// Gives every slot still borrowing `value` uncounted its own reference (on
// `count`). The caller holds a reference on the block throughout and has
// already removed `value` from the field it was swapped out of.
void hazard_settle(std::uintptr_t value, std::atomic<std::size_t>& count) noexcept;

inline HazardRecord* hazard_record_of_thread() noexcept {
    HazardRecord* record = hazard_thread_record_cache;
    return record != nullptr ? record : hazard_thread_record_claim();
}

inline std::atomic<std::uintptr_t>* hazard_free_slot(HazardRecord* record) noexcept {
    for (auto& slot : record->slots) {
        // relaxed: only this thread fills a free slot, so a 0 stays 0 until we
        // use it; a guard cleared on another thread is picked up when seen.
        if (slot.load(std::memory_order_relaxed) == 0) return &slot;
    }
    return nullptr;
}

// Empties a slot; true if a writer had settled it (the caller now drops one
// reference).
inline bool hazard_slot_clear(std::atomic<std::uintptr_t>& slot) noexcept {
    // acq_rel: release orders our reads of the borrowed value before a
    // writer's scan that reads 0 (and so before it drops the value); acquire
    // pairs with the settling CAS so its count increment precedes our drop.
    return (slot.exchange(0, std::memory_order_acq_rel) & hazard_settled_tag) != 0;
}

}  // namespace detail

// Records in the hazard registry (live and recycled), for tests and
// diagnostics: it only grows when more threads use SwapPtr at once than ever.
std::size_t hazard_registry_size() noexcept;

template <class T>
class SwapPtr {
    using Box = ArcBox<T>;

  public:
    // Keeps one loaded value alive while held: move-only, may be dropped on
    // any thread (the slot it holds is an atomic word; it stays taken until
    // then). Either borrowed (a hazard slot) or counted (fallback).
    class Guard {
      public:
        Guard() noexcept = default;
        Guard(Guard&& other) noexcept
            : box_(std::exchange(other.box_, nullptr)),
              slot_(std::exchange(other.slot_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                box_ = std::exchange(other.box_, nullptr);
                slot_ = std::exchange(other.slot_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

        T* get() const noexcept { return box_ == nullptr ? nullptr : &box_->value; }
        T* operator->() const noexcept { return &box_->value; }
        T& operator*() const noexcept { return box_->value; }
        explicit operator bool() const noexcept { return box_ != nullptr; }

        // A counted reference to the guarded value (empty if the guard is).
        Arc<T> to_arc() const noexcept {
            if (box_ == nullptr) return Arc<T>();
            Arc<T>::increment_raw(box_);  // the guard keeps the block alive
            return Arc<T>::from_raw(box_);
        }

        // Lets go of the value; drops a reference if the guard was counted or
        // a writer settled it (which may destroy T, here).
        void release() noexcept {
            if (box_ == nullptr) return;
            Box* box = std::exchange(box_, nullptr);
            std::atomic<std::uintptr_t>* slot = std::exchange(slot_, nullptr);
            if (slot == nullptr || detail::hazard_slot_clear(*slot)) Arc<T>::decrement_raw(box);
        }

      private:
        friend class SwapPtr;
        Guard(Box* box, std::atomic<std::uintptr_t>* slot) noexcept : box_(box), slot_(slot) {}

        Box* box_ = nullptr;
        std::atomic<std::uintptr_t>* slot_ = nullptr;  // null: counted
    };

    SwapPtr() noexcept = default;
    explicit SwapPtr(Arc<T> initial) noexcept : field_(std::move(initial).into_raw()) {}
    SwapPtr(const SwapPtr&) = delete;
    SwapPtr& operator=(const SwapPtr&) = delete;
    // Settles readers like clear(), so a guard may outlive the field.
    ~SwapPtr() { clear(); }

    // Protected load: no lock, and no count traffic unless this thread holds
    // hazard_guard_slots guards already (or a writer raced the load).
    Guard load() const noexcept {
        // seq_cst: usually only a candidate that protect() re-checks, but an
        // empty field is the answer itself, and callers pair it with their
        // own seq_cst store before the load (store -> load, as in the abort
        // of a waiter against its registration); a plain load on x86-64.
        Box* value = field_.load(std::memory_order_seq_cst);
        if (value == nullptr) return Guard();
        detail::HazardRecord* record = detail::hazard_record_of_thread();
        if (record == nullptr) [[unlikely]] {
            detail::HazardRecord* temporary = detail::hazard_record_claim_temporary();
            Guard guard = load_counted(temporary->transient, value);
            detail::hazard_record_release(temporary);
            return guard;
        }
        std::atomic<std::uintptr_t>* slot = detail::hazard_free_slot(record);
        if (slot == nullptr) [[unlikely]]
            return load_counted(record->transient, value);
        return protect(*slot, value);
    }

    // load().to_arc(), without holding a slot afterwards.
    Arc<T> load_arc() const noexcept { return load().to_arc(); }

    // Installs `next` and returns the previous value; readers that borrowed
    // the previous value are settled before it is handed back.
    [[nodiscard]] Arc<T> exchange(Arc<T> next) noexcept {
        // seq_cst: orders the swap before the slot scan in hazard_settle(),
        // against a reader's slot store before its re-check load (the
        // store->load pattern needs seq_cst on all four operations).
        Box* old = field_.exchange(std::move(next).into_raw(), std::memory_order_seq_cst);
        if (old != nullptr)
            detail::hazard_settle(reinterpret_cast<std::uintptr_t>(old), old->count);
        return Arc<T>::from_raw(old);
    }

    // exchange(), dropping the previous value here (may destroy it, on this
    // thread).
    void store(Arc<T> next) noexcept { exchange(std::move(next)).reset(); }
    void clear() noexcept { store(Arc<T>()); }

  private:
    // Publishes `value` in `slot` and re-checks the field until both agree,
    // then borrows it through `slot`. `value` was in the field at some point
    // during the call, which is all a load promises.
    Guard protect(std::atomic<std::uintptr_t>& slot, Box* value) const noexcept {
        while (value != nullptr) {
            // seq_cst: pairs with the writer's seq_cst exchange and scan;
            // either the writer's scan sees this slot, or our re-check sees
            // the writer's new value.
            slot.store(reinterpret_cast<std::uintptr_t>(value), std::memory_order_seq_cst);
            // seq_cst: the re-check of the pair above; its acquire half pairs
            // with the exchange that published `value`.
            Box* current = field_.load(std::memory_order_seq_cst);
            if (current == value) return Guard(value, &slot);
            // A writer settled the stale publication: we own a reference to a
            // value that was current during this call, so hand it out counted
            // rather than drop it here (load() never destroys a T).
            if (detail::hazard_slot_clear(slot)) return Guard(value, nullptr);
            value = current;
        }
        return Guard();
    }

    // Fallback: protects `value` through `slot` only long enough to count it.
    Guard load_counted(std::atomic<std::uintptr_t>& slot, Box* value) const noexcept {
        Guard guard = protect(slot, value);
        if (guard.slot_ != nullptr) {
            Arc<T>::increment_raw(guard.box_);  // the slot keeps the block alive
            // Settled meanwhile: we hold two references; drop one, never the last.
            if (detail::hazard_slot_clear(slot)) Arc<T>::decrement_raw_not_last(guard.box_);
            guard.slot_ = nullptr;
        }
        return guard;
    }

    std::atomic<Box*> field_{nullptr};
};

}  // namespace korvane::sync
