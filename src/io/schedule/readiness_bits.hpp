// The readiness word of a registered descriptor: side bits, IO_CLOSED and an
// 8-bit tick that every epoll event advances. Python-free, so the
// translation from epoll flags is tested on its own.
#pragma once

#include <sys/epoll.h>

#include <cstdint>

namespace korvane::io {

inline constexpr std::uint32_t readable = 0x01;
inline constexpr std::uint32_t writable = 0x02;
inline constexpr std::uint32_t read_closed = 0x04;
inline constexpr std::uint32_t write_closed = 0x08;
inline constexpr std::uint32_t io_error = 0x10;
inline constexpr std::uint32_t io_closed = 0x20;
inline constexpr std::uint32_t read_interest = 0x15;
inline constexpr std::uint32_t write_interest = 0x1a;
inline constexpr std::uint32_t all_interest = 0x1f;
inline constexpr int tick_shift = 6;
inline constexpr std::uint32_t tick_mask = 0xffu << tick_shift;
// EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET
inline constexpr std::uint32_t io_interest = 0x80002005u;

inline constexpr std::uint8_t tick_of(std::uint32_t word) noexcept {
    return static_cast<std::uint8_t>(word >> tick_shift);
}

// The readiness bits one epoll event's flags stand for.
inline constexpr std::uint32_t readiness_bits_of(std::uint32_t flags) noexcept {
    std::uint32_t bits = 0;
    if (flags & (EPOLLIN | EPOLLPRI)) bits |= readable;
    if (flags & EPOLLOUT) bits |= writable;
    if ((flags & EPOLLHUP) || ((flags & EPOLLIN) && (flags & EPOLLRDHUP))) bits |= read_closed;
    if ((flags & EPOLLHUP) || ((flags & EPOLLOUT) && (flags & EPOLLERR)) || flags == EPOLLERR) {
        bits |= write_closed;
    }
    if (flags & EPOLLERR) bits |= io_error;
    return bits;
}

// The word after one event: the tick one further (mod 256), the bits ORed.
inline constexpr std::uint32_t readiness_after(std::uint32_t word, std::uint32_t bits) noexcept {
    std::uint32_t tick = (static_cast<std::uint32_t>(tick_of(word)) + 1) & 0xff;
    return (word & ~tick_mask) | (tick << tick_shift) | bits;
}

}  // namespace korvane::io
