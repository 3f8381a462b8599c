// A global operator new and delete that count and fail: while an Armed lives, the n-th
// counted allocation throws std::bad_alloc. A replacement of the global operators, so
// include it in one file of an executable of its own.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace KvFailingAllocator {

inline std::atomic<long long> liveAllocations{0};
inline std::atomic<long long> allocationsSinceArmed{0};
inline std::atomic<long long> failAt{0}; // 0: never fail
inline std::atomic<bool> armed{false};
// Whether an allocation made from this return address counts; every one does when null.
inline bool (*countsCaller)(void *caller) = nullptr;

inline void *allocate(std::size_t size, void *caller)
{
    if (armed.load(std::memory_order_relaxed) && (!countsCaller || countsCaller(caller))) {
        const long long n = ++allocationsSinceArmed;
        if (n == failAt.load(std::memory_order_relaxed))
            throw std::bad_alloc();
    }
    void *p = std::malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    ++liveAllocations;
    return p;
}

inline void release(void *p) noexcept
{
    if (!p)
        return;
    --liveAllocations;
    std::free(p);
}

inline void *allocateNothrow(std::size_t size, void *caller) noexcept
{
    try {
        return allocate(size, caller);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// Counts the allocations while it lives and fails the n-th of them, if n > 0.
class Armed
{
public:
    explicit Armed(long long n)
    {
        allocationsSinceArmed = 0;
        failAt = n;
        armed = true;
    }
    ~Armed() { armed = false; }
    Armed(const Armed &) = delete;
    Armed &operator=(const Armed &) = delete;
    long long count() const { return allocationsSinceArmed; }
};

} // namespace KvFailingAllocator

void *operator new(std::size_t size)
{
    return KvFailingAllocator::allocate(size, __builtin_return_address(0));
}

void *operator new[](std::size_t size)
{
    return KvFailingAllocator::allocate(size, __builtin_return_address(0));
}

void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    return KvFailingAllocator::allocateNothrow(size, __builtin_return_address(0));
}

void *operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
    return KvFailingAllocator::allocateNothrow(size, __builtin_return_address(0));
}

void operator delete(void *p) noexcept
{
    KvFailingAllocator::release(p);
}

void operator delete[](void *p) noexcept
{
    KvFailingAllocator::release(p);
}

void operator delete(void *p, std::size_t) noexcept
{
    KvFailingAllocator::release(p);
}

void operator delete[](void *p, std::size_t) noexcept
{
    KvFailingAllocator::release(p);
}

void operator delete(void *p, const std::nothrow_t &) noexcept
{
    KvFailingAllocator::release(p);
}

void operator delete[](void *p, const std::nothrow_t &) noexcept
{
    KvFailingAllocator::release(p);
}
