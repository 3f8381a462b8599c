#include "kvliveindexes_p.h"

#include <kvslottable.h>

#include <atomic>

namespace {

// Serials below 2^53, exact as script numbers.
using Table = KvSlotTable<KvSpatialIndexPro, 26, 53>;

// Set once the table is gone at unload or exit: an index destroyed later (from another
// static destructor, say) then has nothing left to leave.
std::atomic<bool> tableGone{false};

struct OwnTable : Table
{
    ~OwnTable() { tableGone = true; }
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
    return tableGone ? 0 : table().serial(index);
}

KvSpatialIndexPro *KvLiveIndexes::index(quint64 serial)
{
    return serial == 0 || tableGone ? nullptr : table().object(serial);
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
    if (!tableGone)
        table().leave(index);
}
