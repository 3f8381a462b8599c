#include "kvheadroom.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <QScriptEngine>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace {

// Given back when memory runs short: what the report, the catch and the first destroys
// may take. The margin: what must still be free for a call to go ahead, more than any
// script allocates between two measurements.
constexpr std::size_t reserveBytes = std::size_t(16) << 20;
constexpr std::size_t marginBytes = std::size_t(32) << 20;
constexpr std::size_t maxMarginBytes = std::size_t(256) << 20;
constexpr unsigned probeEvery = 1024;

// Address space, and commit under strict overcommit, taken but never touched: no page of it
// is ever resident.
std::atomic<void *> reserve{nullptr};
thread_local unsigned callsSinceProbe = 0;
std::atomic<std::size_t> firstMapped{0};

// The process's address space now, from the kernel, without allocating; 0 when unknown.
std::size_t mappedBytes()
{
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[64];
    const ssize_t length = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    std::size_t pages = 0;
    for (ssize_t i = 0; i < length && text[i] >= '0' && text[i] <= '9'; ++i)
        pages = pages * 10 + std::size_t(text[i] - '0');
    return pages * std::size_t(sysconf(_SC_PAGESIZE));
}

// What must stay free: a fixed part, and half of what the process mapped since the first
// measure. After a collection Qt Script grows its heap of cells to twice the cells that live
// on, mapping the blocks without looking at the result, and the cells are a part of what was
// mapped (strings, array storage and indexes are the rest); capped, so that a large drawing
// holds back no more than that.
std::size_t marginNow()
{
    const std::size_t mapped = mappedBytes();
    std::size_t first = firstMapped.load(std::memory_order_relaxed);
    if (first == 0 && firstMapped.compare_exchange_strong(first, mapped))
        first = mapped;
    const std::size_t grown = mapped > first ? mapped - first : 0;
    return std::min(marginBytes + grown / 2, maxMarginBytes);
}

void *mapUntouched(std::size_t bytes)
{
    void *block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
    return block == MAP_FAILED ? nullptr : block;
}

// Address space for bytes, or, failing that, as much free memory inside the C library's
// heap, where destroyed indexes leave theirs in many small pieces.
bool canAllocate(std::size_t bytes)
{
    if (void *probe = mapUntouched(bytes)) {
        munmap(probe, bytes);
        return true;
    }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    return mallinfo2().fordblks >= bytes;
#else
    void *probe = std::malloc(bytes);
    std::free(probe);
    return probe != nullptr;
#endif
}

bool takeReserve()
{
    if (reserve.load(std::memory_order_acquire))
        return true;
    void *block = mapUntouched(reserveBytes);
    if (!block)
        return false;
    void *none = nullptr;
    if (!reserve.compare_exchange_strong(none, block, std::memory_order_acq_rel))
        munmap(block, reserveBytes);
    return true;
}

// The reserve held and bytes free beside it; failing that, once more after the engine's
// collection, which gives the blocks of the values it frees back to the heap.
bool haveRoom(QScriptEngine *engine, std::size_t bytes)
{
    if (takeReserve() && canAllocate(bytes))
        return true;
    if (!engine)
        return false;
    // The collection needs memory of its own: the reserve is what it gets.
    KvHeadroom::release();
    engine->collectGarbage();
    return takeReserve() && canAllocate(bytes);
}

} // namespace

void KvHeadroom::release()
{
    if (void *block = reserve.exchange(nullptr, std::memory_order_acq_rel))
        munmap(block, reserveBytes);
}

bool KvHeadroom::enough(QScriptEngine *engine)
{
    if (++callsSinceProbe < probeEvery && reserve.load(std::memory_order_relaxed))
        return true;
    callsSinceProbe = 0;
    if (haveRoom(engine, marginNow()))
        return true;
    release();
    return false;
}

bool KvHeadroom::roomFor(QScriptEngine *engine, std::size_t bytes)
{
    if (bytes < marginBytes / 8)
        return enough(engine);
    if (bytes <= SIZE_MAX - maxMarginBytes && haveRoom(engine, bytes + marginNow()))
        return true;
    release();
    return false;
}
