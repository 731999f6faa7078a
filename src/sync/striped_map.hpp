// StripedMap<K, V, Stripes>: SharedMap's interface over `Stripes` SharedMaps,
// each on lines of its own, a key's stripe chosen by its low bits. Threads
// that touch different keys rarely meet on one lock. Any thread may call
// anything; what SharedMap says of values and its lock holds per stripe.
// Owner: src/sync.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "sync/cpu.hpp"
#include "sync/shared_map.hpp"

namespace korvane::sync {

template <std::unsigned_integral K, class V, std::size_t Stripes>
class StripedMap {
    static_assert(std::has_single_bit(Stripes), "a key's low bits pick its stripe");

  public:
    // `initial_slots` of each stripe.
    explicit StripedMap(std::size_t initial_slots) noexcept
        : stripes_(make_stripes(initial_slots, std::make_index_sequence<Stripes>())) {}
    StripedMap(const StripedMap&) = delete;
    StripedMap& operator=(const StripedMap&) = delete;

    std::optional<V> get(K key) const noexcept { return stripe_of(key).get(key); }
    [[nodiscard]] std::optional<V> insert(K key, V value) noexcept {
        return stripe_of(key).insert(key, std::move(value));
    }
    [[nodiscard]] std::optional<V> remove(K key) noexcept { return stripe_of(key).remove(key); }

    // Moves every entry out, stripe by stripe: an entry inserted into a
    // stripe already emptied stays in the map.
    std::vector<std::pair<K, V>> take_all() noexcept {
        std::vector<std::pair<K, V>> entries;
        for (Stripe& stripe : stripes_) {
            auto taken = stripe.map.take_all();
            for (auto& entry : taken)
                entries.push_back(std::move(entry));
        }
        return entries;
    }

    std::size_t size() const noexcept {
        std::size_t total = 0;
        for (const Stripe& stripe : stripes_)
            total += stripe.map.size();
        return total;
    }

  private:
    struct alignas(cache_line) Stripe {
        explicit Stripe(std::size_t initial_slots) noexcept : map(initial_slots) {}
        SharedMap<K, V> map;
    };

    template <std::size_t... I>
    static std::array<Stripe, Stripes> make_stripes(std::size_t initial_slots,
                                                    std::index_sequence<I...>) noexcept {
        return {{((void)I, Stripe(initial_slots))...}};
    }

    SharedMap<K, V>& stripe_of(K key) const noexcept {
        return stripes_[static_cast<std::size_t>(key) & (Stripes - 1)].map;
    }

    mutable std::array<Stripe, Stripes> stripes_;
};

}  // namespace korvane::sync
