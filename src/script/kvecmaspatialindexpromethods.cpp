#include "kvecmaspatialindexpro.h"
#include "kvecmaspatialindexpro_p.h"

#include <kvecmahelper.h>

#include <QVariant>
#include <QVariantList>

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

bool areNumbers(const QScriptContext *context, int first, int last)
{
    for (int i = first; i <= last; ++i) {
        if (!context->argument(i).isNumber())
            return false;
    }
    return true;
}

// Box and visitor arguments share this test; undefined and plain objects fail it.
bool isObjectArgument(const QScriptValue &value)
{
    return value.isVariant() || value.isQObject() || value.isNull();
}

// ECMAScript's ToInt32 and ToUint32, so that fractions truncate toward zero and NaN,
// infinities and numbers beyond 32 bits give defined values.
int toInteger(const QScriptValue &value)
{
    return value.toInt32();
}

unsigned int toCount(const QScriptValue &value)
{
    return value.toUInt32();
}

double coordinate(const QScriptContext *context, int index)
{
    return context->argument(index).toNumber();
}

// The map's value type is registered first, so that the map's values can be read.
QScriptValue mapValue(QScriptEngine *engine, const _KvMapIntSetInt &map)
{
    qMetaTypeId<QSet<int>>();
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
                         QScriptContext *context, int index, KvSpatialIndexVisitor *&visitor,
                         QScriptValue &holder)
{
    visitor = nullptr;
    const QScriptValue argument = context->argument(index);
    if (argument.isNull())
        return QScriptValue();
    const auto found =
            KvEcmaSpatialIndexPro::extractNative<KvSpatialIndexVisitor>(argument, &holder);
    if (found.raised)
        return context->engine()->uncaughtException();
    if (!found)
        return visitorError(context, index);
    if (!KvEcmaSpatialIndexPro::isStillLive(self))
        return KvEcmaSpatialIndexPro::lostReceiver(QLatin1String(method), context);
    visitor = found.native;
    return QScriptValue();
}

} // namespace

QScriptValue KvEcmaSpatialIndexPro::create(QScriptContext *context, QScriptEngine *engine)
{
    const Receiver self = checkReceiver(QStringLiteral("create"), context);
    if (!self)
        return noReceiver(self, context);

    if (context->argumentCount() == 0) {
        // The new index belongs to the script from now on, as one made with new does.
        return engine->toScriptValue(self->create());
    }
    return wrongArguments("create", context);
}

QScriptValue KvEcmaSpatialIndexPro::clear(QScriptContext *context, QScriptEngine *engine)
{
    const Receiver self = checkReceiver(QStringLiteral("clear"), context);
    if (!self)
        return noReceiver(self, context);

    if (context->argumentCount() == 0) {
        self->clear();
        return engine->undefinedValue();
    }
    return wrongArguments("clear", context);
}

QScriptValue KvEcmaSpatialIndexPro::addToIndex(QScriptContext *context, QScriptEngine *engine)
{
    const Receiver self = checkReceiver(QStringLiteral("addToIndex"), context);
    if (!self)
        return noReceiver(self, context);

    const int argc = context->argumentCount();
    if (argc == 8 && areNumbers(context, 0, 7)) {
        self->addToIndex(toInteger(context->argument(0)), toInteger(context->argument(1)),
                         coordinate(context, 2), coordinate(context, 3), coordinate(context, 4),
                         coordinate(context, 5), coordinate(context, 6), coordinate(context, 7));
        return engine->undefinedValue();
    }
    if (argc == 3 && areNumbers(context, 0, 1) && isObjectArgument(context->argument(2))) {
        const int id = toInteger(context->argument(0));
        const int pos = toInteger(context->argument(1));
        const KvBox *box = plainCast<KvBox>(context->argument(2)).native;
        if (!box)
            return KvEcmaHelper::throwError(boxMessage, context);
        const KvBox copy(*box);
        self->addToIndex(id, pos, copy);
        return engine->undefinedValue();
    }
    return wrongArguments("addToIndex", context);
}

