#include "kvecmaspatialindexpro.h"
#include "kvecmaspatialindexpro_p.h"

#include <kvecmahelper.h>
#include <kvheadroom.h>

#include <QVariant>
#include <QVariantList>

#include <memory>
#include <new>

// The data methods of the script class. Each checks its receiver, takes the first
// argument list whose length and kinds match, converts the arguments and only then calls
// the index, so that a reported call changes nothing.

namespace {

QScriptValue wrongArguments(const char *method, QScriptContext *context)
{
    return KvEcmaHelper::throwError(
            QStringLiteral("Wrong number/types of arguments for KvSpatialIndexPro.%1().")
                    .arg(QLatin1String(method)),
            context);
}

// The call's arguments, each read once: every read makes a new script value. Each is made
// in place from its read, not assigned over a default one.
class Arguments
{
public:
    explicit Arguments(const QScriptContext *context);
    ~Arguments();
    Arguments(const Arguments &) = delete;
    Arguments &operator=(const Arguments &) = delete;

    int count() const { return m_count; }
    const QScriptValue &at(int index) const { return values()[index]; }
    bool areNumbers(int first, int last) const;
    double number(int index) const { return values()[index].toNumber(); }
    // ECMAScript's ToInt32 and ToUint32, so that fractions truncate toward zero and NaN,
    // infinities and numbers beyond 32 bits give defined values.
    int integer(int index) const { return values()[index].toInt32(); }
    unsigned int unsignedCount(int index) const { return values()[index].toUInt32(); }

private:
    static constexpr int Capacity = 8; // the longest argument list
    const QScriptValue *values() const { return reinterpret_cast<const QScriptValue *>(m_storage); }
    void destroyValues();
    int m_count;
    int m_made = 0; // values made in the storage
    alignas(QScriptValue) unsigned char m_storage[Capacity * sizeof(QScriptValue)];
};

Arguments::Arguments(const QScriptContext *context)
    : m_count(context->argumentCount())
{
    // More arguments than the longest list match no list, so they need not be read.
    if (m_count == 0 || m_count > Capacity)
        return;
    const QScriptValue arguments = context->argumentsObject();
    QScriptValue *values = reinterpret_cast<QScriptValue *>(m_storage);
    // Counted in a local, which the calls into Qt Script cannot change, then stored.
    int made = 0;
    try {
        for (; made < m_count; ++made)
            new (values + made) QScriptValue(arguments.property(quint32(made)));
    } catch (...) {
        // No destructor runs for a constructor that fails: the values made go here.
        m_made = made;
        destroyValues();
        throw;
    }
    m_made = made;
}

Arguments::~Arguments()
{
    destroyValues();
}

void Arguments::destroyValues()
{
    QScriptValue *values = reinterpret_cast<QScriptValue *>(m_storage);
    for (int made = m_made; made > 0; --made)
        values[made - 1].~QScriptValue();
    m_made = 0;
}

bool Arguments::areNumbers(int first, int last) const
{
    for (int i = first; i <= last; ++i) {
        if (!values()[i].isNumber())
            return false;
    }
    return true;
}

// Box and visitor arguments share this test; undefined and plain objects fail it.
bool isObjectArgument(const QScriptValue &value)
{
    return value.isVariant() || value.isQObject() || value.isNull();
}

// The map's value type is registered first, so that the map's values can be read.
QScriptValue mapValue(QScriptEngine *engine, const _KvMapIntSetInt &map)
{
    // Qt Script cannot report running out of memory while it makes the values.
    if (!KvHeadroom::roomFor(engine, KvHeadroom::scriptBytesOf(map)))
        throw std::bad_alloc();
    KvEcmaSpatialIndexProPrivate::sharedTypeId<QSet<int>>();
    KvEcmaSpatialIndexProPrivate::sharedTypeId<_KvMapIntSetInt>();
    return engine->toScriptValue(map);
}

const QString boxMessage = QStringLiteral("KvSpatialIndexPro: Argument 2 is not of type KvBox.");

QScriptValue visitorError(QScriptContext *context, int index)
{
    return KvEcmaHelper::throwError(
            QStringLiteral("KvSpatialIndexPro: Argument %1 is not of type "
                           "KvSpatialIndexVisitor *KvSpatialIndexVisitor *.")
                    .arg(index),
            context);
}

// Takes the visitor argument at index; a script null passes none, any other argument must
// hold one. Its search may run script code that raises, or that destroys or replaces the
// receiver, which is therefore taken again. An invalid value lets the call go on; any
// other is the call's result. holder keeps the object that holds the visitor alive.
QScriptValue takeVisitor(const KvEcmaSpatialIndexPro::Receiver &self, const char *method,
                         QScriptContext *context, const QScriptValue &argument, int index,
                         KvSpatialIndexVisitor *&visitor, QScriptValue &holder)
{
    visitor = nullptr;
    if (argument.isNull())
        return QScriptValue();
    const auto found
            = KvEcmaSpatialIndexPro::extractNative<KvSpatialIndexVisitor>(argument, &holder);
    if (found.raised)
        return context->engine()->uncaughtException();
    if (!found)
        return visitorError(context, index);
    if (!KvEcmaSpatialIndexPro::isStillLive(self))
        return KvEcmaSpatialIndexPro::lostReceiver(QLatin1String(method), context);
    visitor = found.native;
    return QScriptValue();
}

// addToIndex and removeFromIndex take the same two argument lists: eight numbers, or id,
// pos and a box. What a call matched, converted.
struct KeyAndBox
{
    int id = 0;
    int pos = 0;
    bool boxed = false; // the list (id, pos, box)
    KvBox box; // a copy of the box argument, or the six coordinates
};

// An invalid value with match filled in, or the call's report.
QScriptValue matchKeyAndBox(const Arguments &args, const char *method, QScriptContext *context,
                            KeyAndBox &match)
{
    if (args.count() == 8 && args.areNumbers(0, 7)) {
        match.id = args.integer(0);
        match.pos = args.integer(1);
        match.box = KvBox(args.number(2), args.number(3), args.number(4), args.number(5),
                          args.number(6), args.number(7));
        return QScriptValue();
    }
    if (args.count() == 3 && args.areNumbers(0, 1) && isObjectArgument(args.at(2))) {
        match.id = args.integer(0);
        match.pos = args.integer(1);
        const KvBox *box = KvEcmaSpatialIndexPro::plainCast<KvBox>(args.at(2)).native;
        if (!box)
            return KvEcmaHelper::throwError(boxMessage, context);
        match.boxed = true;
        match.box = *box;
        return QScriptValue();
    }
    return wrongArguments(method, context);
}

} // namespace

