#include "kvliveindexes_p.h"

#include <QMutex>

#include <unordered_map>

namespace {

// Set once the table is gone at unload or exit: an index destroyed later (from another
// static destructor, say) then has nothing left to leave.
bool tableGone = false;

struct Table
{
    ~Table() { tableGone = true; }

    QBasicMutex mutex;
    std::unordered_map<const KvSpatialIndexPro *, quint64> serials;
    quint64 lastSerial = 0;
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
    Table &t = table();
    QMutexLocker locker(&t.mutex);
    const auto it = t.serials.find(index);
    return it == t.serials.end() ? 0 : it->second;
}

KvLiveIndexes::Entry::Entry(const KvSpatialIndexPro *index) : m_index(index)
{
    Table &t = table();
    QMutexLocker locker(&t.mutex);
    // The serial is counted only once the entry is in: a failed insert uses up none.
    t.serials.insert_or_assign(index, t.lastSerial + 1);
    ++t.lastSerial;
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
    Table &t = table();
    QMutexLocker locker(&t.mutex);
    t.serials.erase(index);
}
