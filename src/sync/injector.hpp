// Injector: the pool's global FIFO queue of T*, an unbounded linked list of fixed-size blocks.
// Any number of threads push (never fails, no lock) and steal concurrently; elements leave in
// the order their producers claimed tail slots. Owner: the worker pool; it never owns the jobs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "sync/cpu.hpp"
#include "sync/deque.hpp"

namespace korvane::sync {

// Layout. A position (head or tail) is `slot_number << 1 | has_next`, where slot_number counts
// laps of `injector_lap` numbers per block; offsets 0..62 are real slots, offset 63 means "the
// thread that took slot 62 is installing the next block", during which others wait or retry.
// The has_next bit, on head only, says a later block exists, so the tail need not be read.
//
// Ordering. A push is linearised at its tail CAS, a successful steal at its head CAS and an empty
// one at its tail load (head never passes tail, so equal numbers there mean empty then). Slot
// numbers are handed out in CAS order, so the queue is FIFO across producers. A producer writes
// its slot after claiming it and then sets the slot's write bit; a consumer that claimed the slot
// spins until that bit is set, so a producer preempted inside push delays that one consumer.
// Positions are 64-bit and advance by one slot per push: they do not wrap in practice.
//
// Freeing. A block is freed once all 63 of its slots are read. The consumer of the last slot
// walks the slots from the start: a slot not yet marked read gets the destroy bit and that slot's
// reader, seeing the bit when it marks its slot read, carries on the walk from the next slot. The
// walker who reaches the end frees the block. Nobody else can be inside it then: a producer's last
// touch is its write bit, which the slot's reader waited for, and threads that lose a CAS never
// dereference the block they loaded.
namespace detail {

inline constexpr std::uint64_t injector_lap = 64;
inline constexpr std::uint64_t injector_block_slots = 63;
inline constexpr std::uint64_t injector_shift = 1;
inline constexpr std::uint64_t injector_has_next = 1;
inline constexpr std::uint64_t injector_step = std::uint64_t{1} << injector_shift;

// Most pauses between two tries at the tail CAS.
inline constexpr std::uint32_t injector_backoff_limit = 64;

inline constexpr std::uint32_t injector_slot_written = 1;
inline constexpr std::uint32_t injector_slot_read = 2;
inline constexpr std::uint32_t injector_slot_destroy = 4;

template <class T>
struct InjectorSlot {
    std::atomic<T*> value{nullptr};
    std::atomic<std::uint32_t> state{0};

    void wait_written() noexcept {
        // acquire: pairs with push's release fetch_or of the write bit; makes the value visible.
        while ((state.load(std::memory_order_acquire) & injector_slot_written) == 0)
            cpu_relax();
    }
};

template <class T>
struct InjectorBlock {
    std::atomic<InjectorBlock*> next{nullptr};
    InjectorSlot<T> slots[injector_block_slots];

    static InjectorBlock* make() noexcept {
        auto* block = new (std::nothrow) InjectorBlock();
        if (block == nullptr) queue_fatal("out of memory growing the injector");
        return block;
    }

    InjectorBlock* wait_next() noexcept {
        for (;;) {
            // acquire: pairs with push's release store linking the next block.
            InjectorBlock* successor = next.load(std::memory_order_acquire);
            if (successor != nullptr) return successor;
            cpu_relax();
        }
    }

    // Carries the freeing walk on from slot `start`; see "Freeing" above.
    static void release_from(InjectorBlock* block, std::uint64_t start) noexcept {
        for (std::uint64_t i = start; i + 1 < injector_block_slots; ++i) {
            InjectorSlot<T>& slot = block->slots[i];
            // acquire: pairs with the reader's acq_rel fetch_or of the read bit.
            if ((slot.state.load(std::memory_order_acquire) & injector_slot_read) != 0) continue;
            // acq_rel: pairs with the reader's fetch_or; whichever comes second sees the other's
            // bit, and the reader, if second, inherits everything this walk observed.
            if ((slot.state.fetch_or(injector_slot_destroy, std::memory_order_acq_rel) &
                 injector_slot_read) == 0) {
                return;
            }
        }
        delete block;
    }
};

}  // namespace detail

template <class T>
class Injector {
    using Block = detail::InjectorBlock<T>;
    using Slot = detail::InjectorSlot<T>;

