#include "kvmemoryreserve.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <new>

namespace {

constexpr std::size_t reserveBytes = std::size_t(32) << 20;

// Address space never touched, so never resident.
std::atomic<void *> reserve{nullptr};

// Runs inside the failed allocation, which is tried again after it returns: no allocation
// here, and the message is written as it is.
void releaseReserve()
{
    void *block = reserve.exchange(nullptr);
    if (!block) {
        // Spent already: the allocation fails as it would without a handler.
        std::set_new_handler(nullptr);
        throw std::bad_alloc();
    }
    munmap(block, reserveBytes);
    static const char message[]
            = "kvhost: memory is low: the reserve is spent; destroy what you do not need and "
              "save your work\n";
    const ssize_t written = ::write(STDERR_FILENO, message, sizeof message - 1);
    static_cast<void>(written);
}

} // namespace

void KvMemoryReserve::install()
{
    void *block = mmap(nullptr, reserveBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
    if (block == MAP_FAILED)
        return;
    reserve.store(block);
    std::set_new_handler(releaseReserve);
}
