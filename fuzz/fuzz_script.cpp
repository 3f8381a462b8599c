// Script fuzz target: random calls of the constructor and of every function of the script
// class KvSpatialIndexPro and of the host layer's KvSpatialIndex* class, with random
// receivers and argument lists, in a real engine with the host's script layer and the
// plug-in module loaded by Qt's plug-in loader.
//
// The model of every value made and of the rules (fuzz_script_model.h) predicts for each
// call whether the receiver is accepted, which argument list matches and which reports the
// call makes, word for word. The script functions that a call may run (getBaseClasses,
// accessors, toString of a name) destroy, clear or replace indexes, collect garbage or
// throw, and the model runs them in the order the binding calls them. After every
// operation the debug counter equals the number of native indexes the model holds alive; at
// the end every one is destroyed and the counter is back where it started. After each
// garbage collection kvhost's printing shows every value, which must change nothing. This file
// is the driver: it makes the values and the calls and compares.
#include "fuzz_input.h"
#include "fuzz_script_model.h"
#include "kvtesthelpers.h"
#include "kvvalueformat.h"

#include <kvdebug.h>
#include <kvecmahelper.h>
#include <kvecmahost.h>
#include <kvplugininterface.h>
#include <kvspatialindex.h>

#include <QCoreApplication>
#include <QPluginLoader>
#include <QScriptContext>
#include <QScriptEngine>
#include <QScriptValue>
#include <QStringList>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <vector>

// Under the name the host and the binding declare it with, so that all share one type id.
Q_DECLARE_METATYPE(KvSpatialIndex *)

using KvTest::reports;
using namespace KvFuzzScript;

namespace {

[[noreturn]] void fail(const QString &what, int step)
{
    std::fprintf(stderr, "fuzz_script: %s (operation %d)\n", qPrintable(what), step);
    std::abort();
}

void quiet(QtMsgType, const QMessageLogContext &, const QString &message)
{
    if (tracing)
        std::fprintf(stderr, "    message: %s\n", qPrintable(message));
}

// Qt Script keeps numbers NaN-boxed and takes a NaN with another payload for a reference;
// scripts only ever make the one NaN, so only that one is handed over.
QScriptValue number(double value)
{
    return QScriptValue(std::isnan(value) ? std::numeric_limits<double>::quiet_NaN() : value);
}

int liveIndexes()
{
    return KvDebug::counter(QStringLiteral("KvSpatialIndexPro"));
}

KvPluginInterface *plugin = nullptr;

void loadModule()
{
    // Kept loaded for the life of the process, as the host keeps its plug-ins; the loader
    // object goes at exit.
    static QPluginLoader loader;
    plugin = KvTest::loadPlugin(loader);
    if (!plugin) {
        std::fprintf(stderr, "fuzz_script: no plug-in module in %s: %s\n", KV_PLUGIN_DIR,
                     qPrintable(loader.errorString()));
        std::abort();
    }
    const QString fault = KvTest::reportRecordingFault(plugin);
    if (!fault.isEmpty()) {
        std::fprintf(stderr, "fuzz_script: %s\n", qPrintable(fault));
        std::abort();
    }
}

class Harness
{
public:
    Harness(QScriptEngine &engine, KvFuzz::Input &in)
        : m_engine(engine)
        , m_in(in)
    { }

    void run();

private:
    int addObj(const Obj &o) { return m_model.addObj(o); }
    int addVal(const QScriptValue &value, int obj)
    {
        m_pool.push_back({value, obj});
        return int(m_pool.size()) - 1;
    }
    Val pick() { return m_pool[m_in.byte() % m_pool.size()]; }
    // Now and then an object of craft, whose search runs script code.
    Val pickObject()
    {
        if (!m_crafted.empty() && m_in.byte() < 100)
            return m_pool[size_t(m_crafted[m_in.byte() % m_crafted.size()])];
        return pick();
    }
    int pickIndex() { return int(m_in.byte() % m_pool.size()); }
    int addNative(KvSpatialIndex *created = nullptr) { return m_model.addNative(created); }

    void setUp();
    void setUpBuiltins();
    void setUpValues();
    void operation();

    // The constructor.
    void construct();

    // A function of the script class.
    void callFunction();
    Call pickCall(int f, const Val &receiver);
    void performCall(Call call);
    void reenter();
    int craftAgainst(const Val &target, bool asVisitor, int handed);
    Effect effectAgainst(int target);
    Val pickReceiver(bool liveInstance);
    Val pickClassPrototype(std::uint8_t b) const
    {
        return m_pool[size_t(b % 2 ? m_classProtoVal : m_hostIndexProtoVal)];
    }
    std::vector<Val> pickArguments(const std::vector<std::vector<bool>> &shapes);
    void recordResult(const Call &call, const Prediction &p, const QScriptValue &result);

    // A function of the host layer's KvSpatialIndex* class.
    void callHostFunction();
    void recordHostResult(const Call &call, const QScriptValue &result);

    // Results common to both classes.
    void recordCreated(const Call &call, const QScriptValue &result);
    void recordQueryResult(const Call &call, const QScriptValue &result);

    // Objects of the script's own making.
    void craft();
    void craftBaseClasses(QScriptValue &value, Obj &o);
    void craftAccessors(QScriptValue &value, Obj &o);
    Effect craftEffect(int preferred);
    QScriptValue scriptFunction(const Effect &e, const QScriptValue &result);
    void derive();
    void reprototype();
    void prototypeOf();
    void decoratePrototype();
    Effect prototypeEffect();
    void numericSetter();
    void expectNoSetterRan(const QString &what);
    void showValues();

    void cleanUp();

    // The instances that the model's script code made, into the pool, and the checks.
    void collectMade();
    void expectReports(const Prediction &p, const QString &what);
    void expectLive(const QString &what);
    void expectNames(const QScriptValue &result, const QStringList &names, const QString &what);
    QString describe(const Val &v) const;

