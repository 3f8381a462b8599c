#include "kvdebug.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>

namespace {

struct Counters
{
    QMutex mutex;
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
    QMutexLocker locker(&counters().mutex);
    ++slot(name);
}

void KvDebug::decCounter(const QString &name)
{
    QMutexLocker locker(&counters().mutex);
    --slot(name);
}

int KvDebug::counter(const QString &name)
{
    QMutexLocker locker(&counters().mutex);
    return counters().values.value(name);
}
