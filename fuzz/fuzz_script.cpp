// Script fuzz target: random calls of the constructor and of every function of the script
// class KvSpatialIndexPro and of the host layer's KvSpatialIndex* class, with random
// receivers and argument lists, in a real engine with the host's script layer and the
// plug-in module loaded by Qt's plug-in loader.
//
// A model of every value made (what it is, its prototype, its getBaseClasses and accessors,
// whether the native index behind it still lives) predicts for each call whether the
// receiver is accepted, which argument list matches and which reports the call makes, word
// for word. The script functions that a call may run (getBaseClasses, accessors, toString
// of a name) destroy, clear or replace indexes, collect garbage or throw, and the model
// runs them in the order the binding calls them. After every operation the debug counter
// equals the number of native indexes the model holds alive; at the end every one is
// destroyed and the counter is back where it started.
#include "fuzz_input.h"
#include "kvtesthelpers.h"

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

namespace {

[[noreturn]] void fail(const QString &what, int step)
{
    std::fprintf(stderr, "fuzz_script: %s (operation %d)\n", qPrintable(what), step);
    std::abort();
}

// KV_FUZZ_TRACE=1 writes each operation to standard error, to read a failing input by.
const bool tracing = qEnvironmentVariableIsSet("KV_FUZZ_TRACE");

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

const QString className = QStringLiteral("KvSpatialIndexPro");
const QString selfIsNull = QStringLiteral("self is NULL");

QString notAnIndexPro(const QString &name)
{
    return QStringLiteral("KvSpatialIndexPro.%1(): This object is not a KvSpatialIndexPro").arg(name);
}

QString notAnIndex(const QString &name)
{
    return QStringLiteral("KvSpatialIndex.%1(): This object is not a KvSpatialIndex").arg(name);
}

const char *const functionNames[] = {
    "toString", "destroy", "getKvSpatialIndex", "getKvRequireHeap", "getClassName",
    "getBaseClasses", "create", "clear", "addToIndex", "removeFromIndex", "queryIntersected",
    "queryContained", "queryNearestNeighbor"};
constexpr int functionCount = 13;
enum Function {
    ToString, Destroy, GetKvSpatialIndex, GetKvRequireHeap, GetClassName, GetBaseClasses,
    Create, Clear, AddToIndex, RemoveFromIndex, QueryIntersected, QueryContained,
    QueryNearestNeighbor
};

// Names for getBaseClasses and its accessors: the class's own, others, and the empty one
// that ends the search.
const char *const nameCandidates[] = {"KvSpatialIndexPro", "KvSpatialIndex", "KvRequireHeap",
                                      "KvSpatialIndexVisitor", "Thing", "", "ClassName"};

// The host layer's class has the same functions but the two accessors.
const int hostFunctions[] = {ToString, Destroy, GetClassName, GetBaseClasses, Create, Clear,
                             AddToIndex, RemoveFromIndex, QueryIntersected, QueryContained,
                             QueryNearestNeighbor};

// What a value is, as far as the casts of the engine and the binding are concerned.
enum class Variant {
    None,        // no variant: plain objects, arrays, functions, wrapped QObjects
    Empty,       // a variant holding nothing, the root prototype of every variant
    Instance,    // KvSpatialIndexPro*, an instance or the class prototype (null pointer)
    Box,         // KvBox by value
    Visitor,     // KvSpatialIndexVisitor by value
    IndexPtr,    // KvSpatialIndex*, from getKvSpatialIndex or create
    HeapPtr,     // KvRequireHeap*, from getKvRequireHeap
};

// What else the constructor asks of an object that is no variant.
enum class Shape {
    Plain,    // made by the engine's newObject: may become an instance
    Builtin,  // Object.prototype
    Array,
    Function,
    QObject,
    Opaque,   // a query result, whose making is the host's: never a constructor's receiver
};

// Script code that the binding may run while it searches a value: what it does, on which
// object of the model, and whether it throws afterwards.
enum class Action { None, Destroy, HostDestroy, Clear, HostClear, Replace, Collect };
constexpr int actionCount = 7;

struct Effect
{
    Action action = Action::None;
    int target = -1; // object
    bool throws = false;
};

// An element of the array that a crafted getBaseClasses returns: a string, or an object
// whose toString runs an effect and gives text.
struct Name
{
    QString text;
    bool object = false;
    Effect effect;
};

enum class BaseClasses { None, Class, Host, Names, NotAFunction };

struct Accessor
{
    enum Kind { Value, Native } kind; // Native: a function of the class, which yields no target
    int value = -1;                   // pool index for Value
    Effect effect;
};

struct Obj
{
    Variant variant = Variant::None;
    int native = -1; // index into natives for Instance, IndexPtr, HeapPtr; -1 for null
    int proto = -1;  // object index, -1 for none
    Shape shape = Shape::Plain;
    // An instance that new made (or that an effect made), whose prototype never changes:
    // the target of effects, whose own search runs no script code.
    bool pinned = false;
    BaseClasses baseClasses = BaseClasses::None;
    Effect baseEffect;
    std::vector<Name> names;
    std::map<QString, Accessor> accessors;
};

Obj objOf(Variant variant, int native, int proto, Shape shape = Shape::Plain)
{
    Obj o;
    o.variant = variant;
    o.native = native;
    o.proto = proto;
    o.shape = shape;
    return o;
}

// A pool entry: a script value and the object it is, or -1 for a primitive.
struct Val
{
    QScriptValue value;
    int obj;
};

enum class Cast { Null, Pointer, Raised };

struct Casted
{
    Cast kind = Cast::Null;
    int native = -1;
    int holder = -1; // the object that held the pointer
};

enum Target { TargetIndex, TargetBox, TargetVisitor };

// What the model says a call does: every report in order (those of the script functions
// it runs, which catch them, first), whether a script function's exception ends it, and
// whether it reaches its native operation.
struct Prediction
{
    QStringList reports;
    bool refused = false; // the call itself reported
    bool raised = false;
    bool runs = false;
    Casted self;
};

struct Call
{
    int f = 0;
    Val receiver;
    std::vector<Val> args;
    QString name;
    QString what;
};

class Harness
{
public:
    Harness(QScriptEngine &engine, KvFuzz::Input &in) : m_engine(engine), m_in(in) { }

