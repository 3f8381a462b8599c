#pragma once

// Room for what script calls allocate. Qt Script ends the process when one of its own
// allocations fails, so a call reports "Out of memory." while there is still room: for the
// report, the script's catch and the destroys that follow. A reserve of memory and address
// space is held while memory is plentiful and given back as soon as it runs short.
// Header-only, so that the plug-in and the stand-in host's script layer each keep their own
// reserve without linking each other.

#include <QScriptEngine>

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Each library that uses it keeps it to itself: nothing of it is exported.
class __attribute__((visibility("hidden"))) KvHeadroom
{
public:
    // At the start of a script call that allocates: true while memory is plentiful.
    // Measured every so many calls of a thread, and on every call while the reserve is given
    // back; when short, the engine first collects its garbage (what a script dropped in its
    // catch). False after giving the reserve back, and the call then reports.
    static bool enough(QScriptEngine *engine)
    {
        if (++callsSinceProbe < probeEvery && reserve.load(std::memory_order_relaxed))
            return true;
        callsSinceProbe = 0;
        if (haveRoom(engine, marginNow()))
            return true;
        release();
        return false;
    }

    // Whether about bytes more (the script values of a result, say) can be allocated with
    // the margin to spare; false as for enough().
    static bool roomFor(QScriptEngine *engine, std::size_t bytes)
    {
        // The call was counted at its start; a small result is measured only while short.
        if (bytes < marginBytes / 8)
            return reserve.load(std::memory_order_relaxed) || enough(engine);
        if (bytes <= SIZE_MAX - maxMarginBytes && haveRoom(engine, bytes + marginNow()))
            return true;
        release();
        return false;
    }

    // An allocation failed: the reserve is given back, so that the report can be made.
    static void release()
    {
        if (void *block = reserve.exchange(nullptr, std::memory_order_acq_rel))
            munmap(block, reserveBytes);
    }

    // About what the script values of a query result (id to set of positions) take, as
    // measured with Qt Script: an object property and an array per id, a number per
    // position. Results of fewer ids than a measurement's margin covers are not counted.
    template<typename Map>
    static std::size_t scriptBytesOf(const Map &map)
    {
        constexpr std::size_t perId = 256;
        constexpr std::size_t perPosition = 16;
        if (map.size() < 1024)
            return 0;
        std::size_t positions = 0;
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            positions += std::size_t(it.value().size());
        return std::size_t(map.size()) * perId + positions * perPosition;
    }

private:
    // Given back when memory runs short: what the report, the catch and the first destroys
    // may take. The margin: what must still be free for a call to go ahead, more than any
    // script allocates between two measurements.
    static constexpr std::size_t reserveBytes = std::size_t(16) << 20;
    static constexpr std::size_t marginBytes = std::size_t(32) << 20;
    static constexpr std::size_t maxMarginBytes = std::size_t(256) << 20;
    static constexpr unsigned probeEvery = 1024;

    // Address space, and commit under strict overcommit, taken but never touched: no page
    // of it is ever resident.
    static inline std::atomic<void *> reserve{nullptr};
    static inline thread_local unsigned callsSinceProbe = 0;
    static inline std::atomic<std::size_t> firstMapped{0};

    // The process's address space now, from the kernel, without allocating; 0 when unknown.
    static std::size_t mappedBytes()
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

    // What must stay free: a fixed part, and half of what the process mapped since the
    // first measure. After a collection Qt Script grows its heap of cells to twice the cells
    // that live on, mapping the blocks without looking at the result, and the cells are a
    // part of what was mapped (strings, array storage and indexes are the rest); capped, so
    // that a large drawing holds back no more than that.
    static std::size_t marginNow()
    {
        const std::size_t mapped = mappedBytes();
        std::size_t first = firstMapped.load(std::memory_order_relaxed);
        if (first == 0 && firstMapped.compare_exchange_strong(first, mapped))
            first = mapped;
        const std::size_t grown = mapped > first ? mapped - first : 0;
        return std::min(marginBytes + grown / 2, maxMarginBytes);
    }

    static void *mapUntouched(std::size_t bytes)
    {
        void *block
                = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return block == MAP_FAILED ? nullptr : block;
    }

    // Address space for bytes, or, failing that, as much free memory inside the C library's
    // heap, where destroyed indexes leave theirs in many small pieces.
    static bool canAllocate(std::size_t bytes)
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

    static bool takeReserve()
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
    static bool haveRoom(QScriptEngine *engine, std::size_t bytes)
    {
        if (takeReserve() && canAllocate(bytes))
            return true;
        if (!engine)
            return false;
        // The collection needs memory of its own: the reserve is what it gets.
        release();
        engine->collectGarbage();
        return takeReserve() && canAllocate(bytes);
    }
};
