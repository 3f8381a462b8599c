#include "kvecmahost.h"

#include "kvecmahelper.h"

#include <kvheadroom.h>

#include <kvbox.h>
#include <kvspatialindex.h>
#include <kvspatialindexvisitor.h>

#include <QList>
#include <QMap>
#include <QScriptContext>
#include <QScriptEngine>
#include <QScriptValue>
#include <QScriptValueIterator>
#include <QSet>
#include <QVarLengthArray>
#include <QVariant>

#include <algorithm>
#include <memory>
#include <new>

// The names below are shared with script bindings in other libraries, which
// declare the same types under the same names, so that Qt's process-wide
// registry hands out one id per name. They stay private to this file.
typedef QMap<int, QSet<int>> _KvMapIntSetInt;
Q_DECLARE_METATYPE(_KvMapIntSetInt)
Q_DECLARE_METATYPE(KvBox)
Q_DECLARE_METATYPE(KvBox *)
Q_DECLARE_METATYPE(KvSpatialIndexVisitor)
Q_DECLARE_METATYPE(KvSpatialIndexVisitor *)
Q_DECLARE_METATYPE(KvSpatialIndex *)
Q_DECLARE_METATYPE(KvRequireHeap *)

namespace {

// Every name shared with plug-ins is registered here before any plug-in registers it, so
// that Qt's registry keeps the helpers of this library, which stays loaded, and never those
// of a plug-in that the host unloads later.
void registerSharedTypes()
{
    qMetaTypeId<KvBox *>();
    qMetaTypeId<KvRequireHeap *>();
    qMetaTypeId<KvSpatialIndex *>();
    qMetaTypeId<KvSpatialIndexVisitor *>();
    qMetaTypeId<QSet<int>>();
    qMetaTypeId<_KvMapIntSetInt>();
    // A plug-in's class, known here by its name alone: every pointer is copied and ended
    // alike, and its own registration adds nothing but the mark of its declaration.
    if (QMetaType::type("KvSpatialIndexPro*") == QMetaType::UnknownType) {
        QMetaType::registerNormalizedType(
                QByteArrayLiteral("KvSpatialIndexPro*"),
                QtMetaTypePrivate::QMetaTypeFunctionHelper<void *>::Destruct,
                QtMetaTypePrivate::QMetaTypeFunctionHelper<void *>::Construct, int(sizeof(void *)),
                QMetaType::MovableType, nullptr);
    }
}

// Query results ---------------------------------------------------------------

// Results are made of own properties that are defined, not put: an ordinary put would run a
// setter that a script gave Object.prototype for that name instead of making the property.
// Array elements are stored by the array itself and never meet such a setter.
const QScriptValue::PropertyFlags defined = QScriptValue::PropertyFlags();

QScriptValue setToScript(QScriptEngine *engine, const QSet<int> &set)
{
    // A set has no order of its own; ascending positions make output stable.
    QVarLengthArray<int, 16> positions;
    positions.reserve(set.size());
    for (const int position : set)
        positions.append(position);
    std::sort(positions.begin(), positions.end());
    QScriptValue array = engine->newArray(uint(positions.size()));
    for (int i = 0; i < positions.size(); ++i)
        array.setProperty(quint32(i), QScriptValue(positions[i]));
    return array;
}

void setFromScript(const QScriptValue &value, QSet<int> &set)
{
    set.clear();
    const quint32 length = value.property(QStringLiteral("length")).toUInt32();
    for (quint32 i = 0; i < length; ++i)
        set.insert(value.property(i).toInt32());
}

QScriptValue mapToScript(QScriptEngine *engine, const _KvMapIntSetInt &map)
{
    // Keys go in ascending order, which is the order a script enumerates them in.
    QScriptValue object = engine->newObject();
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        const QScriptValue positions = setToScript(engine, it.value());
        // An index names the same property as its decimal text, without making the text.
        if (it.key() >= 0)
            object.setProperty(quint32(it.key()), positions, defined);
        else
            object.setProperty(QString::number(it.key()), positions, defined);
    }
    return object;
}

void mapFromScript(const QScriptValue &value, _KvMapIntSetInt &map)
{
    map.clear();
    QScriptValueIterator it(value);
    while (it.hasNext()) {
        it.next();
        bool ok = false;
        const int id = it.name().toInt(&ok);
        if (!ok)
            continue;
        QSet<int> positions;
        setFromScript(it.value(), positions);
        map.insert(id, positions);
    }
}