    void run();

private:
    int addObj(const Obj &o)
    {
        m_objs.push_back(o);
        return int(m_objs.size()) - 1;
    }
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
    int addNative(KvSpatialIndex *created = nullptr)
    {
        m_alive.push_back(true);
        m_created.push_back(created);
        return int(m_alive.size()) - 1;
    }
    int modelLive() const;

    void setUp();
    void setUpBuiltins();
    void setUpValues();
    void operation();

    // The constructor.
    void construct();
    Prediction predictConstruct(int receiver, int argc) const;
    bool canHold(int obj) const;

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
    Prediction predictCall(const Call &call);
    void predictArguments(const Call &call, Prediction &p);
    void predictVisitor(const Call &call, int i, const QString &message, Prediction &p);
    void recordResult(const Call &call, const Prediction &p, const QScriptValue &result);
    void recordDestroy(int receiver, const Casted &self);

    // A function of the host layer's KvSpatialIndex* class.
    void callHostFunction();
    Prediction predictHostCall(const Call &call) const;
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

    void cleanUp();

    // The model of the binding's casts and searches, and of the script code they run.
    bool isVariant(int obj) const { return obj >= 0 && m_objs[size_t(obj)].variant != Variant::None; }
    bool isClassPrototype(int obj) const { return obj == m_classProto || obj == m_hostIndexProto; }
    bool isObjectArgument(const Val &v) const
    {
        return v.value.isNull() || isVariant(v.obj)
                || (v.obj >= 0 && m_objs[size_t(v.obj)].shape == Shape::QObject);
    }
    bool isNumber(const Val &v) const { return v.obj < 0 && v.value.isNumber(); }
    bool areNumbers(const std::vector<Val> &args, int from, int to) const;
    bool liveIndexPtr(int obj) const;
    Casted plainCast(int obj, Target target) const;
    Casted extract(int obj, bool isNull, Target target, Prediction &p);
    bool runEffect(const Effect &e, Prediction &p);
    void destroyInScript(int target, Prediction &p);
    int lookupBaseClasses(int obj) const;
    const Accessor *lookupAccessor(int obj, const QString &name) const;
    void collectMade();

    void expectReports(const Prediction &p, const QString &what);
    void expectLive(const QString &what);
    void expectNames(const QScriptValue &result, const QStringList &names, const QString &what);
    QString describe(const Val &v) const;

