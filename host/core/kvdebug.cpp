#include "kvdebug.h"

#include <QHash>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// One thread's share of a counter; only that thread writes it, so a change takes no lock and
// no locked instruction, and threads counting at once touch no common line.
struct alignas(64) Shard
{
    std::atomic<int> delta{0};
};

// A counter is what the threads that went added, plus the shards of those still counting.
struct Counter
{
    int base = 0;
    std::vector<Shard *> shards;
};

// A standard mutex, whose order ThreadSanitizer sees; it cannot see QMutex's. It guards the
// table and the shard lists, which change only when a thread first counts a name and when
// it ends.
struct NameHash
{
    size_t operator()(const QString &name) const { return qHash(name); }
};

struct Counters
{
    std::mutex mutex;
    // Nodes never move, so a thread may keep its counter's address.
    std::unordered_map<QString, Counter, NameHash> values;
};

Counters &counters()
{
    // Never destroyed: threads may still count after this library's statics are gone.
    static Counters *instance = new Counters;
    return *instance;
}

// The names this thread counts, with its shard of each; folded into the counters when the
// thread ends, so that what it counted stays counted.
class LocalShards
{
public:
    ~LocalShards()
    {
        Counters &c = counters();
        const std::lock_guard<std::mutex> locker(c.mutex);
        for (const Entry &entry : m_entries) {
            Counter &counter = *entry.counter;
            counter.base += entry.shard->delta.load(std::memory_order_relaxed);
            counter.shards.erase(
                    std::find(counter.shards.begin(), counter.shards.end(), entry.shard));
            delete entry.shard;
        }
    }

    Shard &shard(const QString &name)
    {
        for (const Entry &entry : m_entries) {
            if (entry.name == name)
                return *entry.shard;
        }
        return addShard(name);
    }

private:
    struct Entry
    {
        QString name;
        Counter *counter;
        Shard *shard;
    };

    Shard &addShard(const QString &name)
    {
        // A key from a literal points into the caller's library, which may be unloaded
        // before the table goes: keep copies of our own.
        const QString copy(name.constData(), name.size());
        Counters &c = counters();
        m_entries.reserve(m_entries.size() + 1);
        const std::lock_guard<std::mutex> locker(c.mutex);
        Counter &counter = c.values[copy];
        counter.shards.reserve(counter.shards.size() + 1);
        Shard *shard = new Shard;
        counter.shards.push_back(shard);
        m_entries.push_back({copy, &counter, shard});
        return *shard;
    }

    std::vector<Entry> m_entries;
};

void add(const QString &name, int step)
{
    static thread_local LocalShards local;
    std::atomic<int> &delta = local.shard(name).delta;
    delta.store(delta.load(std::memory_order_relaxed) + step, std::memory_order_relaxed);
}

} // namespace

void KvDebug::incCounter(const QString &name)
{
    add(name, 1);
}

void KvDebug::decCounter(const QString &name)
{
    add(name, -1);
}

int KvDebug::counter(const QString &name)
{
    Counters &c = counters();
    const std::lock_guard<std::mutex> locker(c.mutex);
    const auto it = c.values.find(name);
    if (it == c.values.end())
        return 0;
    int sum = it->second.base;
    for (const Shard *shard : it->second.shards)
        sum += shard->delta.load(std::memory_order_relaxed);
    return sum;
}
