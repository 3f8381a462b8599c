#pragma once

// The script binding's conversions, for its own sources: they need the shared meta-type
// declarations, which nothing outside the binding and its tests includes.

#include "kvecmaspatialindexpro.h"
#include "kvscripttypes.h"

#include <kvliveindexes_p.h>

#include <QVariant>

#include <type_traits>

namespace KvEcmaSpatialIndexProPrivate {

// An instance's internal data holds the serial of its index as a number; serials stay far
// below 2^53, so the number is exact. Data that is no number means no serial.
inline QScriptValue serialData(quint64 serial)
{
    return QScriptValue(double(serial));
}

// The serial that a number in an instance's data names; 0, which names no index, for a
// number that no serial is.
inline quint64 serialOf(const QScriptValue &data)
{
    const double number = data.toNumber();
    if (!(number >= 1 && number < 9007199254740992.0))
        return 0;
    // In that range the conversion truncates, so it gives the number back for whole ones.
    const quint64 serial = quint64(number);
    return double(serial) == number ? serial : 0;
}

// A string value of ASCII text, made in the engine without a QString of its own.
QScriptValue asciiValue(QScriptEngine *engine, const char *text);

// The names that the binding shares with the host, by type.
template<typename T>
struct SharedName;
template<>
struct SharedName<KvBox *>
{
    static constexpr const char *value = "KvBox*";
};
template<>
struct SharedName<KvRequireHeap *>
{
    static constexpr const char *value = "KvRequireHeap*";
};
template<>
struct SharedName<KvSpatialIndex *>
{
    static constexpr const char *value = "KvSpatialIndex*";
};
template<>
struct SharedName<KvSpatialIndexPro *>
{
    static constexpr const char *value = "KvSpatialIndexPro*";
};
template<>
struct SharedName<KvSpatialIndexVisitor *>
{
    static constexpr const char *value = "KvSpatialIndexVisitor*";
};
template<>
struct SharedName<QSet<int>>
{
    static constexpr const char *value = "QSet<int>";
};
template<>
struct SharedName<_KvMapIntSetInt>
{
    static constexpr const char *value = "_KvMapIntSetInt";
};

// Qt's registry keeps the helpers (construct, destruct, converters) of the library that
// registers a name first and calls them for the rest of the process. A host that unloads
// plug-ins registers the shared names itself first (docs/reliability.md); when name is
// still new, this copy is about to register it, and it stays mapped after its unload, so
// that nothing is called where another library, or nothing, is mapped later.
void keepLoadedIfNew(const char *name);

// The id of a shared type, registered on first use, as every use of the binding takes it.
template<typename T>
int sharedTypeId()
{
    static QBasicAtomicInt cached = Q_BASIC_ATOMIC_INITIALIZER(0);
    int id = cached.loadRelaxed();
    if (id == 0) {
        keepLoadedIfNew(SharedName<T>::value);
        id = qMetaTypeId<T>();
        cached.storeRelaxed(id);
    }
    return id;
}

// The id of T held by value, once registered: the host may register it after our first
// call, and a registered id never changes.
template<typename T>
int valueTypeId()
{
    static QBasicAtomicInt cached = Q_BASIC_ATOMIC_INITIALIZER(0);
    int id = cached.loadRelaxed();
    if (id == 0) {
        QByteArray name(QMetaType::typeName(sharedTypeId<T *>()));
        name.chop(1);
        id = QMetaType::type(name.constData());
        cached.storeRelaxed(id);
    }
    return id;
}

// A T held by value lives in the object's own variant. A copy shares that storage when it
// is shared, as any value of T's size is; otherwise the engine is asked for the address.
template<typename T>
T *valueIn(const QScriptValue &object, const QVariant &copy)
{
    if (copy.data_ptr().is_shared)
        return static_cast<T *>(const_cast<void *>(copy.constData()));
    return qscriptvalue_cast<T *>(object);
}

} // namespace KvEcmaSpatialIndexProPrivate