    QScriptEngine &m_engine;
    KvFuzz::Input &m_in;
    std::vector<Obj> m_objs;
    std::vector<Val> m_pool;
    std::vector<bool> m_alive; // by native index
    // What create made, for the end: a script may lose every value of such an index.
    std::vector<KvSpatialIndex *> m_created;
    // Instances that script code made while the model predicted a call, in order; the
    // engine keeps them in m_made until the call is over.
    std::vector<int> m_madeObjs;
    std::vector<int> m_crafted; // pool indexes
    quint32 m_madeTaken = 0;
    int m_liveBefore = 0;
    QScriptValue m_constructor, m_proto, m_functions[functionCount], m_hostFunctions[functionCount];
    QScriptValue m_maker, m_made, m_plainToString;
    int m_classProto = -1, m_global = -1, m_objectProto = -1, m_hostIndexProto = -1,
        m_emptyRoot = -1, m_boxProto = -1, m_visitorProto = -1, m_functionProto = -1,
        m_arrayProto = -1;
    int m_classProtoVal = -1, m_hostIndexProtoVal = -1; // their pool indexes
    QObject m_qobject;
    int m_step = 0;
};

int Harness::modelLive() const
{
    int live = 0;
    for (bool alive : m_alive)
        live += alive ? 1 : 0;
    return live;
}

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
    m_objectProto = addObj(objOf(Variant::None, -1, -1, Shape::Builtin));
    m_functionProto = addObj(objOf(Variant::None, -1, m_objectProto, Shape::Function));
    m_arrayProto = addObj(objOf(Variant::None, -1, m_objectProto, Shape::Array));
    const Obj plain = objOf(Variant::None, -1, m_objectProto);
    m_boxProto = addObj(plain);
    m_visitorProto = addObj(plain);
    m_global = addObj(plain);
    m_emptyRoot = addObj(objOf(Variant::Empty, -1, m_objectProto));
    Obj hostIndex = plain;
    hostIndex.baseClasses = BaseClasses::Host;
    for (const char *name : {"getClassName", "getBaseClasses"})
        hostIndex.accessors[QString::fromLatin1(name)] = {Accessor::Native, -1, {}};
    m_hostIndexProto = addObj(hostIndex);
    Obj classProto = objOf(Variant::Instance, -1, m_hostIndexProto);
    classProto.baseClasses = BaseClasses::Class;
    for (const char *name : functionNames)
        classProto.accessors[QString::fromLatin1(name)] = {Accessor::Native, -1, {}};
    m_classProto = addObj(classProto);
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
    addVal(m_engine.newObject(), addObj(objOf(Variant::None, -1, m_objectProto)));
    addVal(m_engine.newArray(3), addObj(objOf(Variant::None, -1, m_arrayProto, Shape::Array)));
    addVal(m_maker, addObj(objOf(Variant::None, -1, m_functionProto, Shape::Function)));
    addVal(m_engine.globalObject(), m_global);
    m_classProtoVal = addVal(m_proto, m_classProto);
    m_hostIndexProtoVal =
            addVal(m_engine.defaultPrototype(qMetaTypeId<KvSpatialIndex *>()), m_hostIndexProto);
    addVal(m_constructor, addObj(objOf(Variant::None, -1, m_functionProto, Shape::Function)));
    const Obj box = objOf(Variant::Box, -1, m_boxProto);
    addVal(m_engine.evaluate(QStringLiteral("new KvBox(0, 0, 0, 2, 2, 0)")), addObj(box));
    addVal(m_engine.evaluate(QStringLiteral("new KvBox(5, 1, 0, -3, NaN, 0)")), addObj(box));
    addVal(m_engine.evaluate(QStringLiteral("KvBox()")), addObj(box));
    addVal(m_engine.evaluate(QStringLiteral("new KvSpatialIndexVisitor()")),
           addObj(objOf(Variant::Visitor, -1, m_visitorProto)));
    // Its prototype is never followed: prototypeOf and reprototype leave wrapped QObjects alone.
    addVal(m_engine.newQObject(&m_qobject), addObj(objOf(Variant::None, -1, -1, Shape::QObject)));
    for (int i = 0; i < 2; ++i) {
        const int live = liveIndexes();
        addVal(m_constructor.construct(), addObj(objOf(Variant::Instance, addNative(), m_classProto)));
        m_objs.back().pinned = true;
        if (liveIndexes() != live + 1)
            fail(QStringLiteral("set-up made no index"), 0);
    }
}

// The binding casts a variant by its own type only: a variant that holds a T* itself, or
// a T by value; any other, whatever its prototypes, is cast to nothing. An index that is
// no longer alive is nothing either.
Casted Harness::plainCast(int obj, Target target) const
{
    if (obj < 0)
        return {};
    const Obj &o = m_objs[size_t(obj)];
    const bool hit = (o.variant == Variant::Instance && target == TargetIndex && o.native >= 0
                      && m_alive[size_t(o.native)])
            || (o.variant == Variant::Box && target == TargetBox)
            || (o.variant == Variant::Visitor && target == TargetVisitor);
    if (!hit)
        return {};
    return {Cast::Pointer, o.native, obj};
}

int Harness::lookupBaseClasses(int obj) const
{
    for (int p = obj; p >= 0; p = m_objs[size_t(p)].proto) {
        if (m_objs[size_t(p)].baseClasses != BaseClasses::None)
            return p;
    }
    return -1;
}

const Accessor *Harness::lookupAccessor(int obj, const QString &name) const
{
    for (int p = obj; p >= 0; p = m_objs[size_t(p)].proto) {
        const auto it = m_objs[size_t(p)].accessors.find(name);
        if (it != m_objs[size_t(p)].accessors.end())
            return &it->second;
    }
    return nullptr;
}

// The binding's search: the value, its prototype, then the accessors that getBaseClasses
// names from its second name on, running their script code as the binding does.
Casted Harness::extract(int obj, bool isNull, Target target, Prediction &p)
{
    const Casted own = plainCast(obj, target);
    if (own.kind != Cast::Null || isNull || obj < 0)
        return own;
    const Casted viaProto = plainCast(m_objs[size_t(obj)].proto, target);
    if (viaProto.kind != Cast::Null)
        return viaProto;
    const int holder = lookupBaseClasses(obj);
    if (holder < 0)
        return {};
    std::vector<Name> names;
    switch (m_objs[size_t(holder)].baseClasses) {
    case BaseClasses::None:
    case BaseClasses::NotAFunction:
        return {};
    case BaseClasses::Class:
        names = {{QStringLiteral("KvSpatialIndex"), false, {}}, {QStringLiteral("KvRequireHeap"), false, {}}};
        break;
    case BaseClasses::Host:
        names = {{QStringLiteral("KvRequireHeap"), false, {}}};
        break;
    case BaseClasses::Names: {
        const Effect e = m_objs[size_t(holder)].baseEffect;
        names = m_objs[size_t(holder)].names;
        if (runEffect(e, p))
            return {Cast::Raised, -1, -1};
        break;
    }
    }
    for (size_t i = 1; i < names.size(); ++i) {
        if (names[i].object && runEffect(names[i].effect, p))
            return {Cast::Raised, -1, -1};
        if (names[i].text.isEmpty())
            break;
        // Looked up after the effects so far, which may have changed the chain.
        const Accessor *found = lookupAccessor(obj, QStringLiteral("get") + names[i].text);
        if (!found)
            continue;
        const Accessor a = *found;
        if (runEffect(a.effect, p))
            return {Cast::Raised, -1, -1};
        if (a.kind == Accessor::Native)
            continue;
        const Casted result = plainCast(m_pool[size_t(a.value)].obj, target);
        if (result.kind != Cast::Null)
            return result;
    }
    return {};
}

