// Hazard registry behind SwapPtr: a global lock-free list of per-thread
// records, claimed lazily and recycled when their thread exits.
// Records are never freed (writers may be scanning them at any time); the list
// only grows when more threads than ever before use SwapPtr at the same time.
#include <new>

#include "sync/swap_ptr.hpp"

namespace korvane::sync {
namespace detail {

constinit thread_local HazardRecord* hazard_thread_record_cache = nullptr;

namespace {

std::atomic<HazardRecord*> registry_head{nullptr};
std::atomic<std::size_t> registry_record_count{0};

// Set once this thread's record has been given back in thread_local teardown;
// later loads on this thread borrow a record per call instead of re-claiming
// one that nothing would release.
constinit thread_local bool thread_is_torn_down = false;

HazardRecord* registry_claim() noexcept {
    // seq_cst: as in hazard_settle(), though a recycled record is already
    // visible to every scan; acquire half pairs with the push below.
    for (HazardRecord* record = registry_head.load(std::memory_order_seq_cst); record != nullptr;
         record = record->next) {
        bool expected = false;
        // relaxed pre-check: skips claimed records without a locked operation.
        if (record->is_claimed.load(std::memory_order_relaxed)) continue;
        // acquire: pairs with hazard_record_release() of the previous owner.
        if (record->is_claimed.compare_exchange_strong(expected, true, std::memory_order_acquire,
                                                       std::memory_order_relaxed)) {
            return record;
        }
    }
    HazardRecord* record = new (std::nothrow) HazardRecord;
    if (record == nullptr) shared_fatal("out of memory allocating a hazard record");
    // relaxed: published by the push below.
    record->is_claimed.store(true, std::memory_order_relaxed);
    // relaxed: only a first guess for the CAS.
    HazardRecord* head = registry_head.load(std::memory_order_relaxed);
    do {
        record->next = head;
        // seq_cst: the push must precede, in the single total order, this
        // thread's first slot store, so a writer's seq_cst head load after its
        // exchange finds the record (pairs with the load in hazard_settle()).
    } while (!registry_head.compare_exchange_weak(head, record, std::memory_order_seq_cst,
                                                  std::memory_order_relaxed));
    // relaxed: a statistic.
    registry_record_count.fetch_add(1, std::memory_order_relaxed);
    return record;
}

// Gives the thread's record back when the thread exits.
struct ThreadRecordOwner {
    HazardRecord* record = nullptr;

    ~ThreadRecordOwner() {
        thread_is_torn_down = true;
        hazard_thread_record_cache = nullptr;
        if (record != nullptr) hazard_record_release(record);
    }
};

thread_local ThreadRecordOwner thread_record_owner;

void settle_slot(std::atomic<std::uintptr_t>& slot, std::uintptr_t value,
                 std::atomic<std::size_t>& count) noexcept {
    // seq_cst: pairs with the reader's seq_cst slot store (see
    // SwapPtr::protect()); its acquire half also pairs with a guard's
    // clearing exchange, ordering the reader's uses before our later drop.
    if (slot.load(std::memory_order_seq_cst) != value) return;
    // relaxed: our own reference keeps the block alive; the CAS publishes it.
    count.fetch_add(1, std::memory_order_relaxed);
    std::uintptr_t expected = value;
    // acq_rel: release pairs with the guard's clearing exchange, so the count
    // the reader will drop exists first; acquire (also on failure) pairs with
    // that exchange having run already, ordering the reader's uses before our
    // drop.
    if (!slot.compare_exchange_strong(expected, value | hazard_settled_tag,
                                      std::memory_order_acq_rel, std::memory_order_acquire)) {
        // relaxed: the reader let go first; we still hold a reference, so
        // this never reaches zero and orders nothing.
        count.fetch_sub(1, std::memory_order_relaxed);
    }
}

}  // namespace

HazardRecord* hazard_thread_record_claim() noexcept {
    if (thread_is_torn_down) return nullptr;
    HazardRecord* record = registry_claim();
    thread_record_owner.record = record;  // first use registers its destructor
    hazard_thread_record_cache = record;
    return record;
}

HazardRecord* hazard_record_claim_temporary() noexcept {
    return registry_claim();
}

void hazard_record_release(HazardRecord* record) noexcept {
    // release: pairs with the claiming CAS of the next owner. Slots still held
    // by guards that outlived the thread stay taken; the next owner skips them.
    record->is_claimed.store(false, std::memory_order_release);
}

void hazard_settle(std::uintptr_t value, std::atomic<std::size_t>& count) noexcept {
    // seq_cst: after the caller's seq_cst exchange, so every record whose
    // owner could have validated `value` is in the list (pairs with the push).
    for (HazardRecord* record = registry_head.load(std::memory_order_seq_cst); record != nullptr;
         record = record->next) {
        for (auto& slot : record->slots)
            settle_slot(slot, value, count);
        settle_slot(record->transient, value, count);
    }
}

}  // namespace detail

std::size_t hazard_registry_size() noexcept {
    // relaxed: a statistic.
    return detail::registry_record_count.load(std::memory_order_relaxed);
}

}  // namespace korvane::sync
