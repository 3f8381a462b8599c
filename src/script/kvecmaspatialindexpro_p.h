#pragma once

// The script binding's conversions, for its own sources: they need the shared meta-type
// declarations, which nothing outside the binding and its tests includes.

#include "kvecmaspatialindexpro.h"
#include "kvscripttypes.h"

template <typename T>
T *KvEcmaSpatialIndexPro::plainCast(const QScriptValue &value)
{
    if (value.isVariant() && !value.toVariant().isValid())
        return nullptr;
    return qscriptvalue_cast<T *>(value);
}

template <typename T>
T *KvEcmaSpatialIndexPro::extractNative(QScriptValue value)
{
    if (T *native = plainCast<T>(value))
        return native;
    if (value.isNull())
        return nullptr;

    if (T *native = plainCast<T>(value.prototype()))
        return native;

    QScriptValue getBaseClasses = value.property(QStringLiteral("getBaseClasses"));
    if (!getBaseClasses.isValid())
        return nullptr;
    const QScriptValue baseClasses = getBaseClasses.call(value);
    // The first name is never consulted, only those from index 1 on; they are read up
    // to the first empty one, which is also what reading past the end yields.
    for (quint32 i = 1;; ++i) {
        const QString name = baseClasses.property(i).toString();
        if (name.isEmpty())
            break;
        QScriptValue accessor = value.property(QStringLiteral("get") + name);
        if (T *native = plainCast<T>(accessor.call(value)))
            return native;
    }
    return nullptr;
}
