#include "kvliveindexes_p.h"

#include <kvslottable.h>

#include <atomic>

namespace {

// Serials below 2^53, exact as script numbers.
using Table = KvSlotTable<KvSpatialIndexPro, 26, 53>;

// The table while it exists: made with the first index, gone at unload or exit (an index
// destroyed later, from another static destructor, say, then has nothing left to leave).
// Lookups read it here, past the guard of the static, which would cost them a call.
std::atomic<Table *> liveTable{nullptr};

struct OwnTable : Table
{
    OwnTable() { liveTable.store(this, std::memory_order_release); }
    ~OwnTable() { liveTable.store(nullptr, std::memory_order_release); }
};

Table &table()
{
    // Destroyed with the module, which may be unloaded and loaded again.
    static OwnTable instance;
    return instance;
}

} // namespace

quint64 KvLiveIndexes::serial(const KvSpatialIndexPro *index)
{
    Table *live = liveTable.load(std::memory_order_acquire);
    return live ? live->serial(index) : 0;
}

KvSpatialIndexPro *KvLiveIndexes::index(quint64 serial)
{
    Table *live = liveTable.load(std::memory_order_acquire);
    return live ? live->object(serial) : nullptr;
}

KvLiveIndexes::Entry::Entry(KvSpatialIndexPro *index)
    : m_index(index)
{
    table().enter(index);
}

KvLiveIndexes::Entry::~Entry()
{
    if (m_index)
        leave(m_index);
}

void KvLiveIndexes::leave(const KvSpatialIndexPro *index)
{
    if (Table *live = liveTable.load(std::memory_order_acquire))
        live->leave(index);
}