// What the script code of a crafted function does, in the model; true when it throws.
bool Harness::runEffect(const Effect &e, Prediction &p)
{
    if (tracing && (e.action != Action::None || e.throws))
        std::fprintf(stderr, "%d:   script code: action %d on object %d%s\n", m_step, int(e.action),
                     e.target, e.throws ? ", then throws" : "");
    switch (e.action) {
    case Action::None:
    case Action::Collect:
        break;
    case Action::Destroy:
        destroyInScript(e.target, p);
        break;
    case Action::Replace: {
        destroyInScript(e.target, p);
        const int made = addObj(objOf(Variant::Instance, addNative(), m_classProto));
        m_objs[size_t(made)].pinned = true;
        m_madeObjs.push_back(made);
        break;
    }
    case Action::HostDestroy:
        if (liveIndexPtr(e.target)) {
            m_alive[size_t(m_objs[size_t(e.target)].native)] = false;
            m_objs[size_t(e.target)].native = -1;
        } else {
            p.reports << notAnIndex(QStringLiteral("destroy"));
        }
        break;
    case Action::Clear:
        // A pinned target's own search runs no script code but that of the class prototypes.
        if (extract(e.target, false, TargetIndex, p).kind == Cast::Null)
            p.reports << notAnIndexPro(QStringLiteral("clear")) << selfIsNull;
        break;
    case Action::HostClear:
        if (!liveIndexPtr(e.target))
            p.reports << notAnIndex(QStringLiteral("clear"));
        break;
    }
    return e.throws;
}

// The search of a target may reach script code on a class prototype, which may throw: the
// call then ends without a report, and the script function that made it catches it.
void Harness::destroyInScript(int target, Prediction &p)
{
    const Casted self = extract(target, false, TargetIndex, p);
    if (self.kind == Cast::Null)
        p.reports << notAnIndexPro(className) << selfIsNull;
    else if (self.kind == Cast::Pointer)
        recordDestroy(target, self);
}

// The binding's destroy: the index dies and only the object that held it changes. The
// receiver itself becomes a plain object without prototype; any other holder holds a null
// index, and the receiver, unless it is a class prototype, loses its prototype alone.
void Harness::recordDestroy(int receiver, const Casted &self)
{
    m_alive[size_t(self.native)] = false;
    Obj &r = m_objs[size_t(receiver)];
    if (self.holder == receiver) {
        r.proto = -1;
        r.variant = Variant::None;
        r.native = -1;
        return;
    }
    m_objs[size_t(self.holder)].native = -1;
    if (!isClassPrototype(receiver))
        r.proto = -1;
}

bool Harness::liveIndexPtr(int obj) const
{
    if (obj < 0)
        return false;
    const Obj &o = m_objs[size_t(obj)];
    return o.variant == Variant::IndexPtr && o.native >= 0 && m_alive[size_t(o.native)];
}

bool Harness::areNumbers(const std::vector<Val> &args, int from, int to) const
{
    for (int i = from; i <= to; ++i) {
        if (!isNumber(args[size_t(i)]))
            return false;
    }
    return true;
}

// The instances that effects made, from the engine's array, into the pool.
void Harness::collectMade()
{
    const quint32 length = m_made.property(QStringLiteral("length")).toUInt32();
    if (length - m_madeTaken != m_madeObjs.size())
        fail(QStringLiteral("script code made %1 instances, the model %2")
                     .arg(length - m_madeTaken)
                     .arg(m_madeObjs.size()),
             m_step);
    for (size_t i = 0; i < m_madeObjs.size(); ++i)
        addVal(m_made.property(m_madeTaken + quint32(i)), m_madeObjs[i]);
    m_madeTaken = length;
    m_madeObjs.clear();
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
        fail(what + QStringLiteral(": exception ") + (thrown ? QStringLiteral("raised") : QStringLiteral("missing")), m_step);
    const QString error = thrown ? m_engine.uncaughtException().toString() : QString();
    if (p.raised && error != QLatin1String("Error: thrown"))
        fail(what + QStringLiteral(": the script's exception was not handed on: ") + error, m_step);
    if (p.refused && !error.endsWith(p.reports.last()))
        fail(what + QStringLiteral(": the error raised is not the last report"), m_step);
}

// A getBaseClasses result: an array of exactly these strings.
void Harness::expectNames(const QScriptValue &result, const QStringList &names, const QString &what)
{
    bool same = result.isArray() && result.property(QStringLiteral("length")).toInt32() == names.size();
    for (int i = 0; same && i < names.size(); ++i)
        same = result.property(quint32(i)).toString() == names[i];
    if (!same)
        fail(what + QStringLiteral(" gave ") + result.toString(), m_step);
}