  public:
    Injector() noexcept {
        Block* first = Block::make();
        head_.block.store(first, std::memory_order_relaxed);  // relaxed: not yet shared
        tail_.block.store(first, std::memory_order_relaxed);  // relaxed: not yet shared
    }
    Injector(const Injector&) = delete;
    Injector& operator=(const Injector&) = delete;

    // No other thread may be using the queue. Elements still inside are the caller's: drain them
    // first.
    ~Injector() {
        // relaxed: no concurrent users remain.
        Block* block = head_.block.load(std::memory_order_relaxed);
        while (block != nullptr) {
            // relaxed: see above.
            Block* next = block->next.load(std::memory_order_relaxed);
            delete block;
            block = next;
        }
    }

    // Appends `value` (not null) at the tail. Any thread.
    void push(T* value) noexcept {
        // acquire: pairs with the release store that opens a new block's first slot.
        std::uint64_t tail = tail_.index.load(std::memory_order_acquire);
        // acquire: pairs with the release store of the block pointer, made before that index.
        Block* block = tail_.block.load(std::memory_order_acquire);
        Block* spare = nullptr;
        std::uint32_t backoff = 1;
        for (;;) {
            const std::uint64_t offset = (tail >> detail::injector_shift) % detail::injector_lap;
            if (offset == detail::injector_block_slots) {
                // The producer of slot 62 is installing the next block; it only has two stores
                // left to make.
                cpu_relax();
                // acquire: as above.
                tail = tail_.index.load(std::memory_order_acquire);
                // acquire: as above.
                block = tail_.block.load(std::memory_order_acquire);
                continue;
            }
            // Allocate before claiming the last slot, so the install window stays short.
            if (offset + 1 == detail::injector_block_slots && spare == nullptr) {
                spare = Block::make();
            }
            const std::uint64_t claimed = tail + detail::injector_step;
            // seq_cst: the push's linearisation point; pairs with steal's and is_empty's seq_cst
            // tail loads, so a pool can order a push against a sleeping worker's last look.
            if (tail_.index.compare_exchange_weak(tail, claimed, std::memory_order_seq_cst,
                                                  std::memory_order_acquire)) {
                if (offset + 1 == detail::injector_block_slots) {
                    // release: pairs with the acquire loads of tail_.block above.
                    tail_.block.store(spare, std::memory_order_release);
                    // release: pairs with the acquire loads of tail_.index above; opens slot 0.
                    tail_.index.store(claimed + detail::injector_step, std::memory_order_release);
                    // release: pairs with wait_next in the consumer of slot 62.
                    block->next.store(spare, std::memory_order_release);
                    spare = nullptr;
                }
                Slot& slot = block->slots[offset];
                // relaxed: published by the release fetch_or below.
                slot.value.store(value, std::memory_order_relaxed);
                // release: pairs with wait_written in the consumer of this slot.
                slot.state.fetch_or(detail::injector_slot_written, std::memory_order_release);
                break;
            }
            // The failed CAS reloaded `tail`. Back off exponentially: under contention, retrying
            // at once mostly steals the tail's line from the thread about to win with it.
            for (std::uint32_t i = 0; i < backoff; ++i)
                cpu_relax();
            if (backoff < detail::injector_backoff_limit) backoff *= 2;
            // acquire: as above.
            block = tail_.block.load(std::memory_order_acquire);
        }
        delete spare;
    }