    QScriptEngine &m_engine;
    KvFuzz::Input &m_in;
    ScriptModel m_model;
    std::vector<Val> m_pool;
    std::vector<int> m_crafted; // pool indexes
    quint32 m_madeTaken = 0;
    int m_liveBefore = 0;
    QScriptValue m_constructor, m_proto, m_functions[functionCount], m_hostFunctions[functionCount];
    // The engine keeps the instances that script code made in m_made until the call is over.
    QScriptValue m_maker, m_made, m_plainToString;
    int m_classProtoVal = -1, m_hostIndexProtoVal = -1; // their pool indexes
    QObject m_qobject;
    int m_step = 0;
};

void Harness::setUp()
{
    m_liveBefore = liveIndexes();
    m_constructor = m_engine.globalObject().property(className);
    m_proto = m_constructor.property(QStringLiteral("prototype"));
    const QScriptValue hostProto = m_engine.defaultPrototype(qMetaTypeId<KvSpatialIndex *>());
    for (int f = 0; f < functionCount; ++f) {
        m_functions[f] = m_proto.property(QString::fromLatin1(functionNames[f]));
        m_hostFunctions[f] = hostProto.property(QString::fromLatin1(functionNames[f]));
    }
    // Every script function the harness makes: fn(action, target, throws, result) gives a
    // function that does the action (catching what it reports), then throws or returns.
    m_made = m_engine.newArray();
    QScriptValue makerOf = m_engine.evaluate(QStringLiteral(
            "(function (destroy, hostDestroy, clear, hostClear, Ctor, made) {"
            "  return function (action, target, throws, result) {"
            "    return function () {"
            "      if (action == 1 || action == 5) { try { destroy.call(target); } catch (e) {} }"
            "      if (action == 2) { try { hostDestroy.call(target); } catch (e) {} }"
            "      if (action == 3) { try { clear.call(target); } catch (e) {} }"
            "      if (action == 4) { try { hostClear.call(target); } catch (e) {} }"
            "      if (action == 5) made.push(new Ctor());"
            "      if (action == 6) gc();"
            "      if (throws) throw new Error('thrown');"
            "      return result;"
            "    };"
            "  };"
            "})"));
    m_maker = makerOf.call(QScriptValue(),
                           QScriptValueList{m_functions[Destroy], m_hostFunctions[Destroy],
                                            m_functions[Clear], m_hostFunctions[Clear],
                                            m_constructor, m_made});
    m_plainToString = m_engine.evaluate(QStringLiteral("(function () { return 'crafted'; })"));
    setUpBuiltins();
    setUpValues();
    if (m_engine.hasUncaughtException())
        fail(QStringLiteral("set-up failed: ") + m_engine.uncaughtException().toString(), 0);
}

// The built-in prototypes, as the engine and the host's script layer make them.
void Harness::setUpBuiltins()
{
    m_model.objectProto = addObj(objOf(Variant::None, -1, -1, Shape::Builtin));
    m_model.functionProto = addObj(objOf(Variant::None, -1, m_model.objectProto, Shape::Function));
    m_model.arrayProto = addObj(objOf(Variant::None, -1, m_model.objectProto, Shape::Array));
    const Obj plain = objOf(Variant::None, -1, m_model.objectProto);
    m_model.boxProto = addObj(plain);
    m_model.visitorProto = addObj(plain);
    m_model.global = addObj(plain);
    m_model.emptyRoot = addObj(objOf(Variant::Empty, -1, m_model.objectProto));
    Obj hostIndex = plain;
    hostIndex.baseClasses = BaseClasses::Host;
    for (const char *name : {"getClassName", "getBaseClasses"})
        hostIndex.accessors[QString::fromLatin1(name)] = {Accessor::Native, -1, {}};
    m_model.hostIndexProto = addObj(hostIndex);
    Obj classProto = objOf(Variant::Instance, -1, m_model.hostIndexProto);
    classProto.baseClasses = BaseClasses::Class;
    for (const char *name : functionNames)
        classProto.accessors[QString::fromLatin1(name)] = {Accessor::Native, -1, {}};
    m_model.classProto = addObj(classProto);
}

// Values of every kind to start from.
void Harness::setUpValues()
{
    for (double n : {0.0, 1.0, -1.0, 2.9, -2.9, 7.0, 1e10, -0.0, 4294967295.0, 2147483648.0})
        addVal(QScriptValue(n), -1);
    for (int i = 0; i < 6; ++i)
        addVal(number(KvFuzz::Input::special(i)), -1);
    addVal(QScriptValue(QString()), -1);
    addVal(QScriptValue(QStringLiteral("5")), -1);
    addVal(QScriptValue(true), -1);
    addVal(m_engine.nullValue(), -1);
    addVal(m_engine.undefinedValue(), -1);
    addVal(m_engine.newObject(), addObj(objOf(Variant::None, -1, m_model.objectProto)));
    addVal(m_engine.newArray(3),
           addObj(objOf(Variant::None, -1, m_model.arrayProto, Shape::Array)));
    addVal(m_maker, addObj(objOf(Variant::None, -1, m_model.functionProto, Shape::Function)));
    addVal(m_engine.globalObject(), m_model.global);
    m_classProtoVal = addVal(m_proto, m_model.classProto);
    m_hostIndexProtoVal = addVal(m_engine.defaultPrototype(qMetaTypeId<KvSpatialIndex *>()),
                                 m_model.hostIndexProto);
    addVal(m_constructor, addObj(objOf(Variant::None, -1, m_model.functionProto, Shape::Function)));
    const Obj box = objOf(Variant::Box, -1, m_model.boxProto);
    addVal(m_engine.evaluate(QStringLiteral("new KvBox(0, 0, 0, 2, 2, 0)")), addObj(box));
    addVal(m_engine.evaluate(QStringLiteral("new KvBox(5, 1, 0, -3, NaN, 0)")), addObj(box));
    addVal(m_engine.evaluate(QStringLiteral("KvBox()")), addObj(box));
    addVal(m_engine.evaluate(QStringLiteral("new KvSpatialIndexVisitor()")),
           addObj(objOf(Variant::Visitor, -1, m_model.visitorProto)));
    // Its prototype is never followed: prototypeOf and reprototype leave wrapped QObjects alone.
    addVal(m_engine.newQObject(&m_qobject), addObj(objOf(Variant::None, -1, -1, Shape::QObject)));
    for (int i = 0; i < 2; ++i) {
        const int live = liveIndexes();
        addVal(m_constructor.construct(),
               addObj(objOf(Variant::Instance, addNative(), m_model.classProto)));
        m_model.objs.back().pinned = true;
        if (liveIndexes() != live + 1)
            fail(QStringLiteral("set-up made no index"), 0);
    }
}

// The instances that effects made, from the engine's array, into the pool.
void Harness::collectMade()
{
    const quint32 length = m_made.property(QStringLiteral("length")).toUInt32();
    if (length - m_madeTaken != m_model.made.size())
        fail(QStringLiteral("script code made %1 instances, the model %2")
                     .arg(length - m_madeTaken)
                     .arg(m_model.made.size()),
             m_step);
    for (size_t i = 0; i < m_model.made.size(); ++i)
        addVal(m_made.property(m_madeTaken + quint32(i)), m_model.made[i]);
    m_madeTaken = length;
    m_model.made.clear();
}

void Harness::expectReports(const Prediction &p, const QString &what)
{
    if (reports != p.reports) {
        fail(what + QStringLiteral(": reports [") + reports.join(QStringLiteral(" | "))
                     + QStringLiteral("], expected [") + p.reports.join(QStringLiteral(" | "))
                     + QLatin1Char(']'),
             m_step);
    }
    const bool thrown = m_engine.hasUncaughtException();
    if (thrown != (p.refused || p.raised))
        fail(what + QStringLiteral(": exception ")
                     + (thrown ? QStringLiteral("raised") : QStringLiteral("missing")),
             m_step);
    const QString error = thrown ? m_engine.uncaughtException().toString() : QString();
    if (p.raised && error != QLatin1String("Error: thrown"))
        fail(what + QStringLiteral(": the script's exception was not handed on: ") + error, m_step);
    if (p.refused && !error.endsWith(p.reports.last()))
        fail(what + QStringLiteral(": the error raised is not the last report"), m_step);
}

// A getBaseClasses result: an array of exactly these strings.
void Harness::expectNames(const QScriptValue &result, const QStringList &names, const QString &what)
{
    bool same = result.isArray()
            && result.property(QStringLiteral("length")).toInt32() == names.size();
    for (int i = 0; same && i < names.size(); ++i)
        same = result.property(quint32(i)).toString() == names[i];
    if (!same)
        fail(what + QStringLiteral(" gave ") + result.toString(), m_step);
}

// The debug counter against the model, after every operation.
void Harness::expectLive(const QString &what)
{
    if (liveIndexes() != m_liveBefore + m_model.live())
        fail(what
                     + QStringLiteral(": %1 native indexes live, the model has %2")
                               .arg(liveIndexes() - m_liveBefore)
                               .arg(m_model.live()),
             m_step);
}

// Without calling into the script: a toString could run the binding's search.
QString Harness::describe(const Val &v) const
{
    if (v.obj < 0)
        return v.value.toString();
    const Obj &o = m_model.objs[size_t(v.obj)];
    return QStringLiteral("object %1 (variant %2, native %3, prototype %4)")
            .arg(v.obj)
            .arg(int(o.variant))
            .arg(o.native)
            .arg(o.proto);
}

// --- the constructor

void Harness::construct()
{
    const int argc = m_in.byte() % 8 == 0 ? 1 + m_in.byte() % 2 : 0;
    QScriptValueList args;
    for (int i = 0; i < argc; ++i)
        args.append(pick().value);
    reports.clear();

    // new; called as a function on a fresh object with a prototype of the pool; on any
    // value of the pool (a primitive stands for the global object); on the global object.
    const int form = m_in.byte() % 5;
    QScriptValue result;
    Val receiver;
    bool pinned = false;
    if (form <= 1) {
        receiver = {QScriptValue(), addObj(objOf(Variant::None, -1, m_model.classProto))};
        pinned = true;
    } else if (form == 2) {
        const Val p = pick();
        const int proto
                = p.obj >= 0 && m_model.objs[size_t(p.obj)].shape != Shape::QObject ? p.obj : -1;
        QScriptValue fresh = m_engine.newObject();
        fresh.setPrototype(proto >= 0 ? p.value : m_engine.nullValue());
        receiver = {fresh, addObj(objOf(Variant::None, -1, proto))};
    } else if (form == 3) {
        const std::uint8_t b = m_in.byte();
        receiver = b < 48 ? pickClassPrototype(b) : pick();
        if (receiver.obj >= 0 && m_model.objs[size_t(receiver.obj)].shape == Shape::Opaque)
            return;
    } else {
        receiver = {m_engine.globalObject(), m_model.global};
    }
    const Prediction p = m_model.predictConstruct(receiver.obj, argc);
    if (tracing)
        std::fprintf(stderr, "%d: construct, form %d, %d arguments, on %s\n", m_step, form, argc,
                     qPrintable(describe(receiver)));
    result = form <= 1 ? m_constructor.construct(args) : m_constructor.call(receiver.value, args);
    expectReports(p, QStringLiteral("constructor"));
    if (p.runs) {
        if (!result.isObject() || (form > 1 && !result.strictlyEquals(receiver.value)))
            fail(QStringLiteral("the constructor did not make its receiver the instance"), m_step);
        Obj &o = m_model.objs[size_t(receiver.obj)];
        o.variant = Variant::Instance;
        o.native = addNative();
        o.pinned = o.pinned || pinned;
        if (form <= 1)
            addVal(result, receiver.obj);
        else if (form == 2)
            addVal(receiver.value, receiver.obj);
    }
    expectLive(QStringLiteral("constructor"));
    m_engine.clearExceptions();
}

// --- the functions of the script class

// Half the calls go to a live instance, the others to any value of the pool, now and then
// to a class prototype or to a value whose prototype holds a live index (a value of
// create() among them); called on a primitive, the engine passes the global object.
Val Harness::pickReceiver(bool liveInstance)
{
    Val receiver = pickObject();
    if (liveInstance) {
        std::vector<int> live;
        for (size_t i = 0; i < m_pool.size(); ++i) {
            if (m_model.plainCast(m_pool[i].obj, TargetIndex).kind == Cast::Pointer)
                live.push_back(int(i));
        }
        if (!live.empty())
            receiver = m_pool[size_t(live[m_in.byte() % live.size()])];
    } else {
        const std::uint8_t b = m_in.byte();
        if (b < 24) {
            receiver = pickClassPrototype(b);
        } else if (b < 80) {
            std::vector<int> below;
            for (size_t i = 0; i < m_pool.size(); ++i) {
                const int o = m_pool[i].obj;
                if (o >= 0 && m_model.plainCast(o, TargetIndex).kind == Cast::Null
                    && m_model.plainCast(m_model.objs[size_t(o)].proto, TargetIndex).kind
                            == Cast::Pointer)
                    below.push_back(int(i));
            }
            if (!below.empty())
                receiver = m_pool[size_t(below[m_in.byte() % below.size()])];
        }
    }
    if (receiver.obj < 0)
        receiver = {m_engine.globalObject(), m_model.global};
    return receiver;
}

// Mostly an argument list of one of the shapes the function takes, numbers where it takes
// numbers and a value of the pool where it takes an object, now and then with a value of
// another kind; otherwise any count of anything.
std::vector<Val> Harness::pickArguments(const std::vector<std::vector<bool>> &shapes)
{
    std::vector<Val> args;
    if (m_in.byte() < 170) {
        const std::vector<bool> &shape = shapes[m_in.byte() % shapes.size()];
        for (bool numeric : shape) {
            const bool odd = m_in.byte() < 12;
            if (numeric != odd)
                args.push_back({number(m_in.coordinate()), -1});
            else
                args.push_back(pickObject());
        }
    } else {
        const int count = m_in.byte() % 10;
        for (int i = 0; i < count; ++i) {
            if (m_in.byte() < 150)
                args.push_back({number(m_in.coordinate()), -1});
            else
                args.push_back(pick());
        }
    }
    return args;
}

const std::vector<std::vector<bool>> &argumentShapes(int f)
{
    static const std::vector<std::vector<bool>> shapes[functionCount]
            = {{{}},
               {{}},
               {{}},
               {{}},
               {{}},
               {{}},
               {{}},
               {{}},
               {std::vector<bool>(8, true), {true, true, false}},
               {std::vector<bool>(8, true), {true, true, false}},
               {std::vector<bool>(6, true), {true, true, true, true, true, true, false}},
               {std::vector<bool>(6, true), {true, true, true, true, true, true, false}},
               {std::vector<bool>(4, true),
                {true, true, true, true, false},
                std::vector<bool>(3, true)}};
    return shapes[f];
}

Call Harness::pickCall(int f, const Val &receiver)
{
    Call call;
    call.f = f;
    call.name = QString::fromLatin1(functionNames[f]);
    call.receiver = receiver;
    call.args = pickArguments(argumentShapes(f));
    return call;
}

void Harness::callFunction()
{
    const int f = m_in.byte() % functionCount;
    const Val receiver = pickReceiver(m_in.byte() < 128);
    performCall(pickCall(f, receiver));
}

void Harness::performCall(Call call)
{
    call.what = call.name + QStringLiteral(" with %1 arguments").arg(call.args.size());
    QScriptValueList list;
    for (const Val &a : call.args)
        list.append(a.value);
    if (tracing) {
        QStringList shown;
        for (const Val &a : call.args)
            shown.append(describe(a));
        std::fprintf(stderr, "%d: %s on %s with (%s)\n", m_step, functionNames[call.f],
                     qPrintable(describe(call.receiver)),
                     qPrintable(shown.join(QStringLiteral(", "))));
    }
    const Prediction p = m_model.predictCall(call);
    reports.clear();
    const QScriptValue result = m_functions[call.f].call(call.receiver.value, list);
    collectMade();
    expectReports(p, call.what);
    if (p.runs)
        recordResult(call, p, result);
    expectLive(call.what);
    m_engine.clearExceptions();
}

// An object whose search runs script code against a live instance (destroys, clears or
// replaces its index, collects garbage, throws), used against it at once: as the visitor of
// its query, or as a receiver whose accessor hands the instance over.
void Harness::reenter()
{
    std::vector<int> live;
    for (size_t i = 0; i < m_pool.size(); ++i) {
        const int o = m_pool[i].obj;
        if (o >= 0 && m_model.objs[size_t(o)].pinned
            && m_model.plainCast(o, TargetIndex).kind == Cast::Pointer)
            live.push_back(int(i));
    }
    if (live.empty())
        return;
    const Val target = m_pool[size_t(live[m_in.byte() % live.size()])];
    const bool asVisitor = m_in.byte() % 2;
    // What getIt returns: a visitor for a visitor's search, the instance for a receiver's.
    int handed = -1;
    for (size_t i = 0; i < m_pool.size(); ++i) {
        const int v = m_pool[i].obj;
        if (asVisitor ? v >= 0 && m_model.objs[size_t(v)].variant == Variant::Visitor
                      : v == target.obj)
            handed = int(i);
    }
    if (handed < 0)
        return;
    const Val made = m_pool[size_t(craftAgainst(target, asVisitor, handed))];

    if (asVisitor) {
        static const int queries[] = {QueryIntersected, QueryContained, QueryNearestNeighbor};
        const int f = queries[m_in.byte() % 3];
        Call call = pickCall(f, target);
        call.args.clear();
        for (int i = 0; i < (f == QueryNearestNeighbor ? 4 : 6); ++i)
            call.args.push_back({number(m_in.coordinate()), -1});
        call.args.push_back(made);
        performCall(call);
    } else {
        performCall(pickCall(m_in.byte() % functionCount, made));
    }
}

// getBaseClasses gives ["x", "It"] (the second maybe an object whose toString gives it),
// getIt the pool value handed; each runs script code against target. Its pool index.
int Harness::craftAgainst(const Val &target, bool asVisitor, int handed)
{
    // A box passes the argument test of a visitor, and is no visitor itself.
    QScriptValue value = asVisitor
            ? m_engine.evaluate(QStringLiteral("new KvBox(1, 1, 0, 3, 3, 0)"))
            : m_engine.newObject();
    Obj o = asVisitor ? objOf(Variant::Box, -1, m_model.boxProto)
                      : objOf(Variant::None, -1, m_model.objectProto);
    value.setProperty(QStringLiteral("toString"), m_plainToString);

    o.baseClasses = BaseClasses::Names;
    o.baseEffect = effectAgainst(target.obj);
    Name second{QStringLiteral("It"), m_in.byte() < 64, {}};
    QScriptValue array = m_engine.newArray(2);
    array.setProperty(0, QStringLiteral("x"));
    if (second.object) {
        second.effect = effectAgainst(target.obj);
        QScriptValue element = m_engine.newObject();
        element.setProperty(QStringLiteral("toString"), scriptFunction(second.effect, second.text));
        array.setProperty(1, element);
    } else {
        array.setProperty(1, second.text);
    }
    o.names = {{QStringLiteral("x"), false, {}}, second};
    value.setProperty(QStringLiteral("getBaseClasses"), scriptFunction(o.baseEffect, array));

    const Effect e = effectAgainst(target.obj);
    value.setProperty(QStringLiteral("getIt"), scriptFunction(e, m_pool[size_t(handed)].value));
    o.accessors[QStringLiteral("getIt")] = {Accessor::Value, m_pool[size_t(handed)].obj, e};
    const int index = addVal(value, addObj(o));
    m_crafted.push_back(index);
    return index;
}

// Mostly an action on target (or on a value of the host's class for its index); now and
// then none, garbage collection, or an exception after it.
Effect Harness::effectAgainst(int target)
{
    Effect e;
    e.throws = m_in.byte() < 24;
    e.target = target;
    switch (m_in.byte() % 8) {
    case 0:
        e.action = Action::None;
        e.target = -1;
        break;
    case 1:
        e.action = Action::Collect;
        e.target = -1;
        break;
    case 2:
        e.action = Action::Clear;
        break;
    case 3:
        e.action = Action::Replace;
        break;
    case 4: {
        // Through a value of the host's class, when the script has one.
        e.action = Action::Destroy;
        for (const Val &v : m_pool) {
            if (v.obj >= 0 && m_model.objs[size_t(v.obj)].variant == Variant::IndexPtr
                && m_model.objs[size_t(v.obj)].native == m_model.objs[size_t(target)].native) {
                e.action = Action::HostDestroy;
                e.target = v.obj;
            }
        }
        break;
    }
    default:
        e.action = Action::Destroy;
        break;
    }
    return e;
}

// The results, by function; the ones that are objects join the pool.
void Harness::recordResult(const Call &call, const Prediction &p, const QScriptValue &result)
{
    switch (call.f) {
    case ToString: {
        const QString text = result.toString();
        const bool zero = text == QLatin1String("KvSpatialIndexPro(0x0)");
        if (p.self.kind == Cast::Pointer
                    ? zero || !text.startsWith(QLatin1String("KvSpatialIndexPro(0x"))
                    : !zero)
            fail(QStringLiteral("toString gave ") + text, m_step);
        break;
    }
    case Destroy:
        if (!result.isUndefined())
            fail(QStringLiteral("destroy did not give undefined"), m_step);
        m_model.recordDestroy(call.receiver.obj, p.self);
        break;
    case GetKvSpatialIndex:
    case GetKvRequireHeap: {
        // The engine hands a null pointer over as the null value.
        const Casted of = m_model.plainCast(call.receiver.obj, TargetIndex);
        if (of.kind != Cast::Pointer) {
            if (!result.isNull())
                fail(call.name + QStringLiteral(" of no index gave no null"), m_step);
            break;
        }
        const bool index = call.f == GetKvSpatialIndex;
        addVal(result,
               addObj(objOf(index ? Variant::IndexPtr : Variant::HeapPtr, of.native,
                            index ? m_model.hostIndexProto : m_model.emptyRoot)));
        break;
    }
    case GetClassName:
        if (result.toString() != className)
            fail(QStringLiteral("getClassName gave ") + result.toString(), m_step);
        break;
    case GetBaseClasses:
        expectNames(result, {QStringLiteral("KvSpatialIndex"), QStringLiteral("KvRequireHeap")},
                    call.what);
        addVal(result, addObj(objOf(Variant::None, -1, m_model.arrayProto, Shape::Array)));
        break;
    case Create:
        recordCreated(call, result);
        break;
    default:
        recordQueryResult(call, result);
        break;
    }
}

void Harness::recordCreated(const Call &call, const QScriptValue &result)
{
    KvSpatialIndex *made = qscriptvalue_cast<KvSpatialIndex *>(result);
    if (!made)
        fail(call.what + QStringLiteral(" gave no new index"), m_step);
    addVal(result, addObj(objOf(Variant::IndexPtr, addNative(made), m_model.hostIndexProto)));
}

// The results of clear, add, remove and the queries, which both classes give alike.
void Harness::recordQueryResult(const Call &call, const QScriptValue &result)
{
    switch (call.f) {
    case Clear:
    case AddToIndex:
        if (!result.isUndefined())
            fail(call.what + QStringLiteral(" did not give undefined"), m_step);
        break;
    case RemoveFromIndex:
        if (!result.isBool())
            fail(call.what + QStringLiteral(" did not give a boolean"), m_step);
        break;
    case QueryNearestNeighbor:
        if (call.args.size() == 3) {
            if (!result.isArray() || result.property(QStringLiteral("length")).toInt32() != 2
                || !result.property(0).isNumber() || !result.property(1).isNumber())
                fail(QStringLiteral("the single nearest query gave no pair"), m_step);
            addVal(result, addObj(objOf(Variant::None, -1, m_model.arrayProto, Shape::Array)));
            break;
        }
        Q_FALLTHROUGH();
    default:
        if (!result.isObject())
            fail(call.what + QStringLiteral(" gave no result object"), m_step);
        expectNoSetterRan(call.what);
        addVal(result, addObj(objOf(Variant::None, -1, m_model.objectProto, Shape::Opaque)));
        break;
    }
}

// --- the functions of the host layer's KvSpatialIndex* class

void Harness::callHostFunction()
{
    Call call;
    call.f = hostFunctions[m_in.byte() % (sizeof hostFunctions / sizeof *hostFunctions)];
    call.name = QString::fromLatin1(functionNames[call.f]);
    // Mostly a value of the host's class, from getKvSpatialIndex, getKvRequireHeap or create.
    call.receiver = pickReceiver(false);
    if (m_in.byte() < 160) {
        std::vector<int> aliases;
        for (size_t i = 0; i < m_pool.size(); ++i) {
            const int o = m_pool[i].obj;
            if (o >= 0
                && (m_model.objs[size_t(o)].variant == Variant::IndexPtr
                    || m_model.objs[size_t(o)].variant == Variant::HeapPtr))
                aliases.push_back(int(i));
        }
        if (!aliases.empty())
            call.receiver = m_pool[size_t(aliases[m_in.byte() % aliases.size()])];
    }
    static const std::vector<std::vector<bool>> anything{{}};
    static const std::vector<std::vector<bool>> keyAndBox{std::vector<bool>(8, true),
                                                          {true, true, false}};
    static const std::vector<std::vector<bool>> region{std::vector<bool>(6, true),
                                                       {true, true, true, true, true, true, false},
                                                       {false},
                                                       {false, false}};
    static const std::vector<std::vector<bool>> nearest{std::vector<bool>(3, true),
                                                        std::vector<bool>(4, true),
                                                        {true, true, true, true, false}};
    const std::vector<std::vector<bool>> &shapes = call.f == AddToIndex || call.f == RemoveFromIndex
            ? keyAndBox
            : call.f == QueryIntersected || call.f == QueryContained ? region
            : call.f == QueryNearestNeighbor                         ? nearest
                                                                     : anything;
    call.args = pickArguments(shapes);
    call.what = QStringLiteral("host ") + call.name
            + QStringLiteral(" with %1 arguments").arg(call.args.size());

    QScriptValueList list;
    for (const Val &a : call.args)
        list.append(a.value);
    if (tracing)
        std::fprintf(stderr, "%d: host %s on %s with %d arguments\n", m_step, functionNames[call.f],
                     qPrintable(describe(call.receiver)), int(call.args.size()));
    const Prediction p = m_model.predictHostCall(call);
    reports.clear();
    const QScriptValue result = m_hostFunctions[call.f].call(call.receiver.value, list);
    expectReports(p, call.what);
    if (p.runs)
        recordHostResult(call, result);
    expectLive(call.what);
    m_engine.clearExceptions();
}

void Harness::recordHostResult(const Call &call, const QScriptValue &result)
{
    switch (call.f) {
    case ToString: {
        const bool live = m_model.liveIndexPtr(call.receiver.obj);
        const QString text = result.toString();
        if (live == (text == QLatin1String("KvSpatialIndex(0x0)"))
            || !text.startsWith(QLatin1String("KvSpatialIndex(0x")))
            fail(QStringLiteral("host toString gave ") + text, m_step);
        break;
    }
    case Destroy: {
        // The value holds a null pointer from now on.
        Obj &r = m_model.objs[size_t(call.receiver.obj)];
        m_model.alive[size_t(r.native)] = false;
        r.native = -1;
        break;
    }
    case GetClassName:
        if (result.toString() != QLatin1String("KvSpatialIndex"))
            fail(QStringLiteral("host getClassName gave ") + result.toString(), m_step);
        break;
    case GetBaseClasses:
        expectNames(result, {QStringLiteral("KvRequireHeap")}, call.what);
        break;
    case Create:
        recordCreated(call, result);
        break;
    default:
        recordQueryResult(call, result);
        break;
    }
}

// --- objects of the script's own making

// A function of the harness: fn(action, target, throws, result).
QScriptValue Harness::scriptFunction(const Effect &e, const QScriptValue &result)
{
    QScriptValue target = m_engine.nullValue();
    for (const Val &v : m_pool) {
        if (e.target >= 0 && v.obj == e.target)
            target = v.value;
    }
    return m_maker.call(QScriptValue(), QScriptValueList{int(e.action), target, e.throws, result});
}

// Mostly none; otherwise an action on an instance (preferably preferred), or on a value of
// the host's class, and now and then an exception after it.
Effect Harness::craftEffect(int preferred)
{
    Effect e;
    const std::uint8_t b = m_in.byte();
    e.throws = b % 16 == 0;
    if (b < 112)
        return e;
    e.action = Action(1 + m_in.byte() % (actionCount - 1));
    const bool host = e.action == Action::HostDestroy || e.action == Action::HostClear;
    std::vector<int> targets;
    for (const Val &v : m_pool) {
        if (v.obj < 0)
            continue;
        const Obj &o = m_model.objs[size_t(v.obj)];
        if (host ? o.variant == Variant::IndexPtr || o.variant == Variant::HeapPtr : o.pinned)
            targets.push_back(v.obj);
    }
    if (e.action == Action::Collect)
        return e;
    if (targets.empty()) {
        e.action = Action::None;
        return e;
    }
    e.target = targets[m_in.byte() % targets.size()];
    if (preferred >= 0 && !host && m_model.objs[size_t(preferred)].pinned && m_in.byte() < 128)
        e.target = preferred;
    return e;
}

void Harness::craftBaseClasses(QScriptValue &value, Obj &o)
{
    switch (m_in.byte() % 5) {
    case 0:
        return; // no getBaseClasses of its own
    case 1:
        o.baseClasses = BaseClasses::NotAFunction;
        value.setProperty(QStringLiteral("getBaseClasses"), QScriptValue(5));
        return;
    default:
        break;
    }
    o.baseClasses = BaseClasses::Names;
    const int n = m_in.byte() % 5;
    QScriptValue array = m_engine.newArray(uint(n));
    for (int i = 0; i < n; ++i) {
        Name name;
        name.text = QString::fromLatin1(nameCandidates[m_in.byte() % 7]);
        if (m_in.byte() < 40) {
            // An object whose toString gives the name.
            name.object = true;
            name.effect = craftEffect(-1);
            QScriptValue element = m_engine.newObject();
            element.setProperty(QStringLiteral("toString"), scriptFunction(name.effect, name.text));
            array.setProperty(quint32(i), element);
        } else {
            array.setProperty(quint32(i), name.text);
        }
        o.names.push_back(name);
    }
    o.baseEffect = craftEffect(-1);
    value.setProperty(QStringLiteral("getBaseClasses"), scriptFunction(o.baseEffect, array));
}

// Accessors mostly for the names getBaseClasses gives, and mostly returning an instance or
// a visitor, so that the search through them finds something now and then.
void Harness::craftAccessors(QScriptValue &value, Obj &o)
{
    const int accessors = m_in.byte() % 4;
    for (int i = 0; i < accessors; ++i) {
        QString name = QString::fromLatin1(nameCandidates[m_in.byte() % 7]);
        if (!o.names.empty() && m_in.byte() < 180)
            name = o.names[m_in.byte() % o.names.size()].text;
        name.prepend(QStringLiteral("get"));
        int target = pickIndex();
        if (m_in.byte() < 160) {
            std::vector<int> wanted;
            for (size_t v = 0; v < m_pool.size(); ++v) {
                const int w = m_pool[v].obj;
                if (w >= 0
                    && (m_model.objs[size_t(w)].variant == Variant::Instance
                        || m_model.objs[size_t(w)].variant == Variant::Visitor))
                    wanted.push_back(int(v));
            }
            if (!wanted.empty())
                target = wanted[m_in.byte() % wanted.size()];
        }
        const Effect e = craftEffect(m_pool[size_t(target)].obj);
        value.setProperty(name, scriptFunction(e, m_pool[size_t(target)].value));
        o.accessors[name] = {Accessor::Value, m_pool[size_t(target)].obj, e};
    }
}

// An object with getBaseClasses of some form, and accessors.
void Harness::craft()
{
    Obj o;
    const Val base = pick();
    // Mostly a plain object; sometimes a box or a visitor, variants that take properties too.
    QScriptValue value;
    const int form = m_in.byte() % 4;
    if (form == 1) {
        value = m_engine.evaluate(QStringLiteral("new KvBox(1, 1, 0, 3, 3, 0)"));
        o = objOf(Variant::Box, -1, m_model.boxProto);
    } else if (form == 2) {
        value = m_engine.evaluate(QStringLiteral("new KvSpatialIndexVisitor()"));
        o = objOf(Variant::Visitor, -1, m_model.visitorProto);
    } else {
        value = m_engine.newObject();
        o = objOf(Variant::None, -1, m_model.objectProto);
        if (base.obj >= 0 && m_model.objs[size_t(base.obj)].shape != Shape::QObject
            && m_in.byte() % 2) {
            value.setPrototype(base.value);
            o.proto = base.obj;
        }
    }
    // When a script function that the binding calls throws, the engine writes the call's
    // arguments into its backtrace with their toString, which would otherwise run the
    // binding's search of this object once more, after the call has given up.
    value.setProperty(QStringLiteral("toString"), m_plainToString);
    craftBaseClasses(value, o);
    craftAccessors(value, o);
    m_crafted.push_back(addVal(value, addObj(o)));
}

// Object.create(p) for a pool value p.
void Harness::derive()
{
    const Val p = pick();
    if (p.obj < 0 || m_model.objs[size_t(p.obj)].shape == Shape::QObject)
        return;
    QScriptValue value = m_engine.newObject();
    value.setPrototype(p.value);
    addVal(value, addObj(objOf(Variant::None, -1, p.obj)));
}

// A new prototype for an object of the pool, instances and variants included.
void Harness::reprototype()
{
    int target = pickIndex();
    int proto = pickIndex();
    // Mostly a value that holds an index of its own, below an instance that holds another.
    if (m_in.byte() < 128) {
        std::vector<int> holders, instances;
        const bool created = m_in.byte() < 180;
        for (size_t i = 0; i < m_pool.size(); ++i) {
            const int o = m_pool[i].obj;
            if (o < 0)
                continue;
            const Variant v = m_model.objs[size_t(o)].variant;
            if (v == Variant::IndexPtr || (!created && v == Variant::Instance))
                holders.push_back(int(i));
            if (v == Variant::Instance && m_model.plainCast(o, TargetIndex).kind == Cast::Pointer)
                instances.push_back(int(i));
        }
        if (!holders.empty())
            target = holders[m_in.byte() % holders.size()];
        if (!instances.empty())
            proto = instances[m_in.byte() % instances.size()];
    }
    const int t = m_pool[size_t(target)].obj;
    const int p = m_pool[size_t(proto)].obj;
    // The built-in objects, wrapped QObjects and the targets of effects keep theirs.
    if (t < 0 || t <= m_model.classProto || m_model.objs[size_t(t)].shape == Shape::QObject
        || m_model.objs[size_t(t)].pinned)
        return;
    if (p >= 0 && m_model.objs[size_t(p)].shape == Shape::QObject)
        return;
    // The engine refuses a cycle; so does the model.
    for (int q = p; q >= 0; q = m_model.objs[size_t(q)].proto) {
        if (q == t)
            return;
    }
    m_model.objs[size_t(t)].proto = p;
    QScriptValue value = m_pool[size_t(target)].value;
    value.setPrototype(p >= 0 ? m_pool[size_t(proto)].value : m_engine.nullValue());
}

void Harness::prototypeOf()
{
    const Val v = pick();
    if (v.obj < 0 || m_model.objs[size_t(v.obj)].shape == Shape::QObject
        || m_model.objs[size_t(v.obj)].proto < 0)
        return;
    addVal(v.value.prototype(), m_model.objs[size_t(v.obj)].proto);
}

// Script code on a class prototype runs in the search of every value below it: that of the
// targets of effects, and that of the instances which the engine turns into text for the
// backtrace of an exception. So it does nothing that a search or a report would show:
// it collects garbage or throws.
Effect Harness::prototypeEffect()
{
    Effect e;
    const std::uint8_t b = m_in.byte();
    e.throws = b % 16 == 0;
    if (b % 2)
        e.action = Action::Collect;
    return e;
}

// getBaseClasses and accessors of the script's making on this class's prototype or on the
// host's KvSpatialIndex prototype: every search that reaches one runs them, and an accessor
// may hand over a live instance, which then serves every value below the prototype.
void Harness::decoratePrototype()
{
    const bool own = m_in.byte() % 2;
    const int obj = own ? m_model.classProto : m_model.hostIndexProto;
    QScriptValue value = own ? m_proto : m_engine.defaultPrototype(qMetaTypeId<KvSpatialIndex *>());
    Obj &o = m_model.objs[size_t(obj)];
    if (tracing)
        std::fprintf(stderr, "%d: decorate object %d\n", m_step, obj);
    if (m_in.byte() % 3 == 0) {
        const int n = 1 + m_in.byte() % 3;
        QScriptValue array = m_engine.newArray(uint(n));
        std::vector<Name> names;
        for (int i = 0; i < n; ++i) {
            Name name;
            name.text = QString::fromLatin1(nameCandidates[m_in.byte() % 7]);
            array.setProperty(quint32(i), name.text);
            names.push_back(name);
        }
        const Effect e = prototypeEffect();
        o.baseClasses = BaseClasses::Names;
        o.names = names;
        o.baseEffect = e;
        value.setProperty(QStringLiteral("getBaseClasses"), scriptFunction(e, array));
    }
    // An accessor for a name of the class or another, mostly handing over an instance.
    QString name = QStringLiteral("get") + QString::fromLatin1(nameCandidates[m_in.byte() % 7]);
    if (o.baseClasses == BaseClasses::Names && !o.names.empty() && m_in.byte() < 160)
        name = QStringLiteral("get") + o.names[m_in.byte() % o.names.size()].text;
    int handed = pickIndex();
    std::vector<int> instances;
    for (size_t i = 0; i < m_pool.size(); ++i) {
        const int w = m_pool[i].obj;
        if (w >= 0 && m_model.objs[size_t(w)].variant == Variant::Instance
            && w != m_model.classProto)
            instances.push_back(int(i));
    }
    if (!instances.empty() && m_in.byte() < 200)
        handed = instances[m_in.byte() % instances.size()];
    const Effect e = prototypeEffect();
    value.setProperty(name, scriptFunction(e, m_pool[size_t(handed)].value));
    o.accessors[name] = {Accessor::Value, m_pool[size_t(handed)].obj, e};
}

// A setter that a script gives Object.prototype for a name that a result may carry as an
// id: results are made without running it.
void Harness::numericSetter()
{
    const QString name = QString::number(int(m_in.byte() % 32) - 8);
    if (tracing)
        std::fprintf(stderr, "%d: setter for %s\n", m_step, qPrintable(name));
    m_engine.evaluate(QStringLiteral("Object.prototype.__defineSetter__('%1',"
                                     "  function () { setterRan = true; });")
                              .arg(name));
    if (m_engine.hasUncaughtException())
        fail(QStringLiteral("the setter could not be made"), m_step);
}

void Harness::expectNoSetterRan(const QString &what)
{
    const QScriptValue ran = m_engine.globalObject().property(QStringLiteral("setterRan"));
    if (ran.isBool() && ran.toBool())
        fail(what + QStringLiteral(": a setter of Object.prototype ran while the result was made"),
             m_step);
}

// kvhost's prompt shows every value of the pool (no input is taken): it runs no script
// code and no function of the binding that changes anything, so the model holds as it was.
void Harness::showValues()
{
    const quint32 made = m_made.property(QStringLiteral("length")).toUInt32();
    for (size_t i = 0; i < m_pool.size(); ++i) {
        const Val v = m_pool[i];
        QString text;
        if (!KvValueFormat::show(v.value, 80, KvValueFormat::Interrupted(), &text))
            fail(QStringLiteral("printing stopped by itself"), m_step);
        // A toString of the binding may refuse a value that is no instance; nothing else.
        reports.clear();
        if (m_engine.hasUncaughtException())
            fail(QStringLiteral("printing left an exception: ")
                         + m_engine.uncaughtException().toString(),
                 m_step);
        if (m_made.property(QStringLiteral("length")).toUInt32() != made)
            fail(QStringLiteral("printing ran the script's code"), m_step);
        expectLive(QStringLiteral("printing ") + describe(v));
    }
}

void Harness::operation()
{
    m_model.step = m_step;
    const int op = m_in.byte() % 18;
    if (tracing && op >= 1 && op <= 4)
        std::fprintf(stderr, "%d: %s\n", m_step,
                     op == 1           ? "craft"
                             : op == 2 ? "derive"
                             : op == 3 ? "prototype"
                                       : "gc");
    switch (op) {
    case 0:
        construct();
        break;
    case 1:
        craft();
        break;
    case 2:
        derive();
        break;
    case 3: {
        const std::uint8_t b = m_in.byte();
        if (b % 2)
            reprototype();
        else if (b % 8 == 0)
            decoratePrototype();
        else if (b % 8 == 2)
            numericSetter();
        else
            prototypeOf();
        break;
    }
    case 4:
        m_engine.collectGarbage();
        showValues();
        break;
    case 5:
    case 6:
    case 7:
        callHostFunction();
        break;
    case 8:
    case 9:
        reenter();
        break;
    default:
        callFunction();
        break;
    }
}

// Every native index that still lives is destroyed through a value that holds it: an
// instance by the class's destroy, any other by the host's; one that the script lost every
// value of (destroy demotes the receiver, a value of the host's class too) by host code.
void Harness::cleanUp()
{
    for (size_t i = 0; i < m_model.alive.size(); ++i) {
        if (!m_model.alive[i])
            continue;
        QScriptValue instance, alias;
        for (const Val &v : m_pool) {
            if (v.obj < 0 || m_model.objs[size_t(v.obj)].native != int(i))
                continue;
            if (m_model.objs[size_t(v.obj)].variant == Variant::Instance)
                instance = v.value;
            else if (m_model.objs[size_t(v.obj)].variant == Variant::IndexPtr)
                alias = v.value;
        }
        const int live = liveIndexes();
        reports.clear();
        if (instance.isValid())
            m_functions[Destroy].call(instance);
        else if (alias.isValid())
            m_hostFunctions[Destroy].call(alias);
        else if (m_model.created[i])
            delete m_model.created[i];
        if (m_engine.hasUncaughtException() || liveIndexes() != live - 1)
            fail(QStringLiteral("native index %1 could not be destroyed at the end").arg(i),
                 m_step);
        m_model.alive[i] = false;
        m_engine.clearExceptions();
    }
    expectLive(QStringLiteral("the end"));
}

void Harness::run()
{
    setUp();
    for (m_step = 0; m_step < 400 && !m_in.atEnd(); ++m_step)
        operation();
    cleanUp();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    qInstallMessageHandler(quiet);
    loadModule();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const int before = liveIndexes();
    {
        KvFuzz::Input in(data, size);
        QScriptEngine engine;
        KvEcmaHost::setUpEngine(&engine);
        // Registered once or twice: a second registration makes a new class in the engine.
        const int registrations = 1 + in.byte() % 2;
        for (int i = 0; i < registrations; ++i)
            plugin->registerScriptExtensions(&engine);
        // As kvhost does, before any script runs.
        KvValueFormat::install(&engine);
        Harness harness(engine, in);
        harness.run();
    }
    if (liveIndexes() != before)
        fail(QStringLiteral("native indexes left behind"), -1);
    return 0;
}
