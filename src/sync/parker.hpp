// Parker: a one-token binary semaphore for putting one thread to sleep until another wakes it.
// Only the owning thread parks; any thread unparks through an Unparker. The state is shared by
// reference count and freed by the last of the Parker and its Unparkers. Owner: each pool worker.
#pragma once

#include <atomic>
#include <cstdint>

namespace korvane::sync {

namespace detail {

struct ParkerState {
    static constexpr std::uint32_t empty = 0;     // no token, nobody asleep
    static constexpr std::uint32_t parked = 1;    // the owner is asleep or about to be
    static constexpr std::uint32_t notified = 2;  // a token is present

    std::atomic<std::uint32_t> state{empty};
    std::atomic<std::uint32_t> handles{1};

    static ParkerState* make() noexcept;
    void acquire_handle() noexcept;
    static void release_handle(ParkerState* state) noexcept;
};

}  // namespace detail

// The waking half: copyable, usable from any thread, and safe to use after the Parker is gone
// (it then wakes nobody).
class Unparker {
  public:
    Unparker(const Unparker& other) noexcept;
    Unparker& operator=(const Unparker& other) noexcept;
    ~Unparker();

    // Makes the token present (at most one) and wakes the owner if it is parked. Everything this
    // thread did before unpark happens before the park that consumes the token returns.
    void unpark() const noexcept;

  private:
    friend class Parker;
    explicit Unparker(detail::ParkerState* state) noexcept;

    detail::ParkerState* state_;
};

// The sleeping half: move-only, used by its owning thread only.
class Parker {
  public:
    Parker() noexcept;
    Parker(Parker&& other) noexcept;
    Parker& operator=(Parker&& other) noexcept;
    Parker(const Parker&) = delete;
    Parker& operator=(const Parker&) = delete;
    ~Parker();

    // Blocks until the token is present, then consumes it. A token left by an earlier unpark
    // makes it return at once. Never returns without a token; there is no time-out.
    void park() noexcept;

    Unparker unparker() const noexcept;

  private:
    detail::ParkerState* state_;
};

}  // namespace korvane::sync
