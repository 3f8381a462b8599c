#include "kvheadroom.h"

#include <malloc.h>
#include <sys/mman.h>

#include <QScriptEngine>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace {

// Given back when memory runs short: what the report, the catch and the first destroys
// may take. The margin: what must still be free for a call to go ahead, more than any
// script allocates between two measurements.
constexpr std::size_t reserveBytes = std::size_t(16) << 20;
constexpr std::size_t marginBytes = std::size_t(32) << 20;
constexpr unsigned probeEvery = 1024;

// Address space, and commit under strict overcommit, taken but never touched: no page of it
// is ever resident.
std::atomic<void *> reserve{nullptr};
thread_local unsigned callsSinceProbe = 0;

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
    if (haveRoom(engine, marginBytes))
        return true;
    release();
    return false;
}

bool KvHeadroom::roomFor(QScriptEngine *engine, std::size_t bytes)
{
    if (bytes < marginBytes / 8)
        return enough(engine);
    if (bytes <= SIZE_MAX - marginBytes && haveRoom(engine, bytes + marginBytes))
        return true;
    release();
    return false;
}