// Shared helpers --------------------------------------------------------------

QString numberText(double value)
{
    // The script's own number formatting: 10, 0.5, -3, NaN, Infinity.
    return QScriptValue(value).toString();
}

// Qt Script cannot carry a C++ exception: a failed allocation in a call becomes its script
// error, and what the call would have changed is as it was.
QScriptValue outOfMemory(QScriptContext *context, const QString &function)
{
    KvHeadroom::release();
    return KvEcmaHelper::throwError(QStringLiteral("%1(): Out of memory.").arg(function), context);
}

bool areNumbers(QScriptContext *context, int from, int count)
{
    for (int i = from; i < from + count; ++i) {
        if (!context->argument(i).isNumber())
            return false;
    }
    return true;
}

double number(QScriptContext *context, int index)
{
    return context->argument(index).toNumber();
}

// Qt Script's cast also reads a variant of another type as a T when a T* variant sits in
// its prototype chain, from the wrong storage: here only a variant's own type counts.
template<typename T>
T *ownCast(const QScriptValue &value, int valueType = QMetaType::UnknownType)
{
    if (!value.isVariant())
        return nullptr;
    const int type = value.toVariant().userType();
    if (type == QMetaType::UnknownType || (type != qMetaTypeId<T *>() && type != valueType))
        return nullptr;
    return qscriptvalue_cast<T *>(value);
}

// KvBox -----------------------------------------------------------------------

KvBox *boxOf(const QScriptValue &value)
{
    // A variant holding a KvBox by value casts to a pointer into the variant.
    return ownCast<KvBox>(value, qMetaTypeId<KvBox>());
}

QScriptValue constructBox(QScriptContext *context, QScriptEngine *engine)
try {
    if (!KvHeadroom::enough(engine))
        throw std::bad_alloc();
    KvBox box;
    const int count = context->argumentCount();
    if (count == 6 && areNumbers(context, 0, 6)) {
        box = KvBox(number(context, 0), number(context, 1), number(context, 2), number(context, 3),
                    number(context, 4), number(context, 5));
    } else if (count == 1 && boxOf(context->argument(0))) {
        box = *boxOf(context->argument(0));
    } else if (count != 0) {
        return context->throwError(
                QScriptContext::TypeError,
                QStringLiteral("KvBox(): expected six numbers x1, y1, z1, x2, y2, z2, a KvBox "
                               "or nothing"));
    }
    // The variant holds the box by value, so the engine owns it and frees it
    // with the script object.
    const QVariant data = QVariant::fromValue(box);
    if (context->isCalledAsConstructor())
        return engine->newVariant(context->thisObject(), data);
    return engine->newVariant(data);
} catch (const std::bad_alloc &) {
    return outOfMemory(context, QStringLiteral("KvBox"));
}

QScriptValue boxToString(QScriptContext *context, QScriptEngine *)
try {
    if (!KvHeadroom::enough(context->engine()))
        throw std::bad_alloc();
    const KvBox *box = boxOf(context->thisObject());
    if (!box)
        return QStringLiteral("KvBox()");
    return QStringLiteral("KvBox(%1, %2, %3, %4, %5, %6)")
            .arg(numberText(box->x1()), numberText(box->y1()), numberText(box->z1()),
                 numberText(box->x2()), numberText(box->y2()), numberText(box->z2()));
} catch (const std::bad_alloc &) {
    return outOfMemory(context, QStringLiteral("KvBox.toString"));
}

template<double (KvBox::*Get)() const>
QScriptValue boxCoordinate(QScriptContext *context, QScriptEngine *)
{
    const KvBox *box = boxOf(context->thisObject());
    if (!box)
        return context->throwError(QScriptContext::TypeError,
                                   QStringLiteral("KvBox: This object is not a KvBox"));
    return (box->*Get)();
}

