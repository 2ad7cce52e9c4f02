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
class TSpscRing {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    explicit TSpscRing(std::size_t Capacity)
    {
        std::size_t size = 1;
        while (size < Capacity)
            size <<= 1;
        FMask = size - 1;
        FItems = std::make_unique<T[]>(size);
    }

    std::size_t Capacity() const { return FMask + 1; }

    // Producer. False when full; nothing is written then.
    bool Push(const T& Item)
    {
        const std::size_t head = FHead.load(std::memory_order_relaxed);
        if (head - FTailCache > FMask) {
            FTailCache = FTail.load(std::memory_order_acquire);
            if (head - FTailCache > FMask)
                return false;
        }
        FItems[head & FMask] = Item;
        FHead.store(head + 1, std::memory_order_release);
        return true;
    }

    // Producer: writes as many of count items as fit, returns how many.
    std::size_t PushSome(const T* Items, std::size_t Count)
    {
        const std::size_t head = FHead.load(std::memory_order_relaxed);
        FTailCache = FTail.load(std::memory_order_acquire);
        const std::size_t space = Capacity() - (head - FTailCache);
        const std::size_t n = std::min(Count, space);
        CopyIn(head, Items, n);
        FHead.store(head + n, std::memory_order_release);
        return n;
    }

    // Consumer. False when empty.
    bool Pop(T& Item)
    {
        const std::size_t tail = FTail.load(std::memory_order_relaxed);
        if (tail == FHeadCache) {
            FHeadCache = FHead.load(std::memory_order_acquire);
            if (tail == FHeadCache)
                return false;
        }
        Item = FItems[tail & FMask];
        FTail.store(tail + 1, std::memory_order_release);
        return true;
    }

    // Consumer: reads up to count items, returns how many.
    std::size_t PopSome(T* Items, std::size_t Count)
    {
        const std::size_t tail = FTail.load(std::memory_order_relaxed);
        FHeadCache = FHead.load(std::memory_order_acquire);
        const std::size_t n = std::min(Count, FHeadCache - tail);
        const std::size_t start = tail & FMask;
        const std::size_t first = std::min(n, Capacity() - start);
        std::copy_n(&FItems[start], first, Items);
        std::copy_n(&FItems[0], n - first, Items + first);
        FTail.store(tail + n, std::memory_order_release);
        return n;
    }

    // Either side; a snapshot that may be stale by the time it is used.
    std::size_t Size() const { return FHead.load(std::memory_order_acquire) - FTail.load(std::memory_order_acquire); }

private:
    void CopyIn(std::size_t Head, const T* Items, std::size_t n)
    {
        const std::size_t start = Head & FMask;
        const std::size_t first = std::min(n, Capacity() - start);
        std::copy_n(Items, first, &FItems[start]);
        std::copy_n(Items + first, n - first, &FItems[0]);
    }

    // Each index on its own cache line, next to the copy of the other index its owner caches,
    // so the two threads do not invalidate each other's lines on every record. Every operation
    // that reads the other side's index refreshes the cache: a cache older than its owner's own
    // index would let pop read past the head.
    alignas(64) std::atomic<std::size_t> FHead{0};
    std::size_t FTailCache = 0; // producer's
    alignas(64) std::atomic<std::size_t> FTail{0};
    std::size_t FHeadCache = 0; // consumer's
    alignas(64) std::size_t FMask = 0;
    std::unique_ptr<T[]> FItems;
};

} // namespace audio
