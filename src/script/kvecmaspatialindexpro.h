#pragma once

#include <QScriptContext>
#include <QScriptEngine>
#include <QScriptValue>
#include <QString>

class KvSpatialIndexPro;

// The script class KvSpatialIndexPro: its registration with an engine, the constructor,
// the prototype functions and the conversions they share. Script objects hold plain
// pointers to their native indexes; only destroy() deletes one.
class KvEcmaSpatialIndexPro
{
public:
    // Puts the class prototype, its functions and the constructor into the engine. With
    // a null proto a new class prototype is made; a given one stays the caller's.
    static void registerScriptClass(QScriptEngine *engine, QScriptValue *proto);

    static QScriptValue createEcma(QScriptContext *context, QScriptEngine *engine);

    static QScriptValue toString(QScriptContext *context, QScriptEngine *engine);
    static QScriptValue destroy(QScriptContext *context, QScriptEngine *engine);
    static QScriptValue getKvSpatialIndex(QScriptContext *context, QScriptEngine *engine);
    static QScriptValue getKvRequireHeap(QScriptContext *context, QScriptEngine *engine);
    static QScriptValue getClassName(QScriptContext *context, QScriptEngine *engine);
    static QScriptValue getBaseClasses(QScriptContext *context, QScriptEngine *engine);

    static QScriptValue create(QScriptContext *context, QScriptEngine *engine);
    static QScriptValue clear(QScriptContext *context, QScriptEngine *engine);
    static QScriptValue addToIndex(QScriptContext *context, QScriptEngine *engine);
    static QScriptValue removeFromIndex(QScriptContext *context, QScriptEngine *engine);
    static QScriptValue queryIntersected(QScriptContext *context, QScriptEngine *engine);
    static QScriptValue queryContained(QScriptContext *context, QScriptEngine *engine);
    static QScriptValue queryNearestNeighbor(QScriptContext *context, QScriptEngine *engine);

    // The receiver's index, or null after reporting that the receiver is none (except
    // for toString, which never reports).
    static KvSpatialIndexPro *checkReceiver(const QString &functionName, QScriptContext *context);

    // The two conversions are defined in kvecmaspatialindexpro_p.h, beside the
    // meta-types they need.

    // The native T behind a script value: the value itself, then its prototype, then
    // the accessors that its getBaseClasses names; null when none yields one.
    template <typename T>
    static T *extractNative(QScriptValue value);

    // Qt Script's own cast of a value to T*, except for a variant object that holds no
    // value: for it the engine answers with the address of the empty variant's storage
    // whenever T itself is no registered type, and the root prototype of every variant
    // object is such an empty variant.
    template <typename T>
    static T *plainCast(const QScriptValue &value);
};
