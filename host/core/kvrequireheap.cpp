#include "kvrequireheap.h"

#include <map>
#include <mutex>

namespace {

struct Registry
{
    std::mutex mutex;
    // A node per object, freed with it: the registry keeps no memory of its own.
    std::map<const KvRequireHeap *, quint64> live;
    quint64 lastSerial = 0;
};

Registry &registry()
{
    // Never destroyed: objects of other libraries may go after this library's statics.
    static Registry *instance = new Registry;
    return *instance;
}

void enter(const KvRequireHeap *object)
{
    Registry &r = registry();
    const std::lock_guard<std::mutex> lock(r.mutex);
    r.live[object] = ++r.lastSerial;
}

} // namespace

KvRequireHeap::KvRequireHeap()
{
    enter(this);
}

KvRequireHeap::KvRequireHeap(const KvRequireHeap &)
{
    enter(this);
}

KvRequireHeap::~KvRequireHeap()
{
    Registry &r = registry();
    const std::lock_guard<std::mutex> lock(r.mutex);
    r.live.erase(this);
}

quint64 KvRequireHeap::liveSerial(const KvRequireHeap *object)
{
    Registry &r = registry();
    const std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.live.find(object);
    return it == r.live.end() ? 0 : it->second;
}
