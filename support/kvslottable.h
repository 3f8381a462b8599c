#pragma once

// The table of live objects under serials that the plug-in's live indexes and the stand-in
// host's registry of heap objects both keep: header-only, so that neither links the other.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

// Each library that uses the table keeps it to itself: nothing of it is exported.
#define KV_SLOTTABLE_HIDDEN __attribute__((visibility("hidden")))

// Guards the changes of a table, which are short and come with a new or a deleted object
// alone: one exchange when free (a std::mutex costs a call into the C library each way),
// yielding while another thread holds it. Standard atomics, which ThreadSanitizer sees.
class KV_SLOTTABLE_HIDDEN KvSpinLock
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

// Every live T entered, each under a serial that no other object ever gets, so that an
// address reused by a later object is told from the one it replaced. enter(), leave() and
// serial() take the lock of one shard; object() takes none, so that checks on many threads
// at once do not wait for each other.
//
// A serial is a slot's number in its low SlotBits and how often the slot was taken in the
// high ones, below 2^SerialBits: a slot taken again never repeats a serial, and a slot taken
// too often is retired. The slot's number names its shard above the slot's place in it.
template<class T, int SlotBits, int SerialBits>
class KV_SLOTTABLE_HIDDEN KvSlotTable
{
public:
    static constexpr int shardBits = 6;
    static constexpr int shardCount = 1 << shardBits;
    static constexpr int placeBits = SlotBits - shardBits;
    static constexpr std::uint64_t placeMask = (std::uint64_t(1) << placeBits) - 1;
    static constexpr std::uint64_t maxUses = (std::uint64_t(1) << (SerialBits - SlotBits)) - 1;

    // A shard's slots live in chunks that double in size and never move, so that readers
    // need no lock to find one: chunk c holds the 16 << c slots from 16 * (2^c - 1) on.
    static constexpr int firstChunkBits = 4;
    static constexpr int chunkCount = placeBits - firstChunkBits + 1;

    static_assert(placeBits >= firstChunkBits && placeBits < 32,
                  "a shard's places count in 32 bits");
    static_assert(SlotBits < SerialBits && SerialBits <= 64, "room for a use count");

    KvSlotTable() = default;
    KvSlotTable(const KvSlotTable &) = delete;
    KvSlotTable &operator=(const KvSlotTable &) = delete;

    // Objects spread over shards by address, each with its own lock, so that threads making
    // and destroying objects at once seldom wait for each other.
    static int shardOf(const T *object)
    {
        const std::uint64_t bits = std::uint64_t(reinterpret_cast<std::uintptr_t>(object)) >> 4;
        return int((bits * 0x9e3779b97f4a7c15ULL) >> (64 - shardBits));
    }

    // Enters an object under a fresh serial and returns it; std::bad_alloc when no memory or
    // no slot of its shard is left, the table unchanged. An address entered twice (an object
    // built over one never destroyed) is the later one.
    std::uint64_t enter(T *object)
    {
        const int shard = shardOf(object);
        Shard &s = m_shards[shard];
        const std::lock_guard<KvSpinLock> locker(s.writers);
        // The slot is taken only once the entry is in: a failed insert uses up none.
        const std::uint32_t slot = s.freeSlot();
        const std::uint64_t serial
                = ((s.at(slot).uses + 1) << SlotBits) | (std::uint64_t(shard) << placeBits) | slot;
        const auto entry = s.serials.try_emplace(object, serial);
        const std::uint64_t replaced = entry.second ? 0 : entry.first->second;
        entry.first->second = serial;
        s.take(slot, object, serial);
        if (replaced)
            s.release(replaced);
        return serial;
    }

    void leave(const T *object)
    {
        Shard &s = m_shards[shardOf(object)];
        const std::lock_guard<KvSpinLock> locker(s.writers);
        const auto it = s.serials.find(object);
        if (it == s.serials.end())
            return;
        s.release(it->second);
        s.serials.erase(it);
    }

    // The serial of the live object at that address, or 0 when none lives there. The
    // pointer is only compared, never followed, so a dangling one may be asked about.
    std::uint64_t serial(const T *object)
    {
        Shard &s = m_shards[shardOf(object)];
        const std::lock_guard<KvSpinLock> locker(s.writers);
        const auto it = s.serials.find(object);
        return it == s.serials.end() ? 0 : it->second;
    }