void setUpBox(QScriptEngine *engine)
{
    qRegisterMetaType<KvBox>("KvBox");
    QScriptValue prototype = engine->newObject();
    KvEcmaHelper::registerFunction(engine, &prototype, boxToString, QStringLiteral("toString"));
    KvEcmaHelper::registerFunction(engine, &prototype, boxCoordinate<&KvBox::x1>,
                                   QStringLiteral("x1"));
    KvEcmaHelper::registerFunction(engine, &prototype, boxCoordinate<&KvBox::y1>,
                                   QStringLiteral("y1"));
    KvEcmaHelper::registerFunction(engine, &prototype, boxCoordinate<&KvBox::z1>,
                                   QStringLiteral("z1"));
    KvEcmaHelper::registerFunction(engine, &prototype, boxCoordinate<&KvBox::x2>,
                                   QStringLiteral("x2"));
    KvEcmaHelper::registerFunction(engine, &prototype, boxCoordinate<&KvBox::y2>,
                                   QStringLiteral("y2"));
    KvEcmaHelper::registerFunction(engine, &prototype, boxCoordinate<&KvBox::z2>,
                                   QStringLiteral("z2"));
    // Boxes that native code hands to the engine get the same prototype.
    engine->setDefaultPrototype(qMetaTypeId<KvBox>(), prototype);
    const QScriptValue constructor = engine->newFunction(constructBox, prototype, 6);
    engine->globalObject().setProperty(QStringLiteral("KvBox"), constructor,
                                       QScriptValue::SkipInEnumeration);
}

// KvSpatialIndexVisitor -------------------------------------------------------

KvSpatialIndexVisitor *visitorOf(const QScriptValue &value)
{
    return ownCast<KvSpatialIndexVisitor>(value, qMetaTypeId<KvSpatialIndexVisitor>());
}

QScriptValue constructVisitor(QScriptContext *context, QScriptEngine *engine)
try {
    if (!KvHeadroom::enough(engine))
        throw std::bad_alloc();
    if (context->argumentCount() != 0)
        return context->throwError(
                QScriptContext::TypeError,
                QStringLiteral("KvSpatialIndexVisitor(): expected no arguments"));
    // Held by value like boxes; the base visitor ignores every visit.
    const QVariant data = QVariant::fromValue(KvSpatialIndexVisitor());
    if (context->isCalledAsConstructor())
        return engine->newVariant(context->thisObject(), data);
    return engine->newVariant(data);
} catch (const std::bad_alloc &) {
    return outOfMemory(context, QStringLiteral("KvSpatialIndexVisitor"));
}

QScriptValue visitorToString(QScriptContext *context, QScriptEngine *engine)
{
    if (!KvHeadroom::enough(engine))
        return outOfMemory(context, QStringLiteral("KvSpatialIndexVisitor.toString"));
    return QStringLiteral("KvSpatialIndexVisitor()");
}

void setUpVisitor(QScriptEngine *engine)
{
    qRegisterMetaType<KvSpatialIndexVisitor>("KvSpatialIndexVisitor");
    QScriptValue prototype = engine->newObject();
    KvEcmaHelper::registerFunction(engine, &prototype, visitorToString, QStringLiteral("toString"));
    engine->setDefaultPrototype(qMetaTypeId<KvSpatialIndexVisitor>(), prototype);
    const QScriptValue constructor = engine->newFunction(constructVisitor, prototype, 0);
    engine->globalObject().setProperty(QStringLiteral("KvSpatialIndexVisitor"), constructor,
                                       QScriptValue::SkipInEnumeration);
}

// KvSpatialIndex* ---------------------------------------------------------------
//
// Indexes that native code hands to scripts as KvSpatialIndex* (an index's
// create, for one) would otherwise be opaque and could never be freed.

const QString indexClass = QStringLiteral("KvSpatialIndex");

QScriptValue wrongArguments(QScriptContext *context, const QString &method)
{
    return KvEcmaHelper::throwError(
            QStringLiteral("Wrong number/types of arguments for %1.%2().").arg(indexClass, method),
            context);
}

// A variant of an index pointer, kept per thread and refilled for each use: making a variant
// of a registered type and ending one look the type up under Qt's registry lock, which
// every thread shares; refilling one does not.
const QVariant &indexVariant(KvSpatialIndex *index)
{
    static thread_local QVariant kept = QVariant::fromValue<KvSpatialIndex *>(nullptr);
    kept.setValue(index);
    return kept;
}

// Values of KvSpatialIndex* carry the serial of their index in their internal data, which
// scripts cannot reach on a variant object: a value whose index was deleted (through
// another value, by the binding of a derived class or by native code), or whose address
// now holds a later index, is then told from a live one. The tag is the serial negated, a
// number, so that it needs no script object of its own and no binding takes it for a serial
// of its own (theirs are positive); destroy leaves 0, which names no index.
QScriptValue serialTag(quint64 serial)
{
    return QScriptValue(-double(serial));
}