QScriptValue KvEcmaSpatialIndexPro::create(QScriptContext *context, QScriptEngine *engine)
try {
    const Receiver self = checkReceiver(QStringLiteral("create"), context);
    if (!self)
        return noReceiver(self, context);

    if (context->argumentCount() == 0) {
        // The new index belongs to the script from now on, as one made with new does; until
        // its value is made, it is still ours to free.
        std::unique_ptr<KvSpatialIndex> made(self->create());
        const QScriptValue value = engine->toScriptValue(made.get());
        made.release();
        return value;
    }
    return wrongArguments("create", context);
} catch (const std::bad_alloc &) {
    return outOfMemory(QStringLiteral("create"), context);
}

QScriptValue KvEcmaSpatialIndexPro::clear(QScriptContext *context, QScriptEngine *engine)
try {
    const Receiver self = checkReceiver(QStringLiteral("clear"), context, nullptr, Allocates::No);
    if (!self)
        return noReceiver(self, context);

    if (context->argumentCount() == 0) {
        self->clear();
        return engine->undefinedValue();
    }
    return wrongArguments("clear", context);
} catch (const std::bad_alloc &) {
    return outOfMemory(QStringLiteral("clear"), context);
}

QScriptValue KvEcmaSpatialIndexPro::addToIndex(QScriptContext *context, QScriptEngine *engine)
try {
    const Receiver self = checkReceiver(QStringLiteral("addToIndex"), context);
    if (!self)
        return noReceiver(self, context);

    KeyAndBox match;
    const QScriptValue report = matchKeyAndBox(Arguments(context), "addToIndex", context, match);
    if (report.isValid())
        return report;
    const KvBox &b = match.box;
    if (match.boxed)
        self->addToIndex(match.id, match.pos, b);
    else
        self->addToIndex(match.id, match.pos, b.x1(), b.y1(), b.z1(), b.x2(), b.y2(), b.z2());
    return engine->undefinedValue();
} catch (const std::bad_alloc &) {
    return outOfMemory(QStringLiteral("addToIndex"), context);
}

