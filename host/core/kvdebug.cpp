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

} // namespace

void KvDebug::incCounter(const QString &name)
{
    QMutexLocker locker(&counters().mutex);
    ++counters().values[name];
}

void KvDebug::decCounter(const QString &name)
{
    QMutexLocker locker(&counters().mutex);
    --counters().values[name];
}

int KvDebug::counter(const QString &name)
{
    QMutexLocker locker(&counters().mutex);
    return counters().values.value(name);
}
