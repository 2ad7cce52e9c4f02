#pragma once
// A single-producer single-consumer ring of trivially copyable records, lock-free and wait-free:
// one thread pushes, one other thread pops, neither blocks nor allocates after construction.
// Used for the mixer's command queue (main -> audio), its event ring (audio -> main) and the
// recorder's sample ring (audio -> writer). The capacity is rounded up to a power of two.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>

namespace audio {

template <typename T>
class SpscRing {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    explicit SpscRing(std::size_t capacity)
    {
        std::size_t size = 1;
        while (size < capacity)
            size <<= 1;
        mask_ = size - 1;
        items_ = std::make_unique<T[]>(size);
    }

    std::size_t capacity() const { return mask_ + 1; }

    // Producer. False when full; nothing is written then.
    bool push(const T& item)
    {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        if (head - tailCache_ > mask_) {
            tailCache_ = tail_.load(std::memory_order_acquire);
            if (head - tailCache_ > mask_)
                return false;
        }
        items_[head & mask_] = item;
        head_.store(head + 1, std::memory_order_release);
        return true;
    }

    // Producer: writes as many of count items as fit, returns how many.
    std::size_t pushSome(const T* items, std::size_t count)
    {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        tailCache_ = tail_.load(std::memory_order_acquire);
        const std::size_t space = capacity() - (head - tailCache_);
        const std::size_t n = std::min(count, space);
        copyIn(head, items, n);
        head_.store(head + n, std::memory_order_release);
        return n;
    }

    // Consumer. False when empty.
    bool pop(T& item)
    {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        if (tail == headCache_) {
            headCache_ = head_.load(std::memory_order_acquire);
            if (tail == headCache_)
                return false;
        }
        item = items_[tail & mask_];
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }

    // Consumer: reads up to count items, returns how many.
    std::size_t popSome(T* items, std::size_t count)
    {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        headCache_ = head_.load(std::memory_order_acquire);
        const std::size_t n = std::min(count, headCache_ - tail);
        const std::size_t start = tail & mask_;
        const std::size_t first = std::min(n, capacity() - start);
        std::copy_n(&items_[start], first, items);
        std::copy_n(&items_[0], n - first, items + first);
        tail_.store(tail + n, std::memory_order_release);
        return n;
    }

    // Either side; a snapshot that may be stale by the time it is used.
    std::size_t size() const { return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_acquire); }

private:
    void copyIn(std::size_t head, const T* items, std::size_t n)
    {
        const std::size_t start = head & mask_;
        const std::size_t first = std::min(n, capacity() - start);
        std::copy_n(items, first, &items_[start]);
        std::copy_n(items + first, n - first, &items_[0]);
    }

    // Each index on its own cache line, next to the copy of the other index its owner caches,
    // so the two threads do not invalidate each other's lines on every record. Every operation
    // that reads the other side's index refreshes the cache: a cache older than its owner's own
    // index would let pop read past the head.
    alignas(64) std::atomic<std::size_t> head_{0};
    std::size_t tailCache_ = 0; // producer's
    alignas(64) std::atomic<std::size_t> tail_{0};
    std::size_t headCache_ = 0; // consumer's
    alignas(64) std::size_t mask_ = 0;
    std::unique_ptr<T[]> items_;
};

} // namespace audio