QScriptValue indexToScript(QScriptEngine *engine, KvSpatialIndex *const &index)
{
    // A null pointer crosses as the null value, as the engine's own conversion has it.
    if (!index)
        return engine->nullValue();
    QScriptValue value = engine->newVariant(indexVariant(index));
    value.setData(serialTag(KvRequireHeap::liveSerial(index)));
    return value;
}

// The index of a KvSpatialIndex* value while it lives under the serial the value was made
// with; an untagged value (made by native code) needs a live pointer alone. Runs no script.
KvSpatialIndex *liveIndexOf(const QScriptValue &value)
{
    // Read from the variant itself: the engine's cast of this type comes back here.
    if (!value.isVariant())
        return nullptr;
    // Only indexToScript tags a value, and only one of this type: the serial alone tells
    // the index, without a copy of the value's variant, whose type Qt would look up under
    // its registry's lock.
    const QScriptValue tag = value.data();
    if (tag.isNumber()) {
        const double serial = -tag.toNumber();
        if (!(serial >= 1 && serial < 9007199254740992.0))
            return nullptr;
        return static_cast<KvSpatialIndex *>(KvRequireHeap::liveObject(quint64(serial)));
    }
    const QVariant held = value.toVariant();
    if (held.userType() != qMetaTypeId<KvSpatialIndex *>())
        return nullptr;
    KvSpatialIndex *index = held.value<KvSpatialIndex *>();
    if (!index || KvRequireHeap::liveSerial(index) == 0)
        return nullptr;
    return index;
}

void indexFromScript(const QScriptValue &value, KvSpatialIndex *&index)
{
    index = liveIndexOf(value);
}

// The receiver's index, or null after reporting. A call that may allocate (all but destroy
// and clear, which give memory back) first measures the memory left; throws when short.
KvSpatialIndex *receiver(QScriptContext *context, const QString &method, bool allocates = true)
{
    if (allocates && !KvHeadroom::enough(context->engine()))
        throw std::bad_alloc();
    KvSpatialIndex *index = liveIndexOf(context->thisObject());
    if (!index)
        KvEcmaHelper::throwError(
                QStringLiteral("%1.%2(): This object is not a %1").arg(indexClass, method),
                context);
    return index;
}

// Converts the visitor argument at index; false after reporting.
bool visitorArgument(QScriptContext *context, const QString &method, int index,
                     KvSpatialIndexVisitor **visitor)
{
    *visitor = nullptr;
    if (index >= context->argumentCount() || context->argument(index).isNull())
        return true;
    *visitor = visitorOf(context->argument(index));
    if (*visitor)
        return true;
    KvEcmaHelper::throwError(QStringLiteral("%1.%2(): Argument %3 is not a KvSpatialIndexVisitor")
                                     .arg(indexClass, method)
                                     .arg(index),
                             context);
    return false;
}

QScriptValue indexToString(QScriptContext *context, QScriptEngine *)
try {
    if (!KvHeadroom::enough(context->engine()))
        throw std::bad_alloc();
    const KvSpatialIndex *index = liveIndexOf(context->thisObject());
    return QStringLiteral("%1(0x%2)").arg(indexClass).arg(quintptr(index), 0, 16);
} catch (const std::bad_alloc &) {
    return outOfMemory(context, indexClass + QStringLiteral(".toString"));
}

QScriptValue indexClassName(QScriptContext *context, QScriptEngine *engine)
{
    if (!KvHeadroom::enough(engine))
        return outOfMemory(context, indexClass + QStringLiteral(".getClassName"));
    return indexClass;
}

QScriptValue indexBaseClasses(QScriptContext *context, QScriptEngine *engine)
{
    if (!KvHeadroom::enough(engine))
        return outOfMemory(context, indexClass + QStringLiteral(".getBaseClasses"));
    QScriptValue names = engine->newArray(1);
    names.setProperty(0, QStringLiteral("KvRequireHeap"));
    return names;
}

QScriptValue indexDestroy(QScriptContext *context, QScriptEngine *engine)
try {
    KvSpatialIndex *index = receiver(context, QStringLiteral("destroy"), false);
    if (!index)
        return engine->undefinedValue();
    // The value stays a KvSpatialIndex* variant with its tag at 0, which names no index:
    // later calls report, and the engine's cast gives null. Other values of the same index
    // fail the serial check. Its variant is left as it is: replacing it would take Qt's
    // registry lock twice, which every thread shares.
    QScriptValue self = context->thisObject();
    self.setData(serialTag(0));
    delete index;
    return engine->undefinedValue();
} catch (const std::bad_alloc &) {
    return outOfMemory(context, indexClass + QStringLiteral(".destroy"));
}

