#include "kvliveindexes_p.h"

#include <atomic>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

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
constexpr int slotBits = 26;
constexpr int shardBits = 6;
constexpr int shardCount = 1 << shardBits;
constexpr int placeBits = slotBits - shardBits;
constexpr quint64 placeMask = (quint64(1) << placeBits) - 1;
constexpr quint64 maxUses = (quint64(1) << (53 - slotBits)) - 1;
constexpr quint32 noSlot = ~quint32(0);

// Indexes spread over shards by address, each with its own lock, so that threads making
// and destroying indexes at once seldom wait for each other.
int shardOf(const KvSpatialIndexPro *index)
{
    const quint64 bits = quint64(reinterpret_cast<quintptr>(index)) >> 4;
    return int((bits * 0x9e3779b97f4a7c15ULL) >> (64 - shardBits));
}

int shardOfSerial(quint64 serial)
{
    return int((serial >> placeBits) & (shardCount - 1));
}

// One live index per slot. Both fields change under the table's lock alone, each store a
// release; readers acquire the serial, the index and the serial again: one that sees an
// index stored after the serial was cleared sees the clear, so an index read while its
// slot was taken anew is never returned under the old serial.
struct Slot
{
    std::atomic<quint64> serial{0}; // 0 while free
    std::atomic<KvSpatialIndexPro *> index{nullptr};
    quint64 uses = 0;
    quint32 nextFree = noSlot;
};

// A shard's slots live in chunks that double in size and never move, so that readers need
// no lock to find one: chunk c holds the 16 << c slots from 16 * (2^c - 1) on. The first
// is made with the shard, so that the first index in a shard allocates no more than others.
constexpr int firstChunkBits = 4;
constexpr int chunkCount = placeBits - firstChunkBits + 1;

struct Place
{
    int chunk;
    quint32 offset;
};

Place placeOf(quint32 slot)
{
    const quint64 shifted = quint64(slot) + (quint64(1) << firstChunkBits);
    const int top = 63 - __builtin_clzll(shifted);
    return {top - firstChunkBits, quint32(shifted - (quint64(1) << top))};
}

// Set once the table is gone at unload or exit: an index destroyed later (from another
// static destructor, say) then has nothing left to leave.
std::atomic<bool> tableGone{false};

// One shard of the table; slots are numbered by their place in it.
struct Shard
{
    // The map's buckets are made here too, and stay when entries leave.
    Shard()
    {
        chunks[0].store(new Slot[size_t(1) << firstChunkBits]);
        serials.reserve(size_t(1) << firstChunkBits);
    }
    ~Shard()
    {
        for (std::atomic<Slot *> &chunk : chunks)
            delete[] chunk.load();
    }

    // For readers: the slot, or null when its chunk was never made.
    Slot *find(quint32 slot) const
    {
        const Place place = placeOf(slot);
        Slot *chunk = chunks[place.chunk].load(std::memory_order_acquire);
        return chunk ? chunk + place.offset : nullptr;
    }

    // For writers, under the lock: a slot that was handed out, whose chunk is there.
    Slot &at(quint32 slot) const
    {
        const Place place = placeOf(slot);
        return chunks[place.chunk].load()[place.offset];
    }

    // A slot for a new entry, its chunk made if need be; nothing is taken yet.
    quint32 freeSlot()
    {
        if (firstFree != noSlot)
            return firstFree;
        if (slotsMade > placeMask)
            throw std::bad_alloc();
        const Place place = placeOf(slotsMade);
        if (!chunks[place.chunk].load())
            chunks[place.chunk].store(new Slot[size_t(1) << (firstChunkBits + place.chunk)]);
        return slotsMade;
    }

    void take(quint32 slot, KvSpatialIndexPro *index, quint64 serial)
    {
        Slot *s = &at(slot);
        if (slot == firstFree)
            firstFree = s->nextFree;
        else
            ++slotsMade;
        s->uses = serial >> slotBits;
        s->index.store(index, std::memory_order_release);
        s->serial.store(serial, std::memory_order_release);
    }

    void release(quint64 serial)
    {
        const quint32 slot = quint32(serial & placeMask);
        Slot *s = &at(slot);
        s->serial.store(0, std::memory_order_release);
        s->index.store(nullptr, std::memory_order_release);
        if (s->uses < maxUses) {
            s->nextFree = firstFree;
            firstFree = slot;
        }
    }

    SpinLock writers;
    std::unordered_map<const KvSpatialIndexPro *, quint64> serials;
    std::atomic<Slot *> chunks[chunkCount] = {};
    quint32 slotsMade = 0;
    quint32 firstFree = noSlot;
};

struct Table
{
    ~Table() { tableGone = true; }

    Shard shards[shardCount];
};

Table &table()
{
    static Table instance;
    return instance;
}

} // namespace

quint64 KvLiveIndexes::serial(const KvSpatialIndexPro *index)
{
    if (tableGone)
        return 0;
    Shard &t = table().shards[shardOf(index)];
    const std::lock_guard<SpinLock> locker(t.writers);
    const auto it = t.serials.find(index);
    return it == t.serials.end() ? 0 : it->second;
}

KvSpatialIndexPro *KvLiveIndexes::index(quint64 serial)
{
    if (serial == 0 || tableGone)
        return nullptr;
    const Shard &t = table().shards[shardOfSerial(serial)];
    const Slot *slot = t.find(quint32(serial & placeMask));
    if (!slot || slot->serial.load(std::memory_order_acquire) != serial)
        return nullptr;
    KvSpatialIndexPro *index = slot->index.load(std::memory_order_acquire);
    return slot->serial.load(std::memory_order_acquire) == serial ? index : nullptr;
}

KvLiveIndexes::Entry::Entry(KvSpatialIndexPro *index) : m_index(index)
{
    const int shard = shardOf(index);
    Shard &t = table().shards[shard];
    const std::lock_guard<SpinLock> locker(t.writers);
    // The slot is taken only once the entry is in: a failed insert uses up none. An address
    // entered twice (an index built over one never destroyed) is the later one.
    const quint32 slot = t.freeSlot();
    const quint64 serial =
            ((t.at(slot).uses + 1) << slotBits) | (quint64(shard) << placeBits) | slot;
    const auto entry = t.serials.try_emplace(index, serial);
    const quint64 replaced = entry.second ? 0 : entry.first->second;
    entry.first->second = serial;
    t.take(slot, index, serial);
    if (replaced)
        t.release(replaced);
}

KvLiveIndexes::Entry::~Entry()
{
    if (m_index)
        leave(m_index);
}

void KvLiveIndexes::leave(const KvSpatialIndexPro *index)
{
    if (tableGone)
        return;
    Shard &t = table().shards[shardOf(index)];
    const std::lock_guard<SpinLock> locker(t.writers);
    const auto it = t.serials.find(index);
    if (it == t.serials.end())
        return;
    t.release(it->second);
    t.serials.erase(it);
}
