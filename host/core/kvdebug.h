#pragma once

#include "korvanecore_global.h"

#include <QString>

// Debug counters of live objects, by class name.
class KORVANECORE_EXPORT KvDebug
{
public:
    static void incCounter(const QString &name);
    static void decCounter(const QString &name);
    static int counter(const QString &name);
};