QScriptValue indexCreate(QScriptContext *context, QScriptEngine *engine)
try {
    const QString method = QStringLiteral("create");
    KvSpatialIndex *index = receiver(context, method);
    if (!index)
        return engine->undefinedValue();
    if (context->argumentCount() != 0)
        return wrongArguments(context, method);
    // Ours to free until the script's value holds it.
    std::unique_ptr<KvSpatialIndex> made(index->create());
    const QScriptValue value = engine->toScriptValue(made.get());
    made.release();
    return value;
} catch (const std::bad_alloc &) {
    return outOfMemory(context, indexClass + QStringLiteral(".create"));
}

QScriptValue indexClear(QScriptContext *context, QScriptEngine *engine)
try {
    const QString method = QStringLiteral("clear");
    KvSpatialIndex *index = receiver(context, method, false);
    if (!index)
        return engine->undefinedValue();
    if (context->argumentCount() != 0)
        return wrongArguments(context, method);
    index->clear();
    return engine->undefinedValue();
} catch (const std::bad_alloc &) {
    return outOfMemory(context, indexClass + QStringLiteral(".clear"));
}

// addToIndex and removeFromIndex share their argument lists:
// (id, pos, x1, y1, z1, x2, y2, z2) or (id, pos, box). False after reporting.
bool keyAndBox(QScriptContext *context, const QString &method, int *id, int *pos, KvBox *box)
{
    const int count = context->argumentCount();
    if (count == 8 && areNumbers(context, 0, 8)) {
        *box = KvBox(number(context, 2), number(context, 3), number(context, 4), number(context, 5),
                     number(context, 6), number(context, 7));
    } else if (count == 3 && areNumbers(context, 0, 2) && boxOf(context->argument(2))) {
        *box = *boxOf(context->argument(2));
    } else {
        wrongArguments(context, method);
        return false;
    }
    *id = context->argument(0).toInt32();
    *pos = context->argument(1).toInt32();
    return true;
}

QScriptValue indexAdd(QScriptContext *context, QScriptEngine *engine)
try {
    const QString method = QStringLiteral("addToIndex");
    KvSpatialIndex *index = receiver(context, method);
    int id = 0;
    int pos = 0;
    KvBox box;
    if (index && keyAndBox(context, method, &id, &pos, &box))
        index->addToIndex(id, pos, box.x1(), box.y1(), box.z1(), box.x2(), box.y2(), box.z2());
    return engine->undefinedValue();
} catch (const std::bad_alloc &) {
    return outOfMemory(context, indexClass + QStringLiteral(".addToIndex"));
}

QScriptValue indexRemove(QScriptContext *context, QScriptEngine *engine)
try {
    const QString method = QStringLiteral("removeFromIndex");
    KvSpatialIndex *index = receiver(context, method);
    int id = 0;
    int pos = 0;
    KvBox box;
    if (!index || !keyAndBox(context, method, &id, &pos, &box))
        return engine->undefinedValue();
    return index->removeFromIndex(id, pos, box.x1(), box.y1(), box.z1(), box.x2(), box.y2(),
                                  box.z2());
} catch (const std::bad_alloc &) {
    return outOfMemory(context, indexClass + QStringLiteral(".removeFromIndex"));
}

// queryIntersected and queryContained: (x1, y1, z1, x2, y2, z2[, visitor]) or
// (box[, visitor]).
QScriptValue regionQuery(QScriptContext *context, QScriptEngine *engine, const QString &method,
                         bool contained)
{
    KvSpatialIndex *index = receiver(context, method);
    if (!index)
        return engine->undefinedValue();
    const int count = context->argumentCount();
    KvBox box;
    int visitorIndex = -1;
    if ((count == 6 || count == 7) && areNumbers(context, 0, 6)) {
        box = KvBox(number(context, 0), number(context, 1), number(context, 2), number(context, 3),
                    number(context, 4), number(context, 5));
        visitorIndex = 6;
    } else if ((count == 1 || count == 2) && boxOf(context->argument(0))) {
        box = *boxOf(context->argument(0));
        visitorIndex = 1;
    } else {
        return wrongArguments(context, method);
    }
    KvSpatialIndexVisitor *visitor = nullptr;
    if (!visitorArgument(context, method, visitorIndex, &visitor))
        return engine->undefinedValue();
    const _KvMapIntSetInt hits = contained
            ? index->queryContained(box.x1(), box.y1(), box.z1(), box.x2(), box.y2(), box.z2(),
                                    visitor)
            : index->queryIntersected(box.x1(), box.y1(), box.z1(), box.x2(), box.y2(), box.z2(),
                                      visitor);
    // Qt Script cannot report running out of memory while it makes the values.
    if (!KvHeadroom::roomFor(engine, KvHeadroom::scriptBytesOf(hits)))
        throw std::bad_alloc();
    return engine->toScriptValue(hits);
}

