#include "kvecmaspatialindexpro.h"
#include "kvecmaspatialindexpro_p.h"

#include <kvecmahelper.h>
#include <kvheadroom.h>

#include <QScriptValueIterator>
#include <QVariant>
#include <QtAlgorithms>

#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <new>

namespace {

const QString className = QStringLiteral("KvSpatialIndexPro");

// The internal data of a class prototype that the registration made; an instance's data is
// a number, and scripts cannot reach either.
QScriptValue classPrototypeMark()
{
    return QScriptValue(QStringLiteral("KvSpatialIndexPro.prototype"));
}

// Every byte's two hex digits, for toString.
struct HexPairs
{
    char text[512];
    constexpr HexPairs()
        : text()
    {
        const char digits[] = "0123456789abcdef";
        for (int byte = 0; byte < 256; ++byte) {
            text[2 * byte] = digits[byte >> 4];
            text[2 * byte + 1] = digits[byte & 0xf];
        }
    }
};
constexpr HexPairs hexPairs;

} // namespace

void KvEcmaSpatialIndexProPrivate::keepLoadedIfNew(const char *name)
{
    if (QMetaType::type(name) != QMetaType::UnknownType)
        return;
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&keepLoadedIfNew), &info) != 0 && info.dli_fname)
        dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

void KvEcmaSpatialIndexPro::registerScriptClass(QScriptEngine *engine, QScriptValue *proto)
{
    using KvEcmaSpatialIndexProPrivate::sharedTypeId;
    // The two types that the registration itself uses; the others on their first use.
    sharedTypeId<KvSpatialIndexPro *>();
    sharedTypeId<KvSpatialIndex *>();
    // The engine keeps the prototype alive through the default prototype and the
    // constructor; nothing here holds on to it.
    QScriptValue ownProto;
    if (!proto) {
        ownProto = engine->newVariant(QVariant::fromValue<KvSpatialIndexPro *>(nullptr));
        ownProto.setData(classPrototypeMark());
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
    KvEcmaHelper::registerFunction(engine, proto, getBaseClasses, QStringLiteral("getBaseClasses"));
    KvEcmaHelper::registerFunction(engine, proto, create, QStringLiteral("create"));
    KvEcmaHelper::registerFunction(engine, proto, clear, QStringLiteral("clear"));
    KvEcmaHelper::registerFunction(engine, proto, addToIndex, QStringLiteral("addToIndex"));
    KvEcmaHelper::registerFunction(engine, proto, removeFromIndex,
                                   QStringLiteral("removeFromIndex"));
    KvEcmaHelper::registerFunction(engine, proto, queryIntersected,
                                   QStringLiteral("queryIntersected"));
    KvEcmaHelper::registerFunction(engine, proto, queryContained, QStringLiteral("queryContained"));
    KvEcmaHelper::registerFunction(engine, proto, queryNearestNeighbor,
                                   QStringLiteral("queryNearestNeighbor"));

    engine->setDefaultPrototype(qMetaTypeId<KvSpatialIndexPro *>(), *proto);

    // The declared length is 2 although only the constructor without arguments exists;
    // scripts that read it expect that value.
    const QScriptValue constructor = engine->newFunction(createEcma, *proto, 2);
    engine->globalObject().setProperty(className, constructor, QScriptValue::SkipInEnumeration);
}

namespace {

const QString cannotHold
        = QStringLiteral("KvSpatialIndexPro(): This object cannot hold a KvSpatialIndexPro.");

void reportNotAnIndex(const QString &functionName, QScriptContext *context)
{
    KvEcmaHelper::throwError(
            QStringLiteral("KvSpatialIndexPro.%1(): This object is not a KvSpatialIndexPro")
                    .arg(functionName),
            context);
}

// Looks at names only, so that no getter runs.
bool hasOwnProperty(const QScriptValue &object, const QString &name)
{
    QScriptValueIterator it(object);
    while (it.hasNext()) {
        it.next();
        if (it.name() == name)
            return true;
    }
    return false;
}

// Only the engine's own script objects can become variants in place; on any other object
// (a literal, Math) setData() makes a visible property instead, which tells the two
// apart. The object is left as it was, and no script code runs.
bool isEngineObject(QScriptValue object)
{
    const QString key = QStringLiteral("__qt_data__");
    if (hasOwnProperty(object, key))
        return false;
    const QScriptValue saved = object.data();
    object.setData(QScriptValue(true));
    const bool visible = hasOwnProperty(object, key);
    object.setData(visible ? QScriptValue() : saved);
    return !visible;
}

// This class's prototypes and the host's KvSpatialIndex prototype, known by what scripts
// cannot change: the engine's default prototypes, and the mark in the internal data of a
// variant (on other objects the data is a property, which a getter could stand for).
bool isClassPrototype(const QScriptValue &object, QScriptEngine *engine)
{
    return object.strictlyEquals(engine->defaultPrototype(qMetaTypeId<KvSpatialIndexPro *>()))
            || object.strictlyEquals(engine->defaultPrototype(qMetaTypeId<KvSpatialIndex *>()))
            || (object.isVariant() && object.data().strictlyEquals(classPrototypeMark()));
}

// Whether the constructor may turn the receiver into an instance without it losing what
// it is: a variant of another type, a wrapped QObject or an object of a script class would.
// A class prototype never may: every object below it would be served by its index.
bool canHold(const QScriptValue &receiver, QScriptContext *context, QScriptEngine *engine)
{
    if (!receiver.isObject() || isClassPrototype(receiver, engine))
        return false;
    if (receiver.isQObject() || receiver.isQMetaObject() || receiver.scriptClass()
        || receiver.isArray() || receiver.isFunction() || receiver.isDate() || receiver.isRegExp()
        || receiver.isError())
        return false;
    // One that holds a deleted index or none may hold a new one.
    if (receiver.isVariant())
        return receiver.toVariant().userType() == qMetaTypeId<KvSpatialIndexPro *>();
    // What new makes is always the engine's own.
    return context->isCalledAsConstructor() || isEngineObject(receiver);
}

} // namespace

QScriptValue KvEcmaSpatialIndexPro::outOfMemory(const QString &functionName,
                                                QScriptContext *context)
{
    KvHeadroom::release();
    return KvEcmaHelper::throwError(
            QStringLiteral("KvSpatialIndexPro.%1(): Out of memory.").arg(functionName), context);
}

QScriptValue KvEcmaSpatialIndexPro::createEcma(QScriptContext *context, QScriptEngine *engine)
try {
    if (!KvHeadroom::enough(engine))
        throw std::bad_alloc();
    // Called without new, the receiver is the global object.
    QScriptValue receiver = context->thisObject();
    if (receiver.strictlyEquals(engine->globalObject())) {
        return KvEcmaHelper::throwError(
                QStringLiteral("KvSpatialIndexPro(): Did you forget to construct with 'new'?"),
                context);
    }
    if (context->argumentCount() > 0) {
        return KvEcmaHelper::throwError(
                QStringLiteral("KvSpatialIndexPro(): no matching constructor found."), context);
    }
    // Replacing a live index would lose it.
    if (plainCast<KvSpatialIndexPro>(receiver)) {
        return KvEcmaHelper::throwError(
                QStringLiteral(
                        "KvSpatialIndexPro(): This object already holds a KvSpatialIndexPro."),
                context);
    }
    if (!canHold(receiver, context, engine))
        return KvEcmaHelper::throwError(cannotHold, context);

    // The new object keeps its prototype and now holds the index, tagged with its serial.
    std::unique_ptr<KvSpatialIndexPro> index(new KvSpatialIndexPro());
    const QScriptValue serial
            = KvEcmaSpatialIndexProPrivate::serialData(KvLiveIndexes::serial(index.get()));
    QScriptValue instance = engine->newVariant(receiver, QVariant::fromValue(index.get()));
    if (!instance.strictlyEquals(receiver))
        return KvEcmaHelper::throwError(cannotHold, context);
    instance.setData(serial);
    index.release();
    return instance;
} catch (const std::bad_alloc &) {
    KvHeadroom::release();
    return KvEcmaHelper::throwError(QStringLiteral("KvSpatialIndexPro(): Out of memory."), context);
}

KvEcmaSpatialIndexPro::Receiver KvEcmaSpatialIndexPro::checkReceiver(const QString &functionName,
                                                                     QScriptContext *context,
                                                                     QScriptValue *holder,
                                                                     Allocates allocates)
{
    if (allocates == Allocates::Yes && !KvHeadroom::enough(context->engine()))
        throw std::bad_alloc();
    const Receiver self = extractNative<KvSpatialIndexPro>(context->thisObject(), holder);
    // The caller reports again; the value of its report is the call's result.
    if (!self && !self.raised && functionName != QLatin1String("toString"))
        reportNotAnIndex(functionName, context);
    return self;
}

QScriptValue KvEcmaSpatialIndexPro::noReceiver(const Receiver &self, QScriptContext *context)
{
    if (self.raised)
        return context->engine()->uncaughtException();
    return KvEcmaHelper::throwError(QStringLiteral("self is NULL"), context);
}

bool KvEcmaSpatialIndexPro::isStillLive(const Receiver &self)
{
    return self.native && KvLiveIndexes::index(self.serial) == self.native;
}

QScriptValue KvEcmaSpatialIndexPro::lostReceiver(const QString &functionName,
                                                 QScriptContext *context)
{
    reportNotAnIndex(functionName, context);
    return noReceiver(Receiver(), context);
}

QScriptValue KvEcmaSpatialIndexPro::toString(QScriptContext *context, QScriptEngine *engine)
try {
    const Receiver self = checkReceiver(QStringLiteral("toString"), context);
    if (self.raised)
        return engine->uncaughtException();
    // Written here: QString::arg goes through the locale, at several times the cost, and
    // std::to_chars would tie the module to the process (its digit table is a unique
    // symbol, which keeps a library from unloading). The text goes into the engine's
    // string alone, without a QString allocated and freed on the way.
    static const char prefix[] = "KvSpatialIndexPro(0x";
    constexpr int prefixLength = int(sizeof prefix) - 1;
    char text[prefixLength + 2 * sizeof(quintptr) + 2];
    quintptr address = reinterpret_cast<quintptr>(self.native);
    // At least one digit, for the null address; written from the last one back, a byte
    // at a time.
    const int digits = address == 0
            ? 1
            : (int(8 * sizeof address) - int(qCountLeadingZeroBits(address)) + 3) / 4;
    std::memcpy(text, prefix, prefixLength);
    char *first = text + prefixLength;
    char *digit = first + digits;
    digit[0] = ')';
    digit[1] = '\0';
    for (; digit - first >= 2; address >>= 8) {
        digit -= 2;
        std::memcpy(digit, hexPairs.text + 2 * (address & 0xff), 2);
    }
    if (digit != first)
        *first = hexPairs.text[2 * (address & 0xf) + 1];
    return KvEcmaSpatialIndexProPrivate::asciiValue(engine, text);
} catch (const std::bad_alloc &) {
    return outOfMemory(QStringLiteral("toString"), context);
}

QScriptValue KvEcmaSpatialIndexPro::destroy(QScriptContext *context, QScriptEngine *engine)
try {
    // Reported under the class name: destroy stands for the class's destructor.
    // Without the receiver check's measure of memory: destroy gives memory back.
    QScriptValue holder;
    const Receiver self = extractNative<KvSpatialIndexPro>(context->thisObject(), &holder);
    if (!self) {
        if (!self.raised)
            reportNotAnIndex(className, context);
        return noReceiver(self, context);
    }

    // No script code has run since the cast, so the index is still the one found, and only
    // the object that held it changes: the receiver itself, or its prototype or what an
    // accessor returned, which holds a null one from now on. Any other object may hold an
    // index of its own (a value of the host's class, say), which it must not lose.
    QScriptValue receiver = context->thisObject();
    delete self.native;
    if (holder.strictlyEquals(receiver)) {
        // Without prototype and variant it is a plain object, on which no method of the
        // class can reach the deleted index.
        receiver.setData(engine->nullValue());
        receiver.setPrototype(engine->nullValue());
        receiver.setScriptClass(nullptr);
        return engine->undefinedValue();
    }
    engine->newVariant(holder, QVariant::fromValue<KvSpatialIndexPro *>(nullptr));
    holder.setData(engine->nullValue());
    // The receiver leaves the class, unless it is a class prototype, which every instance
    // goes through.
    if (!isClassPrototype(receiver, engine))
        receiver.setPrototype(engine->nullValue());
    return engine->undefinedValue();
} catch (const std::bad_alloc &) {
    return outOfMemory(QStringLiteral("destroy"), context);
}

QScriptValue KvEcmaSpatialIndexPro::getKvSpatialIndex(QScriptContext *context,
                                                      QScriptEngine *engine)
try {
    if (!KvHeadroom::enough(engine))
        throw std::bad_alloc();
    KvSpatialIndexPro *self = plainCast<KvSpatialIndexPro>(context->thisObject()).native;
    return engine->toScriptValue(static_cast<KvSpatialIndex *>(self));
} catch (const std::bad_alloc &) {
    return outOfMemory(QStringLiteral("getKvSpatialIndex"), context);
}

QScriptValue KvEcmaSpatialIndexPro::getKvRequireHeap(QScriptContext *context, QScriptEngine *engine)
try {
    if (!KvHeadroom::enough(engine))
        throw std::bad_alloc();
    KvEcmaSpatialIndexProPrivate::sharedTypeId<KvRequireHeap *>();
    KvSpatialIndexPro *self = plainCast<KvSpatialIndexPro>(context->thisObject()).native;
    return engine->toScriptValue(static_cast<KvRequireHeap *>(self));
} catch (const std::bad_alloc &) {
    return outOfMemory(QStringLiteral("getKvRequireHeap"), context);
}

QScriptValue KvEcmaSpatialIndexPro::getClassName(QScriptContext *context, QScriptEngine *engine)
{
    // The engine makes a string of the name for every call.
    if (!KvHeadroom::enough(engine))
        return outOfMemory(QStringLiteral("getClassName"), context);
    return QScriptValue(className);
}

QScriptValue KvEcmaSpatialIndexPro::getBaseClasses(QScriptContext *context, QScriptEngine *engine)
try {
    if (!KvHeadroom::enough(engine))
        throw std::bad_alloc();
    QScriptValue result = engine->newArray();
    result.setProperty(0, QScriptValue(QStringLiteral("KvSpatialIndex")),
                       QScriptValue::KeepExistingFlags);
    result.setProperty(1, QScriptValue(QStringLiteral("KvRequireHeap")),
                       QScriptValue::KeepExistingFlags);
    return result;
} catch (const std::bad_alloc &) {
    return outOfMemory(QStringLiteral("getBaseClasses"), context);
}
