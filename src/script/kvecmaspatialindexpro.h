#pragma once

#include <QScriptContext>
#include <QScriptEngine>
#include <QScriptValue>
#include <QString>

class KvSpatialIndexPro;

// The script class KvSpatialIndexPro: its registration with an engine, the constructor,
// the prototype functions and the conversions they share. Script objects hold plain
// pointers to their native indexes; only destroy() deletes one, but host code may too, so
// a pointer is used only while the index it was made for is alive.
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

    // What a search for a native T found: the pointer (null for none), the serial under
    // which an index was live when it was cast, and whether a script function that the
    // search called raised an exception, which then stopped it without a report.
    template<typename T>
    struct Found
    {
        T *native = nullptr;
        quint64 serial = 0;
        bool raised = false;

        explicit operator bool() const { return native; }
        T *operator->() const { return native; }
    };
    using Receiver = Found<KvSpatialIndexPro>;

    // Whether a call may allocate, and so first measures the memory left: every method but
    // clear and destroy, which give memory back.
    enum class Allocates { Yes, No };
    // The receiver's index; none after reporting that the receiver is none (except for
    // toString, which never reports, and after an exception). holder, when given, is set
    // to the object that held the pointer.
    static Receiver checkReceiver(const QString &functionName, QScriptContext *context,
                                  QScriptValue *holder = nullptr,
                                  Allocates allocates = Allocates::Yes);

    // The result of a call whose receiver check found none: the script's exception, or
    // the report "self is NULL".
    static QScriptValue noReceiver(const Receiver &self, QScriptContext *context);

    // Taken again, without running script code, after a call ran some: true while the
    // receiver's index is still alive under the serial it had at the check.
    static bool isStillLive(const Receiver &self);

    // For a receiver lost that way: reported as a wrong receiver is, with both reports.
    static QScriptValue lostReceiver(const QString &functionName, QScriptContext *context);

    // The result of a call in which an allocation failed: Qt Script cannot carry the C++
    // exception, so it becomes a script error, and the index is as it was before the call.
    static QScriptValue outOfMemory(const QString &functionName, QScriptContext *context);

    // The conversions are defined in kvecmaspatialindexpro_p.h, beside the meta-types
    // they need.

    // The native T behind a script value: the value itself, then its prototype, then
    // the accessors that its getBaseClasses names; none when none yields one.
    template<typename T>
    static Found<T> extractNative(const QScriptValue &value, QScriptValue *holder = nullptr);
    // The same for a value that holds none itself: its prototype, then the accessors.
    template<typename T>
    static Found<T> extractBeyond(const QScriptValue &value, QScriptValue *holder);

    // The T* that a variant object holds itself (or a T by value), never one of another
    // type, and a KvSpatialIndexPro only while it is alive and, if the value carries a
    // serial, under that serial. No script code runs.
    template<typename T>
    static Found<T> plainCast(const QScriptValue &value);
};