// The debug counter against the model, after every operation.
void Harness::expectLive(const QString &what)
{
    if (liveIndexes() != m_liveBefore + modelLive())
        fail(what + QStringLiteral(": %1 native indexes live, the model has %2")
                     .arg(liveIndexes() - m_liveBefore)
                     .arg(modelLive()),
             m_step);
}

// Without calling into the script: a toString could run the binding's search.
QString Harness::describe(const Val &v) const
{
    if (v.obj < 0)
        return v.value.toString();
    const Obj &o = m_objs[size_t(v.obj)];
    return QStringLiteral("object %1 (variant %2, native %3, prototype %4)")
            .arg(v.obj)
            .arg(int(o.variant))
            .arg(o.native)
            .arg(o.proto);
}

// --- the constructor

// The constructor on a receiver that is not the global object: an object that holds a live
// index keeps it; one that would lose what it is cannot hold one.
bool Harness::canHold(int obj) const
{
    const Obj &o = m_objs[size_t(obj)];
    if (isClassPrototype(obj))
        return false;
    switch (o.variant) {
    case Variant::None:
        return o.shape == Shape::Plain;
    case Variant::Instance:
        return true;
    default:
        return false;
    }
}

Prediction Harness::predictConstruct(int receiver, int argc) const
{
    Prediction p;
    p.refused = true;
    if (receiver < 0 || receiver == m_global)
        p.reports << QStringLiteral("KvSpatialIndexPro(): Did you forget to construct with 'new'?");
    else if (argc > 0)
        p.reports << QStringLiteral("KvSpatialIndexPro(): no matching constructor found.");
    else if (plainCast(receiver, TargetIndex).kind == Cast::Pointer)
        p.reports << QStringLiteral("KvSpatialIndexPro(): This object already holds a KvSpatialIndexPro.");
    else if (!canHold(receiver))
        p.reports << QStringLiteral("KvSpatialIndexPro(): This object cannot hold a KvSpatialIndexPro.");
    else
        p.refused = false;
    p.runs = !p.refused;
    return p;
}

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
        receiver = {QScriptValue(), addObj(objOf(Variant::None, -1, m_classProto))};
        pinned = true;
    } else if (form == 2) {
        const Val p = pick();
        const int proto = p.obj >= 0 && m_objs[size_t(p.obj)].shape != Shape::QObject ? p.obj : -1;
        QScriptValue fresh = m_engine.newObject();
        fresh.setPrototype(proto >= 0 ? p.value : m_engine.nullValue());
        receiver = {fresh, addObj(objOf(Variant::None, -1, proto))};
    } else if (form == 3) {
        const std::uint8_t b = m_in.byte();
        receiver = b < 48 ? pickClassPrototype(b) : pick();
        if (receiver.obj >= 0 && m_objs[size_t(receiver.obj)].shape == Shape::Opaque)
            return;
    } else {
        receiver = {m_engine.globalObject(), m_global};
    }
    const Prediction p = predictConstruct(receiver.obj, argc);
    if (tracing)
        std::fprintf(stderr, "%d: construct, form %d, %d arguments, on %s\n", m_step, form, argc,
                     qPrintable(describe(receiver)));
    result = form <= 1 ? m_constructor.construct(args) : m_constructor.call(receiver.value, args);
    expectReports(p, QStringLiteral("constructor"));
    if (p.runs) {
        if (!result.isObject() || (form > 1 && !result.strictlyEquals(receiver.value)))
            fail(QStringLiteral("the constructor did not make its receiver the instance"), m_step);
        Obj &o = m_objs[size_t(receiver.obj)];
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
            if (plainCast(m_pool[i].obj, TargetIndex).kind == Cast::Pointer)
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
                if (o >= 0 && plainCast(o, TargetIndex).kind == Cast::Null
                    && plainCast(m_objs[size_t(o)].proto, TargetIndex).kind == Cast::Pointer)
                    below.push_back(int(i));
            }
            if (!below.empty())
                receiver = m_pool[size_t(below[m_in.byte() % below.size()])];
        }
    }
    if (receiver.obj < 0)
        receiver = {m_engine.globalObject(), m_global};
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

// The receiver check (with the search and the script code it runs), then the argument lists.
Prediction Harness::predictCall(const Call &call)
{
    Prediction p;
    const int f = call.f;
    if (f == GetKvSpatialIndex || f == GetKvRequireHeap || f == GetClassName || f == GetBaseClasses) {
        p.runs = true;
        return p;
    }
    p.self = extract(call.receiver.obj, false, TargetIndex, p);
    if (p.self.kind == Cast::Raised) {
        p.raised = true;
        return p;
    }
    if (p.self.kind == Cast::Null) {
        if (f == ToString) {
            p.runs = true;
            return p;
        }
        p.reports << notAnIndexPro(f == Destroy ? className : call.name) << selfIsNull;
        p.refused = true;
        return p;
    }
    predictArguments(call, p);
    return p;
}