QScriptValue indexIntersected(QScriptContext *context, QScriptEngine *engine)
try {
    return regionQuery(context, engine, QStringLiteral("queryIntersected"), false);
} catch (const std::bad_alloc &) {
    return outOfMemory(context, indexClass + QStringLiteral(".queryIntersected"));
}

QScriptValue indexContained(QScriptContext *context, QScriptEngine *engine)
try {
    return regionQuery(context, engine, QStringLiteral("queryContained"), true);
} catch (const std::bad_alloc &) {
    return outOfMemory(context, indexClass + QStringLiteral(".queryContained"));
}

// queryNearestNeighbor: (k, x, y, z[, visitor]) gives a result map, (x, y, z)
// the single nearest [id, pos].
QScriptValue indexNearest(QScriptContext *context, QScriptEngine *engine)
try {
    const QString method = QStringLiteral("queryNearestNeighbor");
    KvSpatialIndex *index = receiver(context, method);
    if (!index)
        return engine->undefinedValue();
    const int count = context->argumentCount();
    if (count == 3 && areNumbers(context, 0, 3)) {
        const QPair<int, int> nearest = index->queryNearestNeighbor(
                number(context, 0), number(context, 1), number(context, 2));
        QScriptValue pair = engine->newArray(2);
        pair.setProperty(0, nearest.first);
        pair.setProperty(1, nearest.second);
        return pair;
    }
    if ((count == 4 || count == 5) && areNumbers(context, 0, 4)) {
        KvSpatialIndexVisitor *visitor = nullptr;
        if (!visitorArgument(context, method, 4, &visitor))
            return engine->undefinedValue();
        const _KvMapIntSetInt hits
                = index->queryNearestNeighbor(context->argument(0).toUInt32(), number(context, 1),
                                              number(context, 2), number(context, 3), visitor);
        if (!KvHeadroom::roomFor(engine, KvHeadroom::scriptBytesOf(hits)))
            throw std::bad_alloc();
        return engine->toScriptValue(hits);
    }
    return wrongArguments(context, method);
} catch (const std::bad_alloc &) {
    return outOfMemory(context, indexClass + QStringLiteral(".queryNearestNeighbor"));
}

void setUpIndex(QScriptEngine *engine)
{
    qScriptRegisterMetaType<KvSpatialIndex *>(engine, indexToScript, indexFromScript);
    QScriptValue prototype = engine->newObject();
    const struct
    {
        const char *name;
        QScriptEngine::FunctionSignature function;
    } functions[] = {
            {"toString", indexToString},
            {"destroy", indexDestroy},
            {"getClassName", indexClassName},
            {"getBaseClasses", indexBaseClasses},
            {"create", indexCreate},
            {"clear", indexClear},
            {"addToIndex", indexAdd},
            {"removeFromIndex", indexRemove},
            {"queryIntersected", indexIntersected},
            {"queryContained", indexContained},
            {"queryNearestNeighbor", indexNearest},
    };
    for (const auto &entry : functions)
        KvEcmaHelper::registerFunction(engine, &prototype, entry.function,
                                       QString::fromLatin1(entry.name));
    engine->setDefaultPrototype(qMetaTypeId<KvSpatialIndex *>(), prototype);
}

} // namespace

void KvEcmaHost::setUpEngine(QScriptEngine *engine)
{
    registerSharedTypes();
    qScriptRegisterMetaType<_KvMapIntSetInt>(engine, mapToScript, mapFromScript);
    qScriptRegisterMetaType<QSet<int>>(engine, setToScript, setFromScript);
    setUpBox(engine);
    setUpVisitor(engine);
    setUpIndex(engine);
}