QScriptValue KvEcmaSpatialIndexPro::removeFromIndex(QScriptContext *context, QScriptEngine *)
try {
    const Receiver self = checkReceiver(QStringLiteral("removeFromIndex"), context);
    if (!self)
        return noReceiver(self, context);

    KeyAndBox match;
    const QScriptValue report
            = matchKeyAndBox(Arguments(context), "removeFromIndex", context, match);
    if (report.isValid())
        return report;
    const KvBox &b = match.box;
    // A boolean needs no engine: the engine takes it as it is.
    return QScriptValue(match.boxed ? self->removeFromIndex(match.id, match.pos, b)
                                    : self->removeFromIndex(match.id, match.pos, b.x1(), b.y1(),
                                                            b.z1(), b.x2(), b.y2(), b.z2()));
} catch (const std::bad_alloc &) {
    return outOfMemory(QStringLiteral("removeFromIndex"), context);
}

namespace {

enum class Region { Intersected, Contained };

// queryIntersected and queryContained differ only in the native query they call.
QScriptValue queryRegion(Region region, QScriptContext *context, QScriptEngine *engine)
{
    const bool intersected = region == Region::Intersected;
    const char *method = intersected ? "queryIntersected" : "queryContained";
    const KvEcmaSpatialIndexPro::Receiver self = KvEcmaSpatialIndexPro::checkReceiver(
            intersected ? QStringLiteral("queryIntersected") : QStringLiteral("queryContained"),
            context);
    if (!self)
        return KvEcmaSpatialIndexPro::noReceiver(self, context);

    const Arguments args(context);
    KvSpatialIndexVisitor *visitor = nullptr;
    QScriptValue visitorHolder;
    if (args.count() == 6 && args.areNumbers(0, 5)) {
        // no visitor
    } else if (args.count() == 7 && args.areNumbers(0, 5) && isObjectArgument(args.at(6))) {
        const QScriptValue stop
                = takeVisitor(self, method, context, args.at(6), 6, visitor, visitorHolder);
        if (stop.isValid())
            return stop;
    } else {
        return wrongArguments(method, context);
    }

    const double x1 = args.number(0);
    const double y1 = args.number(1);
    const double z1 = args.number(2);
    const double x2 = args.number(3);
    const double y2 = args.number(4);
    const double z2 = args.number(5);
    const _KvMapIntSetInt result = intersected
            ? self->queryIntersected(x1, y1, z1, x2, y2, z2, visitor)
            : self->queryContained(x1, y1, z1, x2, y2, z2, visitor);
    return mapValue(engine, result);
}

} // namespace

QScriptValue KvEcmaSpatialIndexPro::queryIntersected(QScriptContext *context, QScriptEngine *engine)
try {
    return queryRegion(Region::Intersected, context, engine);
} catch (const std::bad_alloc &) {
    return outOfMemory(QStringLiteral("queryIntersected"), context);
}

QScriptValue KvEcmaSpatialIndexPro::queryContained(QScriptContext *context, QScriptEngine *engine)
try {
    return queryRegion(Region::Contained, context, engine);
} catch (const std::bad_alloc &) {
    return outOfMemory(QStringLiteral("queryContained"), context);
}

QScriptValue KvEcmaSpatialIndexPro::queryNearestNeighbor(QScriptContext *context,
                                                         QScriptEngine *engine)
try {
    const Receiver self = checkReceiver(QStringLiteral("queryNearestNeighbor"), context);
    if (!self)
        return noReceiver(self, context);

    const Arguments args(context);
    KvSpatialIndexVisitor *visitor = nullptr;
    QScriptValue visitorHolder;
    if (args.count() == 4 && args.areNumbers(0, 3)) {
        // no visitor
    } else if (args.count() == 5 && args.areNumbers(0, 3) && isObjectArgument(args.at(4))) {
        const QScriptValue stop = takeVisitor(self, "queryNearestNeighbor", context, args.at(4), 4,
                                              visitor, visitorHolder);
        if (stop.isValid())
            return stop;
    } else if (args.count() == 3 && args.areNumbers(0, 2)) {
        const QPair<int, int> nearest
                = self->queryNearestNeighbor(args.number(0), args.number(1), args.number(2));
        // Two int variants, which the engine turns into an array of two numbers.
        return engine->toScriptValue(QVariantList{nearest.first, nearest.second});
    } else {
        return wrongArguments("queryNearestNeighbor", context);
    }

    const _KvMapIntSetInt result = self->queryNearestNeighbor(
            args.unsignedCount(0), args.number(1), args.number(2), args.number(3), visitor);
    return mapValue(engine, result);
} catch (const std::bad_alloc &) {
    return outOfMemory(QStringLiteral("queryNearestNeighbor"), context);
}