void Harness::predictArguments(const Call &call, Prediction &p)
{
    const std::vector<Val> &args = call.args;
    const int argc = int(args.size());
    const QString wrong = QStringLiteral("Wrong number/types of arguments for KvSpatialIndexPro.%1().").arg(call.name);
    switch (call.f) {
    case AddToIndex:
    case RemoveFromIndex:
        if (argc == 8 && areNumbers(args, 0, 7)) {
            p.runs = true;
        } else if (argc == 3 && areNumbers(args, 0, 1) && isObjectArgument(args[2])) {
            p.runs = plainCast(args[2].obj, TargetBox).kind == Cast::Pointer;
            if (!p.runs)
                p.reports << QStringLiteral("KvSpatialIndexPro: Argument 2 is not of type KvBox.");
        } else {
            p.reports << wrong;
        }
        break;
    case Clear:
    case Create:
        p.runs = argc == 0;
        if (!p.runs)
            p.reports << wrong;
        break;
    case QueryIntersected:
    case QueryContained:
        if (argc == 6 && areNumbers(args, 0, 5))
            p.runs = true;
        else if (argc == 7 && areNumbers(args, 0, 5) && isObjectArgument(args[6]))
            predictVisitor(call, 6, QStringLiteral("KvSpatialIndexPro: Argument 6 is not of type KvSpatialIndexVisitor *KvSpatialIndexVisitor *."), p);
        else
            p.reports << wrong;
        break;
    case QueryNearestNeighbor:
        if ((argc == 4 && areNumbers(args, 0, 3)) || (argc == 3 && areNumbers(args, 0, 2)))
            p.runs = true;
        else if (argc == 5 && areNumbers(args, 0, 3) && isObjectArgument(args[4]))
            predictVisitor(call, 4, QStringLiteral("KvSpatialIndexPro: Argument 4 is not of type KvSpatialIndexVisitor *KvSpatialIndexVisitor *."), p);
        else
            p.reports << wrong;
        break;
    default:
        p.runs = true;
        break;
    }
    p.refused = !p.runs && !p.raised;
}

// The visitor's search may run script code that destroys the receiver's index: then the
// receiver, taken again, is reported as a wrong one.
void Harness::predictVisitor(const Call &call, int i, const QString &message, Prediction &p)
{
    const Val &v = call.args[size_t(i)];
    if (v.value.isNull()) {
        p.runs = true;
        return;
    }
    const Casted visitor = extract(v.obj, false, TargetVisitor, p);
    if (visitor.kind == Cast::Raised)
        p.raised = true;
    else if (visitor.kind == Cast::Null)
        p.reports << message;
    else if (!m_alive[size_t(p.self.native)])
        p.reports << notAnIndexPro(call.name) << selfIsNull;
    else
        p.runs = true;
}

const std::vector<std::vector<bool>> &argumentShapes(int f)
{
    static const std::vector<std::vector<bool>> shapes[functionCount] = {
        {{}}, {{}}, {{}}, {{}}, {{}}, {{}}, {{}}, {{}},
        {std::vector<bool>(8, true), {true, true, false}},
        {std::vector<bool>(8, true), {true, true, false}},
        {std::vector<bool>(6, true), {true, true, true, true, true, true, false}},
        {std::vector<bool>(6, true), {true, true, true, true, true, true, false}},
        {std::vector<bool>(4, true), {true, true, true, true, false}, std::vector<bool>(3, true)}};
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
                     qPrintable(describe(call.receiver)), qPrintable(shown.join(QStringLiteral(", "))));
    }
    const Prediction p = predictCall(call);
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
        if (o >= 0 && m_objs[size_t(o)].pinned && plainCast(o, TargetIndex).kind == Cast::Pointer)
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
        if (asVisitor ? v >= 0 && m_objs[size_t(v)].variant == Variant::Visitor : v == target.obj)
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
    QScriptValue value = asVisitor ? m_engine.evaluate(QStringLiteral("new KvBox(1, 1, 0, 3, 3, 0)"))
                                   : m_engine.newObject();
    Obj o = asVisitor ? objOf(Variant::Box, -1, m_boxProto) : objOf(Variant::None, -1, m_objectProto);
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
    o.accessors[QStringLiteral("getIt")] = {Accessor::Value, handed, e};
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
            if (v.obj >= 0 && m_objs[size_t(v.obj)].variant == Variant::IndexPtr
                && m_objs[size_t(v.obj)].native == m_objs[size_t(target)].native) {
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
        if (p.self.kind == Cast::Pointer ? zero || !text.startsWith(QLatin1String("KvSpatialIndexPro(0x"))
                                         : !zero)
            fail(QStringLiteral("toString gave ") + text, m_step);
        break;
    }
    case Destroy:
        if (!result.isUndefined())
            fail(QStringLiteral("destroy did not give undefined"), m_step);
        recordDestroy(call.receiver.obj, p.self);
        break;
    case GetKvSpatialIndex:
    case GetKvRequireHeap: {
        // The engine hands a null pointer over as the null value.
        const Casted of = plainCast(call.receiver.obj, TargetIndex);
        if (of.kind != Cast::Pointer) {
            if (!result.isNull())
                fail(call.name + QStringLiteral(" of no index gave no null"), m_step);
            break;
        }
        const bool index = call.f == GetKvSpatialIndex;
        addVal(result, addObj(objOf(index ? Variant::IndexPtr : Variant::HeapPtr, of.native,
                                    index ? m_hostIndexProto : m_emptyRoot)));
        break;
    }
    case GetClassName:
        if (result.toString() != className)
            fail(QStringLiteral("getClassName gave ") + result.toString(), m_step);
        break;
    case GetBaseClasses:
        expectNames(result, {QStringLiteral("KvSpatialIndex"), QStringLiteral("KvRequireHeap")},
                    call.what);
        addVal(result, addObj(objOf(Variant::None, -1, m_arrayProto, Shape::Array)));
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
    addVal(result, addObj(objOf(Variant::IndexPtr, addNative(made), m_hostIndexProto)));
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
            addVal(result, addObj(objOf(Variant::None, -1, m_arrayProto, Shape::Array)));
            break;
        }
        Q_FALLTHROUGH();
    default:
        if (!result.isObject())
            fail(call.what + QStringLiteral(" gave no result object"), m_step);
        expectNoSetterRan(call.what);
        addVal(result, addObj(objOf(Variant::None, -1, m_objectProto, Shape::Opaque)));
        break;
    }
}

