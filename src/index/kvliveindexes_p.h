#pragma once

// Not part of the exported API: the script binding, built into the same module, asks here
// whether a pointer it reads still is a live index, and the same one it was made for.

#include <QtCore/qglobal.h>

class KvSpatialIndexPro;

// Every KvSpatialIndexPro alive in this module, each under a serial that no other index
// ever gets, so that an address reused by a later index is told from the one it replaced.
// Safe to call from any thread; hidden, so that no other copy in the process takes over.
// Entering and leaving take a lock; index() takes none, so that checks on many threads
// at once do not wait for each other. Serials stay below 2^53, exact as script numbers.
namespace KvLiveIndexes {

// The index's serial while it is alive; 0 when the address holds no live index.
Q_DECL_HIDDEN quint64 serial(const KvSpatialIndexPro *index);

// The index alive under that serial; null once it is gone, and for any other number.
Q_DECL_HIDDEN KvSpatialIndexPro *index(quint64 serial);

// Enters an index under a fresh serial for as long as it lives; left again on
// destruction unless keep() was called, for constructors that may still fail.
class Q_DECL_HIDDEN Entry
{
public:
    explicit Entry(KvSpatialIndexPro *index);
    ~Entry();
    Entry(const Entry &) = delete;
    Entry &operator=(const Entry &) = delete;

    void keep() { m_index = nullptr; }

private:
    const KvSpatialIndexPro *m_index;
};

// For the destructor of an index.
Q_DECL_HIDDEN void leave(const KvSpatialIndexPro *index);

} // namespace KvLiveIndexes
