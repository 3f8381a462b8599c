#include "kvrequireheap.h"

#include <kvslottable.h>

namespace {

// Serials of all 64 bits: the host's script layer keeps them as unsigned 64-bit numbers.
using Registry = KvSlotTable<KvRequireHeap, 28, 64>;

Registry &registry()
{
    // Never destroyed: objects of other libraries may go after this library's statics.
    static Registry *instance = new Registry;
    return *instance;
}

} // namespace

KvRequireHeap::KvRequireHeap()
{
    registry().enter(this);
}

KvRequireHeap::KvRequireHeap(const KvRequireHeap &)
{
    registry().enter(this);
}

KvRequireHeap::~KvRequireHeap()
{
    registry().leave(this);
}

quint64 KvRequireHeap::liveSerial(const KvRequireHeap *object)
{
    return registry().serial(object);
}

KvRequireHeap *KvRequireHeap::liveObject(quint64 serial)
{
    return registry().object(serial);
}