    // The object alive under that serial; null once it is gone, and for any other number.
    T *object(std::uint64_t serial) const
    {
        if (serial == 0)
            return nullptr;
        const Shard &s = m_shards[(serial >> placeBits) & (shardCount - 1)];
        const Slot *slot = s.find(std::uint32_t(serial & placeMask));
        if (!slot || slot->serial.load(std::memory_order_acquire) != serial)
            return nullptr;
        T *object = slot->object.load(std::memory_order_acquire);
        return slot->serial.load(std::memory_order_acquire) == serial ? object : nullptr;
    }

private:
    static constexpr std::uint32_t noSlot = ~std::uint32_t(0);

    // One live object per slot. Both atomics change under the shard's lock alone, each store
    // a release; readers acquire the serial, the object and the serial again: one that sees
    // an object stored after the serial was cleared sees the clear, so an object read while
    // its slot was taken anew is never returned under the old serial.
    struct Slot
    {
        std::atomic<std::uint64_t> serial{0}; // 0 while free
        std::atomic<T *> object{nullptr};
        std::uint64_t uses = 0;
        std::uint32_t nextFree = noSlot;
    };

    struct Place
    {
        int chunk;
        std::uint32_t offset;
    };

    static Place placeOf(std::uint32_t slot)
    {
        const std::uint64_t shifted = std::uint64_t(slot) + (std::uint64_t(1) << firstChunkBits);
        const int top = 63 - __builtin_clzll(shifted);
        return {top - firstChunkBits, std::uint32_t(shifted - (std::uint64_t(1) << top))};
    }

    // One shard; slots are numbered by their place in it.
    struct Shard
    {
        // The first chunk and the map's buckets are made with the shard, and stay when
        // entries leave, so that the first object in a shard allocates no more than others.
        Shard()
        {
            chunks[0].store(new Slot[std::size_t(1) << firstChunkBits]);
            serials.reserve(std::size_t(1) << firstChunkBits);
        }
        ~Shard()
        {
            for (std::atomic<Slot *> &chunk : chunks)
                delete[] chunk.load();
        }

        // For readers: the slot, or null when its chunk was never made.
        const Slot *find(std::uint32_t slot) const
        {
            const Place place = placeOf(slot);
            const Slot *chunk = chunks[place.chunk].load(std::memory_order_acquire);
            return chunk ? chunk + place.offset : nullptr;
        }

        // For writers, under the lock: a slot that was handed out, whose chunk is there.
        Slot &at(std::uint32_t slot) const
        {
            const Place place = placeOf(slot);
            return chunks[place.chunk].load()[place.offset];
        }

        // A slot for a new entry, its chunk made if need be; nothing is taken yet.
        std::uint32_t freeSlot()
        {
            if (firstFree != noSlot)
                return firstFree;
            if (slotsMade > placeMask)
                throw std::bad_alloc();
            const Place place = placeOf(slotsMade);
            if (!chunks[place.chunk].load())
                chunks[place.chunk].store(
                        new Slot[std::size_t(1) << (firstChunkBits + place.chunk)]);
            return slotsMade;
        }

        void take(std::uint32_t slot, T *object, std::uint64_t serial)
        {
            Slot *s = &at(slot);
            if (slot == firstFree)
                firstFree = s->nextFree;
            else
                ++slotsMade;
            s->uses = serial >> SlotBits;
            s->object.store(object, std::memory_order_release);
            s->serial.store(serial, std::memory_order_release);
        }

        void release(std::uint64_t serial)
        {
            const std::uint32_t slot = std::uint32_t(serial & placeMask);
            Slot *s = &at(slot);
            s->serial.store(0, std::memory_order_release);
            s->object.store(nullptr, std::memory_order_release);
            if (s->uses < maxUses) {
                s->nextFree = firstFree;
                firstFree = slot;
            }
        }

        KvSpinLock writers;
        std::unordered_map<const T *, std::uint64_t> serials;
        std::atomic<Slot *> chunks[chunkCount] = {};
        std::uint32_t slotsMade = 0;
        std::uint32_t firstFree = noSlot;
    };

    Shard m_shards[shardCount];
};