// --- the functions of the host layer's KvSpatialIndex* class

// Its receiver check runs no script code: a KvSpatialIndex* value whose index lives.
Prediction Harness::predictHostCall(const Call &call) const
{
    Prediction p;
    const std::vector<Val> &args = call.args;
    const int argc = int(args.size());
    auto refuse = [&p](const QString &message) {
        p.reports << message;
        p.refused = true;
    };
    auto visitorAt = [&](int i) {
        if (i >= argc || args[size_t(i)].value.isNull()
            || plainCast(args[size_t(i)].obj, TargetVisitor).kind == Cast::Pointer)
            p.runs = true;
        else
            refuse(QStringLiteral("KvSpatialIndex.%1(): Argument %2 is not a KvSpatialIndexVisitor").arg(call.name).arg(i));
    };
    auto isBox = [&](int i) { return plainCast(args[size_t(i)].obj, TargetBox).kind == Cast::Pointer; };
    const QString wrong = QStringLiteral("Wrong number/types of arguments for KvSpatialIndex.%1().").arg(call.name);

    if (call.f == ToString || call.f == GetClassName || call.f == GetBaseClasses) {
        p.runs = true;
        return p;
    }
    if (!liveIndexPtr(call.receiver.obj)) {
        refuse(notAnIndex(call.name));
        return p;
    }
    switch (call.f) {
    case Destroy:
        p.runs = true;
        break;
    case Create:
    case Clear:
        if (argc == 0)
            p.runs = true;
        else
            refuse(wrong);
        break;
    case AddToIndex:
    case RemoveFromIndex:
        if ((argc == 8 && areNumbers(args, 0, 7)) || (argc == 3 && areNumbers(args, 0, 1) && isBox(2)))
            p.runs = true;
        else
            refuse(wrong);
        break;
    case QueryIntersected:
    case QueryContained:
        if ((argc == 6 || argc == 7) && areNumbers(args, 0, 5))
            visitorAt(6);
        else if ((argc == 1 || argc == 2) && isBox(0))
            visitorAt(1);
        else
            refuse(wrong);
        break;
    case QueryNearestNeighbor:
        if (argc == 3 && areNumbers(args, 0, 2))
            p.runs = true;
        else if ((argc == 4 || argc == 5) && areNumbers(args, 0, 3))
            visitorAt(4);
        else
            refuse(wrong);
        break;
    }
    return p;
}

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
            if (o >= 0 && (m_objs[size_t(o)].variant == Variant::IndexPtr || m_objs[size_t(o)].variant == Variant::HeapPtr))
                aliases.push_back(int(i));
        }
        if (!aliases.empty())
            call.receiver = m_pool[size_t(aliases[m_in.byte() % aliases.size()])];
    }
    static const std::vector<std::vector<bool>> anything{{}};
    static const std::vector<std::vector<bool>> keyAndBox{std::vector<bool>(8, true), {true, true, false}};
    static const std::vector<std::vector<bool>> region{std::vector<bool>(6, true),
                                                       {true, true, true, true, true, true, false},
                                                       {false}, {false, false}};
    static const std::vector<std::vector<bool>> nearest{std::vector<bool>(3, true), std::vector<bool>(4, true),
                                                        {true, true, true, true, false}};
    const std::vector<std::vector<bool>> &shapes = call.f == AddToIndex || call.f == RemoveFromIndex ? keyAndBox
            : call.f == QueryIntersected || call.f == QueryContained ? region
            : call.f == QueryNearestNeighbor ? nearest : anything;
    call.args = pickArguments(shapes);
    call.what = QStringLiteral("host ") + call.name + QStringLiteral(" with %1 arguments").arg(call.args.size());

    QScriptValueList list;
    for (const Val &a : call.args)
        list.append(a.value);
    if (tracing)
        std::fprintf(stderr, "%d: host %s on %s with %d arguments\n", m_step, functionNames[call.f],
                     qPrintable(describe(call.receiver)), int(call.args.size()));
    const Prediction p = predictHostCall(call);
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
        const bool live = liveIndexPtr(call.receiver.obj);
        const QString text = result.toString();
        if (live == (text == QLatin1String("KvSpatialIndex(0x0)")) || !text.startsWith(QLatin1String("KvSpatialIndex(0x")))
            fail(QStringLiteral("host toString gave ") + text, m_step);
        break;
    }
    case Destroy: {
        // The value holds a null pointer from now on.
        Obj &r = m_objs[size_t(call.receiver.obj)];
        m_alive[size_t(r.native)] = false;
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
    return m_maker.call(QScriptValue(),
                        QScriptValueList{int(e.action), target, e.throws, result});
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
        const Obj &o = m_objs[size_t(v.obj)];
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
    if (preferred >= 0 && !host && m_objs[size_t(preferred)].pinned && m_in.byte() < 128)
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
                if (w >= 0 && (m_objs[size_t(w)].variant == Variant::Instance
                               || m_objs[size_t(w)].variant == Variant::Visitor))
                    wanted.push_back(int(v));
            }
            if (!wanted.empty())
                target = wanted[m_in.byte() % wanted.size()];
        }
        const Effect e = craftEffect(m_pool[size_t(target)].obj);
        value.setProperty(name, scriptFunction(e, m_pool[size_t(target)].value));
        o.accessors[name] = {Accessor::Value, target, e};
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
        o = objOf(Variant::Box, -1, m_boxProto);
    } else if (form == 2) {
        value = m_engine.evaluate(QStringLiteral("new KvSpatialIndexVisitor()"));
        o = objOf(Variant::Visitor, -1, m_visitorProto);
    } else {
        value = m_engine.newObject();
        o = objOf(Variant::None, -1, m_objectProto);
        if (base.obj >= 0 && m_objs[size_t(base.obj)].shape != Shape::QObject && m_in.byte() % 2) {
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
    if (p.obj < 0 || m_objs[size_t(p.obj)].shape == Shape::QObject)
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
            const Variant v = m_objs[size_t(o)].variant;
            if (v == Variant::IndexPtr || (!created && v == Variant::Instance))
                holders.push_back(int(i));
            if (v == Variant::Instance && plainCast(o, TargetIndex).kind == Cast::Pointer)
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
    if (t < 0 || t <= m_classProto || m_objs[size_t(t)].shape == Shape::QObject || m_objs[size_t(t)].pinned)
        return;
    if (p >= 0 && m_objs[size_t(p)].shape == Shape::QObject)
        return;
    // The engine refuses a cycle; so does the model.
    for (int q = p; q >= 0; q = m_objs[size_t(q)].proto) {
        if (q == t)
            return;
    }
    m_objs[size_t(t)].proto = p;
    QScriptValue value = m_pool[size_t(target)].value;
    value.setPrototype(p >= 0 ? m_pool[size_t(proto)].value : m_engine.nullValue());
}

void Harness::prototypeOf()
{
    const Val v = pick();
    if (v.obj < 0 || m_objs[size_t(v.obj)].shape == Shape::QObject || m_objs[size_t(v.obj)].proto < 0)
        return;
    addVal(v.value.prototype(), m_objs[size_t(v.obj)].proto);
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
    const int obj = own ? m_classProto : m_hostIndexProto;
    QScriptValue value = own ? m_proto : m_engine.defaultPrototype(qMetaTypeId<KvSpatialIndex *>());
    Obj &o = m_objs[size_t(obj)];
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
        if (w >= 0 && m_objs[size_t(w)].variant == Variant::Instance && w != m_classProto)
            instances.push_back(int(i));
    }
    if (!instances.empty() && m_in.byte() < 200)
        handed = instances[m_in.byte() % instances.size()];
    const Effect e = prototypeEffect();
    value.setProperty(name, scriptFunction(e, m_pool[size_t(handed)].value));
    o.accessors[name] = {Accessor::Value, handed, e};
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
        fail(what + QStringLiteral(": a setter of Object.prototype ran while the result was made"), m_step);
}

