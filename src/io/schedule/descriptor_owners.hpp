// DescriptorOwners: for one run's epoll set, the latest registration of each
// descriptor number, the only one that may remove the number's entry.
//
// The set keys an entry by open file and number and keeps it while the open
// file lives, which can be longer than the number names the file (a
// duplicate, a child holding it, a descriptor in flight over a socket). A
// record closed after its owner closed the number cannot tell whether the
// number's entry is its own. Every registration at a number goes through
// here, so while the latest one is open an entry of that number is its own or
// a leftover of an older record whose number was closed under it; once it is
// closed, nothing open owns the number, and a registration that finds an
// entry there takes it over (EPOLL_CTL_MOD to its own registration number).
// An entry that outlives its record is harmless: the loop finds no record
// under its registration number and drops its events.
//
// Any thread; calls for one number serialise on its stripe's lock, which is
// held around one or two epoll_ctl calls. Python-free: `Lock` is any type with
// lock() and unlock() (the module gives one that detaches while it waits).
#pragma once

#include <errno.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "sync/cpu.hpp"

namespace korvane::io {

// What add() returns when no run takes registrations (not started yet, or
// ended): not an errno value.
inline constexpr int registration_ended = -1;

// Removes the entry of `fd` from `epoll_fd`'s set; errors are the caller's to
// ignore. The system call itself, not the C library's wrapper: after its
// owner closed it the number may already name another thread's new file,
// unregistered (every registration of the number goes through its stripe),
// where the call finds no entry and changes nothing; the sanitizer's
// wrapper would take that for a race on the number itself.
inline int epoll_remove(int epoll_fd, int fd) noexcept {
    return static_cast<int>(::syscall(SYS_epoll_ctl, epoll_fd, EPOLL_CTL_DEL, fd, nullptr));
}

template <class Lock>
class DescriptorOwners {
  public:
    DescriptorOwners() noexcept = default;
    DescriptorOwners(const DescriptorOwners&) = delete;
    DescriptorOwners& operator=(const DescriptorOwners&) = delete;

    // Starts taking registrations for the run whose set is `epoll_fd` (a
    // number its callers hold open for as long as they use it, so that no
    // later run's set has it meanwhile): no number is owned but the loop's
    // own, each held for good by its reserved registration number.
    void open(int epoll_fd,
              std::initializer_list<std::pair<int, std::uint64_t>> reserved) noexcept {
        for (Stripe& stripe : stripes_) {
            std::lock_guard guard(stripe.lock);
            stripe.owners.clear();
            stripe.epoll_fd = epoll_fd;
        }
        for (auto [fd, number] : reserved) {
            Stripe& stripe = stripe_of(fd);
            std::lock_guard guard(stripe.lock);
            stripe.owners[fd] = number;
        }
    }

    // Ends the run's registrations: an add() that comes after returns
    // registration_ended, and every add() that came before has finished.
    void close_all() noexcept {
        for (Stripe& stripe : stripes_) {
            std::lock_guard guard(stripe.lock);
            stripe.epoll_fd = -1;
            stripe.owners.clear();
        }
    }

    // A registration number never handed out before by this table; 0 and 1
    // are the loop's own.
    std::uint64_t new_number() noexcept {
        // relaxed: a unique value is all it gives; what a record's number
        // publishes is ordered by the registry's lock.
        return next_number_.fetch_add(1, std::memory_order_relaxed);
    }

    // Registers `fd` in `epoll_fd`'s set under `number` (never used before)
    // and makes it the number's latest registration. Returns 0, an errno
    // value (EEXIST: the number's entry belongs to a registration still
    // open), or registration_ended when `epoll_fd` is not the open run's.
    int add(int epoll_fd, int fd, std::uint64_t number, std::uint32_t interest) noexcept {
        Stripe& stripe = stripe_of(fd);
        std::lock_guard guard(stripe.lock);
        if (stripe.epoll_fd < 0 || stripe.epoll_fd != epoll_fd) return registration_ended;
        epoll_event ev{};
        ev.events = interest;
        ev.data.u64 = number;
        if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
            const int err = errno;
            if (err != EEXIST || stripe.owners.contains(fd)) return err;
            // Left by a record that is closed, or whose number was closed
            // under it: nothing can hear it any more.
            if (epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &ev) != 0) return errno;
        }
        stripe.owners[fd] = number;
        return 0;
    }

    // Ends the registration `number` of `fd` in `epoll_fd`'s run: when it is
    // the number's latest, the number's entry goes from the set. An older one
    // leaves the entry, which is a later registration's.
    void remove(int epoll_fd, int fd, std::uint64_t number) noexcept {
        Stripe& stripe = stripe_of(fd);
        std::lock_guard guard(stripe.lock);
        if (stripe.epoll_fd < 0 || stripe.epoll_fd != epoll_fd) return;
        auto it = stripe.owners.find(fd);
        if (it == stripe.owners.end() || it->second != number) return;
        stripe.owners.erase(it);
        // Fails harmlessly when the owner closed the number first (EBADF, or
        // ENOENT on a new file); an entry the file keeps is then left over.
        (void)epoll_remove(epoll_fd, fd);
    }

  private:
    static constexpr std::size_t stripe_count = 256;

    struct alignas(sync::cache_line) Stripe {
        Lock lock;
        int epoll_fd = -1;  // the open run's set; -1 between runs
        std::unordered_map<int, std::uint64_t> owners;
    };

    Stripe& stripe_of(int fd) noexcept {
        return stripes_[static_cast<unsigned>(fd) % stripe_count];
    }

    std::array<Stripe, stripe_count> stripes_;
    alignas(sync::cache_line) std::atomic<std::uint64_t> next_number_{2};
};

}  // namespace korvane::io
