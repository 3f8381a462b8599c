#pragma once

// The script binding's conversions, for its own sources: they need the shared meta-type
// declarations, which nothing outside the binding and its tests includes.

#include "kvecmaspatialindexpro.h"
#include "kvscripttypes.h"

// Qt Script's own cast also takes a variant of another type for a T when a T* variant
// sits in its prototype chain, and then reads the wrong storage; a script could crash
// the host that way. So only a variant that holds a T* itself, or a T by value, is cast
// here (an empty one holds neither); the search looks at the prototype on its own.
template <typename T>
T *KvEcmaSpatialIndexPro::plainCast(const QScriptValue &value)
{
    if (!value.isVariant())
        return nullptr;
    const int pointerType = qMetaTypeId<T *>();
    const int type = value.toVariant().userType();
    if (type == QMetaType::UnknownType)
        return nullptr;
    if (type != pointerType) {
        // Looked up each time: the host may register the value type after our first call.
        QByteArray valueName(QMetaType::typeName(pointerType));
        valueName.chop(1);
        if (type != QMetaType::type(valueName.constData()))
            return nullptr;
    }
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