void Harness::operation()
{
    const int op = m_in.byte() % 18;
    if (tracing && op >= 1 && op <= 4)
        std::fprintf(stderr, "%d: %s\n", m_step, op == 1 ? "craft" : op == 2 ? "derive" : op == 3 ? "prototype" : "gc");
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
    for (size_t i = 0; i < m_alive.size(); ++i) {
        if (!m_alive[i])
            continue;
        QScriptValue instance, alias;
        for (const Val &v : m_pool) {
            if (v.obj < 0 || m_objs[size_t(v.obj)].native != int(i))
                continue;
            if (m_objs[size_t(v.obj)].variant == Variant::Instance)
                instance = v.value;
            else if (m_objs[size_t(v.obj)].variant == Variant::IndexPtr)
                alias = v.value;
        }
        const int live = liveIndexes();
        reports.clear();
        if (instance.isValid())
            m_functions[Destroy].call(instance);
        else if (alias.isValid())
            m_hostFunctions[Destroy].call(alias);
        else if (m_created[i])
            delete m_created[i];
        if (m_engine.hasUncaughtException() || liveIndexes() != live - 1)
            fail(QStringLiteral("native index %1 could not be destroyed at the end").arg(i), m_step);
        m_alive[i] = false;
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
        Harness harness(engine, in);
        harness.run();
    }
    if (liveIndexes() != before)
        fail(QStringLiteral("native indexes left behind"), -1);
    return 0;
}
