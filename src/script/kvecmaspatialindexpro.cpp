#include "kvecmaspatialindexpro.h"
#include "kvecmaspatialindexpro_p.h"

#include <kvecmahelper.h>

#include <QVariant>

namespace {

const QString className = QStringLiteral("KvSpatialIndexPro");

} // namespace

void KvEcmaSpatialIndexPro::registerScriptClass(QScriptEngine *engine, QScriptValue *proto)
{
    // The engine keeps the prototype alive through the default prototype and the
    // constructor; nothing here holds on to it.
    QScriptValue ownProto;
    if (!proto) {
        ownProto = engine->newVariant(QVariant::fromValue<KvSpatialIndexPro *>(nullptr));
        proto = &ownProto;
    }

    // Functions that the host's KvSpatialIndex class offers are reachable from instances.
    const QScriptValue baseProto = engine->defaultPrototype(qMetaTypeId<KvSpatialIndex *>());
    if (baseProto.isValid())
        proto->setPrototype(baseProto);

    KvEcmaHelper::registerFunction(engine, proto, toString, QStringLiteral("toString"));
    KvEcmaHelper::registerFunction(engine, proto, destroy, QStringLiteral("destroy"));
    KvEcmaHelper::registerFunction(engine, proto, getKvSpatialIndex,
                                   QStringLiteral("getKvSpatialIndex"));
    KvEcmaHelper::registerFunction(engine, proto, getKvRequireHeap,
                                   QStringLiteral("getKvRequireHeap"));
    KvEcmaHelper::registerFunction(engine, proto, getClassName, QStringLiteral("getClassName"));
    KvEcmaHelper::registerFunction(engine, proto, getBaseClasses,
                                   QStringLiteral("getBaseClasses"));
    KvEcmaHelper::registerFunction(engine, proto, create, QStringLiteral("create"));
    KvEcmaHelper::registerFunction(engine, proto, clear, QStringLiteral("clear"));
    KvEcmaHelper::registerFunction(engine, proto, addToIndex, QStringLiteral("addToIndex"));
    KvEcmaHelper::registerFunction(engine, proto, removeFromIndex,
                                   QStringLiteral("removeFromIndex"));
    KvEcmaHelper::registerFunction(engine, proto, queryIntersected,
                                   QStringLiteral("queryIntersected"));
    KvEcmaHelper::registerFunction(engine, proto, queryContained,
                                   QStringLiteral("queryContained"));
    KvEcmaHelper::registerFunction(engine, proto, queryNearestNeighbor,
                                   QStringLiteral("queryNearestNeighbor"));

    engine->setDefaultPrototype(qMetaTypeId<KvSpatialIndexPro *>(), *proto);

    // The declared length is 2 although only the constructor without arguments exists;
    // scripts that read it expect that value.
    const QScriptValue constructor = engine->newFunction(createEcma, *proto, 2);
    engine->globalObject().setProperty(className, constructor, QScriptValue::SkipInEnumeration);
}

QScriptValue KvEcmaSpatialIndexPro::createEcma(QScriptContext *context, QScriptEngine *engine)
{
    // Called without new, the receiver is the global object.
    if (context->thisObject().strictlyEquals(engine->globalObject())) {
        return KvEcmaHelper::throwError(
                QStringLiteral("KvSpatialIndexPro(): Did you forget to construct with 'new'?"),
                context);
    }
    if (context->argumentCount() > 0) {
        return KvEcmaHelper::throwError(
                QStringLiteral("KvSpatialIndexPro(): no matching constructor found."), context);
    }

    // The new object keeps its prototype, the class prototype, and now holds the index.
    KvSpatialIndexPro *index = new KvSpatialIndexPro();
    return engine->newVariant(context->thisObject(), QVariant::fromValue(index));
}

KvSpatialIndexPro *KvEcmaSpatialIndexPro::checkReceiver(const QString &functionName,
                                                       QScriptContext *context)
{
    KvSpatialIndexPro *self = extractNative<KvSpatialIndexPro>(context->thisObject());
    if (!self && functionName != QLatin1String("toString")) {
        // The caller reports again; the value of its report is the call's result.
        KvEcmaHelper::throwError(
                QStringLiteral("KvSpatialIndexPro.%1(): This object is not a KvSpatialIndexPro")
                        .arg(functionName),
                context);
    }
    return self;
}

QScriptValue KvEcmaSpatialIndexPro::toString(QScriptContext *context, QScriptEngine *)
{
    const KvSpatialIndexPro *self = checkReceiver(QStringLiteral("toString"), context);
    return QScriptValue(QStringLiteral("KvSpatialIndexPro(0x%1)")
                                .arg(reinterpret_cast<quintptr>(self), 0, 16));
}

QScriptValue KvEcmaSpatialIndexPro::destroy(QScriptContext *context, QScriptEngine *engine)
{
    // Reported under the class name: destroy stands for the class's destructor.
    KvSpatialIndexPro *self = checkReceiver(className, context);
    if (!self)
        return KvEcmaHelper::throwError(QStringLiteral("self is NULL"), context);

    // A receiver that reaches its index through its prototype leaves the pointer there:
    // the prototype then holds a null one, so that no later call uses the deleted index.
    QScriptValue holder = context->thisObject().prototype();
    if (plainCast<KvSpatialIndexPro>(holder) == self)
        engine->newVariant(holder, QVariant::fromValue<KvSpatialIndexPro *>(nullptr));
    delete self;

    // Detach the object from the class: without prototype and variant it is a plain
    // object, on which no method of the class can reach the deleted index.
    QScriptValue receiver = context->thisObject();
    receiver.setData(engine->nullValue());
    receiver.prototype().setData(engine->nullValue());
    receiver.setPrototype(engine->nullValue());
    receiver.setScriptClass(nullptr);
    return engine->undefinedValue();
}

QScriptValue KvEcmaSpatialIndexPro::getKvSpatialIndex(QScriptContext *context,
                                                     QScriptEngine *engine)
{
    KvSpatialIndexPro *self = plainCast<KvSpatialIndexPro>(context->thisObject());
    return engine->toScriptValue(static_cast<KvSpatialIndex *>(self));
}

QScriptValue KvEcmaSpatialIndexPro::getKvRequireHeap(QScriptContext *context,
                                                    QScriptEngine *engine)
{
    KvSpatialIndexPro *self = plainCast<KvSpatialIndexPro>(context->thisObject());
    return engine->toScriptValue(static_cast<KvRequireHeap *>(self));
}

QScriptValue KvEcmaSpatialIndexPro::getClassName(QScriptContext *, QScriptEngine *)
{
    return QScriptValue(className);
}

QScriptValue KvEcmaSpatialIndexPro::getBaseClasses(QScriptContext *, QScriptEngine *engine)
{
    QScriptValue result = engine->newArray();
    result.setProperty(0, QScriptValue(QStringLiteral("KvSpatialIndex")),
                       QScriptValue::KeepExistingFlags);
    result.setProperty(1, QScriptValue(QStringLiteral("KvRequireHeap")),
                       QScriptValue::KeepExistingFlags);
    return result;
}