// Qt Script's own cast also takes a variant of another type for a T when a T* variant
// sits in its prototype chain, and then reads the wrong storage; a script could crash
// the host that way. So only a variant that holds a T* itself, or a T by value, is cast
// here (an empty one holds neither); the search looks at the prototype on its own. The
// engine's cast is not used either: it goes by type names and is slow.
template<typename T>
KvEcmaSpatialIndexPro::Found<T> KvEcmaSpatialIndexPro::plainCast(const QScriptValue &value)
{
    using namespace KvEcmaSpatialIndexProPrivate;
    Found<T> found;
    if (!value.isVariant())
        return found;

    if constexpr (std::is_same_v<T, KvSpatialIndexPro>) {
        // Only this binding puts a number into a variant's data, and only beside the index
        // of that serial; scripts cannot reach it. So the serial alone tells the index, and
        // the variant is not copied: every copy looks its type up under Qt's registry lock.
        const QScriptValue data = value.data();
        if (data.isNumber()) {
            const quint64 serial = serialOf(data);
            found.native = KvLiveIndexes::index(serial);
            if (found.native)
                found.serial = serial;
            return found;
        }
    }

    const QVariant variant = value.toVariant();
    const int type = variant.userType();
    if (type == sharedTypeId<T *>())
        found.native = *static_cast<T *const *>(variant.constData());
    else if (type != QMetaType::UnknownType && type == valueTypeId<T>())
        found.native = valueIn<T>(value, variant);

    if constexpr (std::is_same_v<T, KvSpatialIndexPro>) {
        // An untagged value (made by native code) needs a live index alone.
        if (found.native) {
            found.serial = KvLiveIndexes::serial(found.native);
            if (found.serial == 0)
                found.native = nullptr;
        }
    }
    return found;
}

// Most values hold the T themselves: found without the search's set-up.
template<typename T>
KvEcmaSpatialIndexPro::Found<T> KvEcmaSpatialIndexPro::extractNative(const QScriptValue &value,
                                                                     QScriptValue *holder)
{
    const Found<T> found = plainCast<T>(value);
    if (!found)
        return extractBeyond<T>(value, holder);
    if (holder)
        *holder = value;
    return found;
}

// Every script function called here (getBaseClasses, the accessors, the toString of a
// name, a getter on the way) may raise an exception; the search stops at the first.
template<typename T>
KvEcmaSpatialIndexPro::Found<T> KvEcmaSpatialIndexPro::extractBeyond(const QScriptValue &value,
                                                                     QScriptValue *holder)
{
    const auto held = [holder](const Found<T> &found, const QScriptValue &by) {
        if (holder)
            *holder = by;
        return found;
    };
    Found<T> found;
    if (value.isNull())
        return found;

    const QScriptValue prototype = value.prototype();
    found = plainCast<T>(prototype);
    if (found)
        return held(found, prototype);

    QScriptEngine *engine = value.engine();
    if (!engine)
        return found;
    const auto raised = [engine, &found] {
        found.raised = engine->hasUncaughtException();
        return found.raised;
    };
    QScriptValue getBaseClasses = value.property(QStringLiteral("getBaseClasses"));
    if (raised() || !getBaseClasses.isValid())
        return found;
    const QScriptValue baseClasses = getBaseClasses.call(value);
    if (raised())
        return found;
    // The first name is never consulted, only those from index 1 on; they are read up
    // to the first empty one, which is also what reading past the end yields.
    for (quint32 i = 1;; ++i) {
        const QScriptValue element = baseClasses.property(i);
        if (raised())
            return found;
        const QString name = element.toString();
        if (raised() || name.isEmpty())
            return found;
        QScriptValue accessor = value.property(QStringLiteral("get") + name);
        if (raised())
            return found;
        const QScriptValue result = accessor.call(value);
        if (raised())
            return found;
        found = plainCast<T>(result);
        if (found)
            return held(found, result);
    }
}
