#include "kvdebug.h"

#include <QHash>

#include <mutex>

namespace {

// A standard mutex, whose order ThreadSanitizer sees; it cannot see QMutex's.
struct Counters
{
    std::mutex mutex;
    QHash<QString, int> values;
};

Counters &counters()
{
    static Counters instance;
    return instance;
}

// A key from a literal points into the caller's library, which may be unloaded before
// the table goes: keep a copy of our own.
int &slot(const QString &name)
{
    auto it = counters().values.find(name);
    if (it == counters().values.end())
        it = counters().values.insert(QString(name.constData(), name.size()), 0);
    return it.value();
}

} // namespace

void KvDebug::incCounter(const QString &name)
{
    const std::lock_guard<std::mutex> locker(counters().mutex);
    ++slot(name);
}

void KvDebug::decCounter(const QString &name)
{
    const std::lock_guard<std::mutex> locker(counters().mutex);
    --slot(name);
}

int KvDebug::counter(const QString &name)
{
    const std::lock_guard<std::mutex> locker(counters().mutex);
    return counters().values.value(name);
}
