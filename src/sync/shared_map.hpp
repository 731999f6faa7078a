// SharedMap<K, V>: a small concurrent hash map (unsigned integer keys, counted
// reference values) behind a short std::mutex. Any thread may call anything.
// Owner: src/sync.
//
// The lock is held only around probing and copying/moving V. No callback and
// no destructor of a V that still holds a reference ever runs under it:
// replaced and removed values are moved out and returned for the caller to
// drop after the call; take_all() swaps the whole table out; the map's own
// destructor (no concurrent users by then) destroys entries without the lock.
// Under the lock V is only copied (taking a reference), moved, and destroyed
// once moved from, so a moved-from V must release nothing (true of Arc and of
// owned-reference wrappers).
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "sync/arc.hpp"

namespace korvane::sync {

template <std::unsigned_integral K, class V>
requires std::copy_constructible<V> && std::move_constructible<V> && std::destructible<V>
class SharedMap {
  public:
    // `initial_slots` is rounded up to a power of two (at least 8); the table
    // doubles once it is three-quarters full.
    explicit SharedMap(std::size_t initial_slots) noexcept
        : initial_slots_(slot_count_for(initial_slots)), table_(initial_slots_) {}
    SharedMap(const SharedMap&) = delete;
    SharedMap& operator=(const SharedMap&) = delete;

    // A copy of the value under `key`, taken under the lock.
    std::optional<V> get(K key) const noexcept {
        std::lock_guard lock(mutex_);
        const Slot* slot = table_.find(key);
        if (slot == nullptr) return std::nullopt;
        return slot->value;
    }

    // Inserts or replaces; returns the replaced value for the caller to drop
    // after the call (outside the lock).
    [[nodiscard]] std::optional<V> insert(K key, V value) noexcept {
        std::optional<V> replaced;
        Table retired;  // declared before the lock: destroyed after unlocking
        std::lock_guard lock(mutex_);
        if (Slot* slot = table_.find(key)) {
            replaced.emplace(std::move(*slot->value));
            slot->value.emplace(std::move(value));
            return replaced;
        }
        if ((table_.size + 1) * 4 > table_.slot_count() * 3) {
            retired = Table(table_.slot_count() * 2);
            for (std::size_t i = 0; i < table_.slot_count(); ++i) {
                Slot& old = table_.slots[i];
                if (old.value) retired.place(old.key, std::move(*old.value));
            }
            std::swap(table_, retired);  // the old table, all moved from, is retired
        }
        table_.place(key, std::move(value));
        return replaced;
    }

    // Removes `key`; returns its value for the caller to drop after the call.
    [[nodiscard]] std::optional<V> remove(K key) noexcept {
        std::optional<V> removed;
        std::lock_guard lock(mutex_);
        Slot* slot = table_.find(key);
        if (slot == nullptr) return removed;
        removed.emplace(std::move(*slot->value));
        table_.erase(static_cast<std::size_t>(slot - table_.slots.get()));
        return removed;
    }

    // Moves every entry out (the map is left empty); the caller visits and
    // drops them outside the lock.
    std::vector<std::pair<K, V>> take_all() noexcept {
        Table taken(initial_slots_);  // allocated before locking
        {
            std::lock_guard lock(mutex_);
            std::swap(table_, taken);
        }
        std::vector<std::pair<K, V>> entries;
        entries.reserve(taken.size);
        for (std::size_t i = 0; i < taken.slot_count(); ++i) {
            Slot& slot = taken.slots[i];
            if (slot.value) entries.emplace_back(slot.key, std::move(*slot.value));
        }
        return entries;
    }

    // Calls visit(key, value) on a copy of every entry, taken under the lock;
    // the calls and the copies' destruction happen after unlocking.
    template <class Visit>
    void for_each_copy(Visit&& visit) const noexcept {
        std::vector<std::pair<K, V>> copies;
        {
            std::lock_guard lock(mutex_);
            copies.reserve(table_.size);
            for (std::size_t i = 0; i < table_.slot_count(); ++i) {
                const Slot& slot = table_.slots[i];
                if (slot.value) copies.emplace_back(slot.key, *slot.value);
            }
        }
        for (const auto& [key, value] : copies)
            visit(key, value);
    }

    std::size_t size() const noexcept {
        std::lock_guard lock(mutex_);
        return table_.size;
    }

  private:
    struct Slot {
        K key{};
        std::optional<V> value;  // engaged: occupied
    };

    // Open addressing with linear probing; erase shifts later entries back
    // instead of leaving tombstones, so probes stop at the first free slot.
    struct Table {
        std::unique_ptr<Slot[]> slots;
        std::size_t mask = 0;
        std::size_t size = 0;

        Table() noexcept = default;
        explicit Table(std::size_t slot_count) noexcept
            : slots(new (std::nothrow) Slot[slot_count]), mask(slot_count - 1) {
            if (slots == nullptr) detail::shared_fatal("out of memory allocating a SharedMap");
        }

        std::size_t slot_count() const noexcept { return slots == nullptr ? 0 : mask + 1; }

        // Fibonacci hashing (the top bits of key * 2^64/phi): spreads
        // consecutive keys such as handles and small ids.
        std::size_t home_of(K key) const noexcept {
            constexpr std::uint64_t golden = 0x9E3779B97F4A7C15ull;
            const int shift = 64 - std::bit_width(mask);
            return static_cast<std::size_t>((static_cast<std::uint64_t>(key) * golden) >> shift);
        }

        Slot* find(K key) const noexcept {
            for (std::size_t i = home_of(key);; i = (i + 1) & mask) {
                Slot& slot = slots[i];
                if (!slot.value) return nullptr;
                if (slot.key == key) return &slot;
            }
        }

        // `key` must be absent and a free slot must exist.
        void place(K key, V&& value) noexcept {
            std::size_t i = home_of(key);
            while (slots[i].value)
                i = (i + 1) & mask;
            slots[i].key = key;
            slots[i].value.emplace(std::move(value));
            ++size;
        }

        // Frees slot `hole` (its value already moved out) and pulls back the
        // entries of its probe run that may now sit earlier.
        void erase(std::size_t hole) noexcept {
            slots[hole].value.reset();
            for (std::size_t i = (hole + 1) & mask; slots[i].value; i = (i + 1) & mask) {
                std::size_t home = home_of(slots[i].key);
                // Movable iff the hole lies on the path from its home to i.
                if (((i - home) & mask) >= ((i - hole) & mask)) {
                    slots[hole].key = slots[i].key;
                    slots[hole].value.emplace(std::move(*slots[i].value));
                    slots[i].value.reset();
                    hole = i;
                }
            }
            --size;
        }
    };

    static std::size_t slot_count_for(std::size_t wanted) noexcept {
        return std::bit_ceil(wanted < 8 ? std::size_t{8} : wanted);
    }

    std::size_t initial_slots_;
    mutable std::mutex mutex_;
    Table table_;
};

}  // namespace korvane::sync