    // Takes the element at the head. Any thread. Retry means another consumer got in first or is
    // moving the head to the next block.
    Steal<T> steal() noexcept {
        // acquire: pairs with the release store that opens a new block's first slot (and, through
        // the release sequence, with it via later CASes).
        std::uint64_t head = head_.index.load(std::memory_order_acquire);
        // acquire: pairs with the release store of the block pointer, made before that index.
        Block* block = head_.block.load(std::memory_order_acquire);
        const std::uint64_t offset = (head >> detail::injector_shift) % detail::injector_lap;
        if (offset == detail::injector_block_slots) return {StealStatus::retry, nullptr};

        std::uint64_t next_head = head + detail::injector_step;
        if ((head & detail::injector_has_next) == 0) {
            // seq_cst: pairs with push's CAS on the tail.
            const std::uint64_t tail = tail_.index.load(std::memory_order_seq_cst);
            const std::uint64_t head_slot = head >> detail::injector_shift;
            const std::uint64_t tail_slot = tail >> detail::injector_shift;
            if (head_slot == tail_slot) return {StealStatus::empty, nullptr};
            if (head_slot / detail::injector_lap != tail_slot / detail::injector_lap) {
                next_head |= detail::injector_has_next;
            }
        }
        // seq_cst: the steal's linearisation point; pairs with the other consumers' CAS.
        if (!head_.index.compare_exchange_strong(head, next_head, std::memory_order_seq_cst,
                                                 std::memory_order_relaxed)) {
            return {StealStatus::retry, nullptr};
        }

        const bool is_last = offset + 1 == detail::injector_block_slots;
        if (is_last) {
            // We took slot 62, so the producer of slot 62 exists and links the next block.
            Block* next = block->wait_next();
            std::uint64_t opened = (next_head & ~detail::injector_has_next) + detail::injector_step;
            // relaxed: a hint; a successor is linked only after the tail has left `next`.
            if (next->next.load(std::memory_order_relaxed) != nullptr) {
                opened |= detail::injector_has_next;
            }
            // release: pairs with the acquire loads of head_.block above.
            head_.block.store(next, std::memory_order_release);
            // release: pairs with the acquire loads of head_.index above; opens slot 0.
            head_.index.store(opened, std::memory_order_release);
        }

        Slot& slot = block->slots[offset];
        slot.wait_written();
        // relaxed: made visible by wait_written's acquire.
        T* value = slot.value.load(std::memory_order_relaxed);
        if (is_last) {
            Block::release_from(block, 0);
        } else if ((slot.state.fetch_or(detail::injector_slot_read,
                                        std::memory_order_acq_rel) &  // pairs with release_from
                    detail::injector_slot_destroy) != 0) {
            Block::release_from(block, offset + 1);
        }
        return {StealStatus::success, value};
    }

    // Advisory: may be stale by the time it returns. A consumer moving the head between blocks
    // can make an empty queue look non-empty for a moment.
    bool is_empty() const noexcept {
        // seq_cst: head first; as head never passes tail, equal means empty at the tail load.
        const std::uint64_t head = head_.index.load(std::memory_order_seq_cst);
        // seq_cst: pairs with push's CAS on the tail.
        const std::uint64_t tail = tail_.index.load(std::memory_order_seq_cst);
        return (head >> detail::injector_shift) == (tail >> detail::injector_shift);
    }

    // Teardown: hands every remaining element to `take(T*)`, oldest first, until the queue is
    // empty. Producers should have stopped, or this may never end.
    template <class F>
    void drain(F&& take) noexcept {
        for (;;) {
            Steal<T> got = steal();
            if (got.is_empty()) return;
            if (got.is_success()) {
                take(got.value);
            } else {
                cpu_relax();
            }
        }
    }

  private:
    struct Position {
        alignas(cache_line) std::atomic<std::uint64_t> index{0};
        std::atomic<Block*> block{nullptr};
    };

    Position head_;
    Position tail_;
};

}  // namespace korvane::sync
