// FixedVec<T>: room for a number of elements fixed when it is reserved, had
// without throwing, so that a count a caller gives can be refused instead of
// ending the process. Elements are built in place and never move, so it holds
// types that cannot (atomics). Used by one thread at a time. Owner: src/sync.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <utility>

namespace korvane::sync {

namespace detail {

[[noreturn]] inline void fixed_vec_fatal(const char* what) noexcept {
    std::fprintf(stderr, "korvane fatal error (src/sync): %s\n", what);
    std::abort();
}

}  // namespace detail

template <class T>
class FixedVec {
  public:
    FixedVec() noexcept = default;
    FixedVec(FixedVec&& other) noexcept
        : items_(std::exchange(other.items_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    FixedVec& operator=(FixedVec&& other) noexcept {
        FixedVec moved(std::move(other));
        std::swap(items_, moved.items_);
        std::swap(size_, moved.size_);
        std::swap(capacity_, moved.capacity_);
        return *this;
    }
    FixedVec(const FixedVec&) = delete;
    FixedVec& operator=(const FixedVec&) = delete;
    ~FixedVec() { clear(); }

    // Room for `n` elements in place of none. False, with nothing changed,
    // when the size overflows or the memory cannot be had.
    [[nodiscard]] bool try_reserve(std::size_t n) noexcept {
        if (capacity_ != 0) detail::fixed_vec_fatal("reserving a FixedVec twice");
        if (n == 0) return true;
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) return false;
        void* memory = ::operator new (n * sizeof(T), std::align_val_t{alignof(T)}, std::nothrow);
        if (memory == nullptr) return false;
        items_ = static_cast<T*>(memory);
        capacity_ = n;
        return true;
    }

    // Builds one more element within the reserved room.
    template <class... Args>
    T& emplace_back(Args&&... args) noexcept {
        if (size_ == capacity_) detail::fixed_vec_fatal("FixedVec is full");
        T* slot = new (&items_[size_]) T(std::forward<Args>(args)...);
        ++size_;
        return *slot;
    }
    void push_back(T value) noexcept { emplace_back(std::move(value)); }

    void pop_back() noexcept {
        --size_;
        items_[size_].~T();
    }

    // Destroys the elements, first to last, and frees the room.
    void clear() noexcept {
        for (std::size_t i = 0; i < size_; ++i)
            items_[i].~T();
        if (items_ != nullptr) ::operator delete (items_, std::align_val_t{alignof(T)});
        items_ = nullptr;
        size_ = 0;
        capacity_ = 0;
    }

    T& operator[](std::size_t i) noexcept { return items_[i]; }
    const T& operator[](std::size_t i) const noexcept { return items_[i]; }
    T& front() noexcept { return items_[0]; }
    const T& front() const noexcept { return items_[0]; }
    T& back() noexcept { return items_[size_ - 1]; }
    T* begin() noexcept { return items_; }
    T* end() noexcept { return items_ + size_; }
    const T* begin() const noexcept { return items_; }
    const T* end() const noexcept { return items_ + size_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }

  private:
    T* items_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace korvane::sync