QScriptValue KvEcmaSpatialIndexPro::removeFromIndex(QScriptContext *context,
                                                   QScriptEngine *engine)
{
    const Receiver self = checkReceiver(QStringLiteral("removeFromIndex"), context);
    if (!self)
        return noReceiver(self, context);

    const int argc = context->argumentCount();
    if (argc == 8 && areNumbers(context, 0, 7)) {
        const bool removed = self->removeFromIndex(
                toInteger(context->argument(0)), toInteger(context->argument(1)),
                coordinate(context, 2), coordinate(context, 3), coordinate(context, 4),
                coordinate(context, 5), coordinate(context, 6), coordinate(context, 7));
        return engine->toScriptValue(removed);
    }
    if (argc == 3 && areNumbers(context, 0, 1) && isObjectArgument(context->argument(2))) {
        const int id = toInteger(context->argument(0));
        const int pos = toInteger(context->argument(1));
        const KvBox *box = plainCast<KvBox>(context->argument(2)).native;
        if (!box)
            return KvEcmaHelper::throwError(boxMessage, context);
        const KvBox copy(*box);
        return engine->toScriptValue(self->removeFromIndex(id, pos, copy));
    }
    return wrongArguments("removeFromIndex", context);
}

namespace {

enum class Region { Intersected, Contained };

// queryIntersected and queryContained differ only in the native query they call.
QScriptValue queryRegion(Region region, const char *method,
                         const KvEcmaSpatialIndexPro::Receiver &self,
                         QScriptContext *context, QScriptEngine *engine)
{
    const int argc = context->argumentCount();
    KvSpatialIndexVisitor *visitor = nullptr;
    QScriptValue visitorHolder;
    if (argc == 6 && areNumbers(context, 0, 5)) {
        // no visitor
    } else if (argc == 7 && areNumbers(context, 0, 5) && isObjectArgument(context->argument(6))) {
        const QScriptValue stop = takeVisitor(self, method, context, 6, visitor, visitorHolder);
        if (stop.isValid())
            return stop;
    } else {
        return wrongArguments(method, context);
    }

    const double x1 = coordinate(context, 0);
    const double y1 = coordinate(context, 1);
    const double z1 = coordinate(context, 2);
    const double x2 = coordinate(context, 3);
    const double y2 = coordinate(context, 4);
    const double z2 = coordinate(context, 5);
    const _KvMapIntSetInt result = region == Region::Intersected
            ? self->queryIntersected(x1, y1, z1, x2, y2, z2, visitor)
            : self->queryContained(x1, y1, z1, x2, y2, z2, visitor);
    return mapValue(engine, result);
}

} // namespace

QScriptValue KvEcmaSpatialIndexPro::queryIntersected(QScriptContext *context,
                                                    QScriptEngine *engine)
{
    const Receiver self = checkReceiver(QStringLiteral("queryIntersected"), context);
    if (!self)
        return noReceiver(self, context);
    return queryRegion(Region::Intersected, "queryIntersected", self, context, engine);
}

QScriptValue KvEcmaSpatialIndexPro::queryContained(QScriptContext *context,
                                                  QScriptEngine *engine)
{
    const Receiver self = checkReceiver(QStringLiteral("queryContained"), context);
    if (!self)
        return noReceiver(self, context);
    return queryRegion(Region::Contained, "queryContained", self, context, engine);
}

QScriptValue KvEcmaSpatialIndexPro::queryNearestNeighbor(QScriptContext *context,
                                                        QScriptEngine *engine)
{
    const Receiver self = checkReceiver(QStringLiteral("queryNearestNeighbor"), context);
    if (!self)
        return noReceiver(self, context);

    const int argc = context->argumentCount();
    KvSpatialIndexVisitor *visitor = nullptr;
    QScriptValue visitorHolder;
    if (argc == 4 && areNumbers(context, 0, 3)) {
        // no visitor
    } else if (argc == 5 && areNumbers(context, 0, 3) && isObjectArgument(context->argument(4))) {
        const QScriptValue stop =
                takeVisitor(self, "queryNearestNeighbor", context, 4, visitor, visitorHolder);
        if (stop.isValid())
            return stop;
    } else if (argc == 3 && areNumbers(context, 0, 2)) {
        const QPair<int, int> nearest = self->queryNearestNeighbor(
                coordinate(context, 0), coordinate(context, 1), coordinate(context, 2));
        // Two int variants, which the engine turns into an array of two numbers.
        return engine->toScriptValue(QVariantList{nearest.first, nearest.second});
    } else {
        return wrongArguments("queryNearestNeighbor", context);
    }

    const _KvMapIntSetInt result =
            self->queryNearestNeighbor(toCount(context->argument(0)), coordinate(context, 1),
                                       coordinate(context, 2), coordinate(context, 3), visitor);
    return mapValue(engine, result);
}
