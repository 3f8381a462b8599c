#include "kvrequireheap.h"

#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <thread>

namespace {

// Guards the changes of the table, which are short and come with a new or a deleted index
// alone: one exchange when free (a std::mutex costs a call into the C library each way),
// yielding while another thread holds it. Standard atomics, which ThreadSanitizer sees.
class SpinLock
{
public:
    void lock()
    {
        while (m_locked.exchange(true, std::memory_order_acquire)) {
            while (m_locked.load(std::memory_order_relaxed))
                std::this_thread::yield();
        }
    }
    void unlock() { m_locked.store(false, std::memory_order_release); }

private:
    std::atomic<bool> m_locked{false};
};

// A serial is a slot's number in its low bits and how often the slot was taken in the high
// ones: a slot taken again never repeats a serial, and a slot taken too often is retired.
// The slot's number names its shard above the slot's place in the shard.
constexpr int slotBits = 28;
constexpr int shardBits = 6;
constexpr int shardCount = 1 << shardBits;
constexpr int placeBits = slotBits - shardBits;
constexpr quint64 placeMask = (quint64(1) << placeBits) - 1;
constexpr quint64 maxUses = (quint64(1) << (64 - slotBits)) - 1;
constexpr quint32 noSlot = ~quint32(0);

// Objects spread over shards by address, each with its own lock, so that threads making
// and destroying objects at once seldom wait for each other.
int shardOf(const KvRequireHeap *object)
{
    const quint64 bits = quint64(reinterpret_cast<quintptr>(object)) >> 4;
    return int((bits * 0x9e3779b97f4a7c15ULL) >> (64 - shardBits));
}

// Both fields change under the registry's lock alone, each store a release; readers
// acquire the serial, the object and the serial again: one that sees an object stored after
// the serial was cleared sees the clear, so an object read while its slot was taken anew is
// never returned under the old serial.
struct Slot
{
    std::atomic<quint64> serial{0}; // 0 while free
    std::atomic<KvRequireHeap *> object{nullptr};
    quint64 uses = 0;
    quint32 nextFree = noSlot;
};

// A shard's chunks double in size and never move: chunk c holds the 16 << c slots from
// 16 * (2^c - 1) on, so readers find a slot without a lock. The first is made with the
// shard, so that the first object in a shard allocates no more than others.
constexpr int firstChunkBits = 4;
constexpr int chunkCount = placeBits - firstChunkBits + 1;

// One shard of the registry; slots are numbered by their place in it.
struct Shard
{
    Shard() { chunks[0].store(new Slot[size_t(1) << firstChunkBits]); }
    // For readers: the slot, or null when its chunk was never made.
    Slot *find(quint32 slot) const
    {
        const quint64 shifted = quint64(slot) + (quint64(1) << firstChunkBits);
        const int top = 63 - __builtin_clzll(shifted);
        Slot *chunk = chunks[top - firstChunkBits].load(std::memory_order_acquire);
        return chunk ? chunk + (shifted - (quint64(1) << top)) : nullptr;
    }

    // For writers, under the lock: a slot that was handed out, whose chunk is there.
    Slot &at(quint32 slot) const
    {
        const quint64 shifted = quint64(slot) + (quint64(1) << firstChunkBits);
        const int top = 63 - __builtin_clzll(shifted);
        return chunks[top - firstChunkBits].load()[shifted - (quint64(1) << top)];
    }

    void enter(KvRequireHeap *object, int shard)
    {
        const std::lock_guard<SpinLock> lock(writers);
        quint32 slot = firstFree;
        if (slot == noSlot) {
            if (slotsMade > placeMask)
                throw std::bad_alloc();
            slot = slotsMade;
            const quint64 shifted = quint64(slot) + (quint64(1) << firstChunkBits);
            const int chunk = 63 - __builtin_clzll(shifted) - firstChunkBits;
            if (!chunks[chunk].load())
                chunks[chunk].store(new Slot[size_t(1) << (firstChunkBits + chunk)]);
        }
        Slot *s = &at(slot);
        const quint64 serial =
                ((s->uses + 1) << slotBits) | (quint64(shard) << placeBits) | slot;
        // The slot is taken only once the object is in: a failed insert uses up none. An
        // address entered twice (an object built over one never destroyed) is the later one.
        const auto entry = live.try_emplace(object, serial);
        const quint64 replaced = entry.second ? 0 : entry.first->second;
        entry.first->second = serial;
        if (slot == firstFree)
            firstFree = s->nextFree;
        else
            ++slotsMade;
        ++s->uses;
        s->object.store(object, std::memory_order_release);
        s->serial.store(serial, std::memory_order_release);
        if (replaced)
            release(replaced);
    }

    void leave(const KvRequireHeap *object)
    {
        const std::lock_guard<SpinLock> lock(writers);
        const auto it = live.find(object);
        if (it == live.end())
            return;
        release(it->second);
        live.erase(it);
    }

    void release(quint64 serial)
    {
        const quint32 slot = quint32(serial & placeMask);
        Slot *s = &at(slot);
        s->serial.store(0, std::memory_order_release);
        s->object.store(nullptr, std::memory_order_release);
        if (s->uses < maxUses) {
            s->nextFree = firstFree;
            firstFree = slot;
        }
    }

    SpinLock writers;
    // A node per object, freed with it; the slots stay for later objects.
    std::map<const KvRequireHeap *, quint64> live;
    std::atomic<Slot *> chunks[chunkCount] = {};
    quint32 slotsMade = 0;
    quint32 firstFree = noSlot;
};

struct Registry
{
    Shard shards[shardCount];
};

Registry &registry()
{
    // Never destroyed: objects of other libraries may go after this library's statics.
    static Registry *instance = new Registry;
    return *instance;
}

Shard &shardFor(const KvRequireHeap *object)
{
    return registry().shards[shardOf(object)];
}

} // namespace

KvRequireHeap::KvRequireHeap()
{
    shardFor(this).enter(this, shardOf(this));
}

KvRequireHeap::KvRequireHeap(const KvRequireHeap &)
{
    shardFor(this).enter(this, shardOf(this));
}

KvRequireHeap::~KvRequireHeap()
{
    shardFor(this).leave(this);
}

quint64 KvRequireHeap::liveSerial(const KvRequireHeap *object)
{
    Shard &r = shardFor(object);
    const std::lock_guard<SpinLock> lock(r.writers);
    const auto it = r.live.find(object);
    return it == r.live.end() ? 0 : it->second;
}

KvRequireHeap *KvRequireHeap::liveObject(quint64 serial)
{
    if (serial == 0)
        return nullptr;
    const Shard &shard = registry().shards[(serial >> placeBits) & (shardCount - 1)];
    const Slot *slot = shard.find(quint32(serial & placeMask));
    if (!slot || slot->serial.load(std::memory_order_acquire) != serial)
        return nullptr;
    KvRequireHeap *object = slot->object.load(std::memory_order_acquire);
    return slot->serial.load(std::memory_order_acquire) == serial ? object : nullptr;
}
