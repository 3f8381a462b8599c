#pragma once

#include "korvanecore_global.h"

// Root of the host's heap-allocated classes. Every object is known to a process-wide
// registry of live objects from construction to destruction, under a serial of its own,
// so that code holding a plain pointer can tell a live object from a deleted one, and
// from a later object at the same address. Construction and destruction take a lock;
// liveObject() takes none, so that threads asking at once do not wait for each other.
class KORVANECORE_EXPORT KvRequireHeap
{
public:
    KvRequireHeap();
    KvRequireHeap(const KvRequireHeap &other);
    // An assigned object stays the object it was, under its serial.
    KvRequireHeap &operator=(const KvRequireHeap &) { return *this; }
    virtual ~KvRequireHeap();

    // The serial of the live object at that address, or 0 when none lives there. The
    // pointer is only compared, never followed, so a dangling one may be asked about.
    static quint64 liveSerial(const KvRequireHeap *object);

    // The object alive under that serial; null once it is gone, and for any other number.
    static KvRequireHeap *liveObject(quint64 serial);
};
