// Script fuzz target: random calls of the constructor and of every function of the script
// class KvSpatialIndexPro, with random receivers and argument lists, in a real engine with
// the host's script layer and the plug-in module loaded by Qt's plug-in loader.
//
// A model of every value made (what it is, its prototype, its getBaseClasses and accessors,
// whether the native index behind it still lives) predicts for each call whether the
// receiver is accepted, which argument list matches and which reports the call makes, word
// for word. Where the answer is unclear (a native index already deleted, which only the
// known fault below leads to) the call must merely not crash. At the end every native
// index made is destroyed and the debug counter must be back where it started.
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
#include <limits>
#include <cstdlib>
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

void quiet(QtMsgType, const QMessageLogContext &, const QString &) { }

// KV_FUZZ_TRACE=1 writes each call to standard error, to read a failing input by.
const bool tracing = qEnvironmentVariableIsSet("KV_FUZZ_TRACE");

// A fault of the script binding is known and not mended yet; calls that would run into it
// are left out unless KV_FUZZ_SCRIPT_KNOWN_FAULTS=1: destroy on an object that only reaches
// an index through its prototype or an accessor deletes the index but leaves the object
// that holds it with the pointer, for use after free. Without the switch destroy is called
// only on the object that holds the index.
const bool knownFaults = qEnvironmentVariableIsSet("KV_FUZZ_SCRIPT_KNOWN_FAULTS");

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

enum class BaseClasses { None, Class, Host, Names, NotAFunction, Throws };

struct Accessor
{
    enum Kind { Value, ClassKvSpatialIndex, ClassKvRequireHeap, Other } kind;
    int value; // pool index for Value
};

struct Obj
{
    Variant variant = Variant::None;
    int native = -1; // index into natives for Instance, IndexPtr, HeapPtr; -1 for null
    int proto = -1;  // object index, -1 for none
    bool qobject = false;
    BaseClasses baseClasses = BaseClasses::None;
    QStringList names;
    std::map<QString, Accessor> accessors;
};

Obj objOf(Variant variant, int native, int proto)
{
    Obj o;
    o.variant = variant;
    o.native = native;
    o.proto = proto;
    return o;
}

struct Native
{
    bool alive = true;
    bool created = false; // made by create, freed by the host's destroy
    int owner = -1;       // the object that holds it: the instance, or the create result
};

// A pool entry: a script value and the object it is, or -1 for a primitive.
struct Val
{
    QScriptValue value;
    int obj;
};

enum class Cast { Null, Pointer, Dangling, Unclear };

struct Casted
{
    Cast kind;
    int native;
};

enum Target { TargetIndex, TargetBox, TargetVisitor };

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
    const Val &pick() { return m_pool[m_in.byte() % m_pool.size()]; }
    int pickIndex() { return int(m_in.byte() % m_pool.size()); }

    void setUp();
    void operation();
    void construct();
    void callFunction();
    void craft();
    void derive();
    void reprototype();
    void prototypeOf();
    void cleanUp();

    QScriptValue returning(const QScriptValue &value)
    {
        return m_returning.call(QScriptValue(), QScriptValueList{value});
    }

    bool isVariant(int obj) const { return obj >= 0 && m_objs[size_t(obj)].variant != Variant::None; }
    bool isObjectArgument(const Val &v) const
    {
        return v.value.isNull() || isVariant(v.obj) || (v.obj >= 0 && m_objs[size_t(v.obj)].qobject);
    }

    Casted plainCast(int obj, Target target) const;
    Casted extract(int obj, bool isNull, Target target) const;
    Casted accessorResult(const Accessor &a, int receiver, Target target) const;
    const Obj *lookupBaseClasses(int obj) const;
    const Accessor *lookupAccessor(int obj, const QString &name) const;

    void expectReports(const QStringList &expected, const QString &what);

    QScriptEngine &m_engine;
    KvFuzz::Input &m_in;
    std::vector<Obj> m_objs;
    std::vector<Val> m_pool;
    std::vector<Native> m_natives;
    QScriptValue m_constructor, m_proto, m_functions[functionCount], m_hostDestroy;
    QScriptValue m_returning, m_thrower;
    int m_classProto = -1, m_global = -1, m_objectProto = -1, m_hostIndexProto = -1,
        m_emptyRoot = -1, m_boxProto = -1, m_visitorProto = -1, m_functionProto = -1,
        m_arrayProto = -1;
    QObject m_qobject;
    int m_step = 0;
};

void Harness::setUp()
{
    m_returning = m_engine.evaluate(QStringLiteral("(function (v) { return function () { return v; }; })"));
    m_thrower = m_engine.evaluate(QStringLiteral("(function () { throw new Error('thrown'); })"));
    m_constructor = m_engine.globalObject().property(QStringLiteral("KvSpatialIndexPro"));
    m_proto = m_constructor.property(QStringLiteral("prototype"));
    for (int f = 0; f < functionCount; ++f)
        m_functions[f] = m_proto.property(QString::fromLatin1(functionNames[f]));

    // The built-in prototypes, as the engine and the host's script layer make them.
    m_objectProto = addObj(Obj());
    Obj function;
    function.proto = m_objectProto;
    m_functionProto = addObj(function);
    m_arrayProto = addObj(function);
    Obj plain;
    plain.proto = m_objectProto;
    m_boxProto = addObj(plain);
    m_visitorProto = addObj(plain);
    m_global = addObj(plain);
    Obj empty;
    empty.variant = Variant::Empty;
    empty.proto = m_objectProto;
    m_emptyRoot = addObj(empty);
    Obj hostIndex = plain;
    hostIndex.baseClasses = BaseClasses::Host;
    for (const char *name : {"getClassName", "getBaseClasses"})
        hostIndex.accessors[QString::fromLatin1(name)] = {Accessor::Other, -1};
    m_hostIndexProto = addObj(hostIndex);
    Obj classProto;
    classProto.variant = Variant::Instance;
    classProto.proto = m_hostIndexProto;
    classProto.baseClasses = BaseClasses::Class;
    for (const char *name : functionNames)
        classProto.accessors[QString::fromLatin1(name)] = {Accessor::Other, -1};
    classProto.accessors[QStringLiteral("getKvSpatialIndex")] = {Accessor::ClassKvSpatialIndex, -1};
    classProto.accessors[QStringLiteral("getKvRequireHeap")] = {Accessor::ClassKvRequireHeap, -1};
    m_classProto = addObj(classProto);
    m_hostDestroy = m_engine.defaultPrototype(qMetaTypeId<KvSpatialIndex *>())
                            .property(QStringLiteral("destroy"));

    // Values of every kind to start from.
    for (double n : {0.0, 1.0, -1.0, 2.9, -2.9, 7.0, 1e10, -0.0, 4294967295.0, 2147483648.0})
        addVal(QScriptValue(n), -1);
    for (int i = 0; i < 6; ++i)
        addVal(number(KvFuzz::Input::special(i)), -1);
    addVal(QScriptValue(QString()), -1);
    addVal(QScriptValue(QStringLiteral("5")), -1);
    addVal(QScriptValue(true), -1);
    addVal(m_engine.nullValue(), -1);
    addVal(m_engine.undefinedValue(), -1);
    addVal(m_engine.newObject(), addObj(plain));
    addVal(m_engine.newArray(3), addObj(objOf(Variant::None, -1, m_arrayProto)));
    addVal(m_returning, addObj(objOf(Variant::None, -1, m_functionProto)));
    addVal(m_engine.globalObject(), m_global);
    addVal(m_proto, m_classProto);
    addVal(m_constructor, addObj(objOf(Variant::None, -1, m_functionProto)));
    Obj box;
    box.variant = Variant::Box;
    box.proto = m_boxProto;
    addVal(m_engine.evaluate(QStringLiteral("new KvBox(0, 0, 0, 2, 2, 0)")), addObj(box));
    addVal(m_engine.evaluate(QStringLiteral("new KvBox(5, 1, 0, -3, NaN, 0)")), addObj(box));
    addVal(m_engine.evaluate(QStringLiteral("KvBox()")), addObj(box));
    Obj visitor;
    visitor.variant = Variant::Visitor;
    visitor.proto = m_visitorProto;
    addVal(m_engine.evaluate(QStringLiteral("new KvSpatialIndexVisitor()")), addObj(visitor));
    Obj qobject;
    qobject.qobject = true;
    qobject.proto = -1; // never followed: prototypeOf leaves wrapped QObjects alone
    addVal(m_engine.newQObject(&m_qobject), addObj(qobject));
    for (int i = 0; i < 2; ++i)
        construct();
    if (m_engine.hasUncaughtException())
        fail(QStringLiteral("set-up failed: ") + m_engine.uncaughtException().toString(), 0);
}

// The binding casts a variant by its own type only: a variant that holds a T* itself, or
// a T by value; any other, whatever its prototypes, is cast to nothing.
Casted Harness::plainCast(int obj, Target target) const
{
    if (obj < 0)
        return {Cast::Null, -1};
    const Obj &o = m_objs[size_t(obj)];
    switch (o.variant) {
    case Variant::None:
    case Variant::Empty:
        return {Cast::Null, -1};
    case Variant::Instance:
        if (target == TargetIndex) {
            if (o.native < 0)
                return {Cast::Null, -1};
            return {m_natives[size_t(o.native)].alive ? Cast::Pointer : Cast::Dangling, o.native};
        }
        break;
    case Variant::Box:
        if (target == TargetBox)
            return {Cast::Pointer, -1};
        break;
    case Variant::Visitor:
        if (target == TargetVisitor)
            return {Cast::Pointer, -1};
        break;
    case Variant::IndexPtr:
    case Variant::HeapPtr:
        break;
    }
    return {Cast::Null, -1};
}

const Obj *Harness::lookupBaseClasses(int obj) const
{
    for (int p = obj; p >= 0; p = m_objs[size_t(p)].proto) {
        if (m_objs[size_t(p)].baseClasses != BaseClasses::None)
            return &m_objs[size_t(p)];
    }
    return nullptr;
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

Casted Harness::accessorResult(const Accessor &a, int receiver, Target target) const
{
    switch (a.kind) {
    case Accessor::Value:
        return plainCast(m_pool[size_t(a.value)].obj, target);
    case Accessor::ClassKvSpatialIndex:
    case Accessor::ClassKvRequireHeap: {
        // The receiver's own plain cast, handed back as a pointer of a base class: such a
        // variant's chain holds no variant of any target type.
        const Casted self = plainCast(receiver, TargetIndex);
        if (self.kind == Cast::Null)
            return {Cast::Null, -1};
        if (target != TargetIndex)
            return {Cast::Null, -1};
        return {Cast::Unclear, -1};
    }
    case Accessor::Other:
        return {Cast::Null, -1};
    }
    return {Cast::Null, -1};
}

// The binding's search: the value, its prototype, then the accessors that getBaseClasses
// names from its second name on.
Casted Harness::extract(int obj, bool isNull, Target target) const
{
    const Casted own = plainCast(obj, target);
    if (own.kind != Cast::Null || isNull || obj < 0)
        return own;
    const Casted viaProto = plainCast(m_objs[size_t(obj)].proto, target);
    if (viaProto.kind != Cast::Null)
        return viaProto;
    const Obj *holder = lookupBaseClasses(obj);
    if (!holder)
        return {Cast::Null, -1};
    QStringList names;
    switch (holder->baseClasses) {
    case BaseClasses::None:
    case BaseClasses::NotAFunction:
        return {Cast::Null, -1};
    case BaseClasses::Throws:
        return {Cast::Unclear, -1};
    case BaseClasses::Class:
        names = QStringList{QStringLiteral("KvSpatialIndex"), QStringLiteral("KvRequireHeap")};
        break;
    case BaseClasses::Host:
        names = QStringList{QStringLiteral("KvRequireHeap")};
        break;
    case BaseClasses::Names:
        names = holder->names;
        break;
    }
    for (int i = 1; i < names.size() && !names[i].isEmpty(); ++i) {
        const Accessor *a = lookupAccessor(obj, QStringLiteral("get") + names[i]);
        if (!a)
            continue;
        const Casted result = accessorResult(*a, obj, target);
        if (result.kind != Cast::Null)
            return result;
    }
    return {Cast::Null, -1};
}

void Harness::expectReports(const QStringList &expected, const QString &what)
{
    if (reports != expected) {
        fail(what + QStringLiteral(": reports [") + reports.join(QStringLiteral(" | "))
                     + QStringLiteral("], expected [") + expected.join(QStringLiteral(" | "))
                     + QLatin1Char(']'),
             m_step);
    }
    const bool thrown = m_engine.hasUncaughtException();
    if (thrown != !expected.isEmpty())
        fail(what + QStringLiteral(": exception ") + (thrown ? QStringLiteral("raised") : QStringLiteral("missing")), m_step);
    if (thrown && !m_engine.uncaughtException().toString().endsWith(expected.last()))
        fail(what + QStringLiteral(": the error raised is not the last report"), m_step);
}

void Harness::construct()
{
    const int argc = m_in.byte() % 8 == 0 ? 1 + m_in.byte() % 2 : 0;
    QScriptValueList args;
    for (int i = 0; i < argc; ++i)
        args.append(pick().value);
    const int live = liveIndexes();
    reports.clear();

    const int form = m_in.byte() % 4;
    QScriptValue result;
    int receiverProto = m_classProto;
    bool onGlobal = false;
    if (form == 0 || form == 1) {
        result = m_constructor.construct(args);
    } else if (form == 2) {
        // Called as a function: on the global object it is told it forgot new.
        const Val &r = pick();
        onGlobal = r.obj < 0 || r.obj == m_global;
        if (!onGlobal) {
            // On a fresh object, which becomes the instance; never on an object that
            // holds an index already, which would lose it.
            const Val &p = m_pool[size_t(pickIndex())];
            QScriptValue fresh = m_engine.newObject();
            receiverProto = p.obj >= 0 && !m_objs[size_t(p.obj)].qobject ? p.obj : -1;
            fresh.setPrototype(receiverProto >= 0 ? p.value : m_engine.nullValue());
            result = m_constructor.call(fresh, args);
        } else {
            result = m_constructor.call(r.value, args);
        }
    } else {
        onGlobal = true;
        result = m_constructor.call(m_engine.globalObject(), args);
    }

    if (tracing)
        std::fprintf(stderr, "%d: construct, form %d, %d arguments, prototype %d%s\n", m_step,
                     form, argc, receiverProto, onGlobal ? ", on the global object" : "");
    if (onGlobal) {
        expectReports({QStringLiteral("KvSpatialIndexPro(): Did you forget to construct with 'new'?")},
                      QStringLiteral("constructor without new"));
    } else if (argc > 0) {
        expectReports({QStringLiteral("KvSpatialIndexPro(): no matching constructor found.")},
                      QStringLiteral("constructor with arguments"));
    } else {
        expectReports({}, QStringLiteral("constructor"));
        if (liveIndexes() != live + 1)
            fail(QStringLiteral("the constructor made no native index"), m_step);
        Native n;
        n.owner = int(m_objs.size());
        m_natives.push_back(n);
        Obj o;
        o.variant = Variant::Instance;
        o.native = int(m_natives.size()) - 1;
        o.proto = receiverProto;
        addVal(result, addObj(o));
    }
    if (!(!onGlobal && argc == 0) && liveIndexes() != live)
        fail(QStringLiteral("a refused construction made a native index"), m_step);
    m_engine.clearExceptions();
}

void Harness::callFunction()
{
    const int f = m_in.byte() % functionCount;
    const QString name = QString::fromLatin1(functionNames[f]);
    // Half the calls go to a live instance, the others to any value of the pool.
    Val receiver = pick();
    if (m_in.byte() < 128) {
        std::vector<int> live;
        for (size_t i = 0; i < m_pool.size(); ++i) {
            const int o = m_pool[i].obj;
            if (o >= 0 && m_objs[size_t(o)].variant == Variant::Instance
                && m_objs[size_t(o)].native >= 0 && m_natives[size_t(m_objs[size_t(o)].native)].alive)
                live.push_back(int(i));
        }
        if (!live.empty())
            receiver = m_pool[size_t(live[m_in.byte() % live.size()])];
    }
    // Called on a primitive, the engine passes the global object.
    if (receiver.obj < 0)
        receiver = {m_engine.globalObject(), m_global};

    // Mostly an argument list of one of the shapes the function takes, numbers where it
    // takes numbers and a value of the pool where it takes an object, now and then with a
    // value of another kind; otherwise any count of anything.
    static const std::vector<std::vector<bool>> shapes[functionCount] = {
        {{}}, {{}}, {{}}, {{}}, {{}}, {{}}, {{}}, {{}},
        {std::vector<bool>(8, true), {true, true, false}},
        {std::vector<bool>(8, true), {true, true, false}},
        {std::vector<bool>(6, true), {true, true, true, true, true, true, false}},
        {std::vector<bool>(6, true), {true, true, true, true, true, true, false}},
        {std::vector<bool>(4, true), {true, true, true, true, false}, std::vector<bool>(3, true)}};
    std::vector<Val> args;
    if (m_in.byte() < 170) {
        const std::vector<std::vector<bool>> &choices = shapes[f];
        const std::vector<bool> &shape = choices[m_in.byte() % choices.size()];
        for (bool numeric : shape) {
            const bool odd = m_in.byte() < 12;
            if (numeric != odd)
                args.push_back({number(m_in.coordinate()), -1});
            else
                args.push_back(pick());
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
    const int argc = int(args.size());

    const bool checked = f != GetKvSpatialIndex && f != GetKvRequireHeap && f != GetClassName
            && f != GetBaseClasses;
    const Casted self = checked ? extract(receiver.obj, false, TargetIndex) : Casted{Cast::Null, -1};
    const bool clear = self.kind == Cast::Null || self.kind == Cast::Pointer;
    // A destroy whose outcome is unclear is not made: the model could no longer say which
    // native indexes live, and leaks or double deletes would follow from the model alone.
    if (f == Destroy && !clear)
        return;
    if (!knownFaults && !clear)
        return;
    if (!knownFaults && f == Destroy && self.kind == Cast::Pointer
        && plainCast(receiver.obj, TargetIndex).kind != Cast::Pointer)
        return;

    auto isNumber = [&](int i) { return args[size_t(i)].obj < 0 && args[size_t(i)].value.isNumber(); };
    auto numbers = [&](int from, int to) {
        for (int i = from; i <= to; ++i) {
            if (!isNumber(i))
                return false;
        }
        return true;
    };
    auto visitorReport = [&](int i, const QString &message, QStringList &expected, bool &unclear) {
        if (args[size_t(i)].value.isNull())
            return;
        const Casted v = extract(args[size_t(i)].obj, false, TargetVisitor);
        if (v.kind == Cast::Null)
            expected.append(message);
        else if (v.kind != Cast::Pointer)
            unclear = true;
    };

    QStringList expected;
    bool unclear = !clear;
    bool runs = false; // the native operation is reached
    const QString wrong = QStringLiteral("Wrong number/types of arguments for KvSpatialIndexPro.%1().").arg(name);
    if (checked && self.kind == Cast::Null) {
        runs = f == ToString;
        if (f != ToString) {
            expected << QStringLiteral("KvSpatialIndexPro.%1(): This object is not a KvSpatialIndexPro")
                                .arg(f == Destroy ? QStringLiteral("KvSpatialIndexPro") : name)
                     << QStringLiteral("self is NULL");
        }
    } else if (!unclear) {
        switch (f) {
        case AddToIndex:
        case RemoveFromIndex:
            if (argc == 8 && numbers(0, 7)) {
                runs = true;
            } else if (argc == 3 && numbers(0, 1) && isObjectArgument(args[2])) {
                const Casted box = plainCast(args[2].obj, TargetBox);
                if (box.kind == Cast::Null)
                    expected << QStringLiteral("KvSpatialIndexPro: Argument 2 is not of type KvBox.");
                else if (box.kind != Cast::Pointer)
                    unclear = true;
                else
                    runs = true;
            } else {
                expected << wrong;
            }
            break;
        case Clear:
        case Create:
            if (argc == 0)
                runs = true;
            else
                expected << wrong;
            break;
        case QueryIntersected:
        case QueryContained:
            if (argc == 6 && numbers(0, 5)) {
                runs = true;
            } else if (argc == 7 && numbers(0, 5) && isObjectArgument(args[6])) {
                visitorReport(6, QStringLiteral("KvSpatialIndexPro: Argument 6 is not of type KvSpatialIndexVisitor *KvSpatialIndexVisitor *."),
                              expected, unclear);
                runs = expected.isEmpty();
            } else {
                expected << wrong;
            }
            break;
        case QueryNearestNeighbor:
            if ((argc == 4 && numbers(0, 3)) || (argc == 3 && numbers(0, 2))) {
                runs = true;
            } else if (argc == 5 && numbers(0, 3) && isObjectArgument(args[4])) {
                visitorReport(4, QStringLiteral("KvSpatialIndexPro: Argument 4 is not of type KvSpatialIndexVisitor *KvSpatialIndexVisitor *."),
                              expected, unclear);
                runs = expected.isEmpty();
            } else {
                expected << wrong;
            }
            break;
        default:
            runs = true;
            break;
        }
    }

    QScriptValueList list;
    for (const Val &a : args)
        list.append(a.value);
    if (tracing) {
        QStringList shown;
        for (const Val &a : args)
            shown.append(a.value.toString());
        std::fprintf(stderr, "%d: %s on object %d (%s) with (%s)%s\n", m_step, functionNames[f],
                     receiver.obj, qPrintable(receiver.value.toString()),
                     qPrintable(shown.join(QStringLiteral(", "))), unclear ? " unclear" : "");
    }
    const int live = liveIndexes();
    reports.clear();
    const QScriptValue result = m_functions[f].call(receiver.value, list);
    const QString what = name + QStringLiteral(" with %1 arguments").arg(argc);

    if (unclear) {
        // Only the native count can be trusted: a create may have made one.
        if (f == Create && !m_engine.hasUncaughtException()
            && qscriptvalue_cast<KvSpatialIndex *>(result) && liveIndexes() == live + 1) {
            Native n;
            n.created = true;
            n.owner = int(m_objs.size());
            m_natives.push_back(n);
            addVal(result, addObj(objOf(Variant::IndexPtr, int(m_natives.size()) - 1, m_hostIndexProto)));
        } else if (liveIndexes() != live) {
            fail(what + QStringLiteral(": changed the number of native indexes"), m_step);
        }
        m_engine.clearExceptions();
        return;
    }

    expectReports(expected, what);
    if (!runs) {
        if (liveIndexes() != live)
            fail(what + QStringLiteral(": a refused call changed the number of native indexes"), m_step);
        m_engine.clearExceptions();
        return;
    }

    // The results, by function; the ones that are objects join the pool.
    Obj plain;
    plain.proto = m_objectProto;
    switch (f) {
    case ToString: {
        const QString text = result.toString();
        const bool zero = text == QLatin1String("KvSpatialIndexPro(0x0)");
        if (self.kind == Cast::Pointer ? zero || !text.startsWith(QLatin1String("KvSpatialIndexPro(0x"))
                                       : !zero)
            fail(QStringLiteral("toString gave ") + text, m_step);
        break;
    }
    case Destroy: {
        if (!result.isUndefined() || liveIndexes() != live - 1)
            fail(QStringLiteral("destroy did not delete one native index"), m_step);
        m_natives[size_t(self.native)].alive = false;
        // The receiver is demoted to a plain object without prototype.
        Obj &r = m_objs[size_t(receiver.obj)];
        r.variant = Variant::None;
        r.native = -1;
        r.proto = -1;
        break;
    }
    case GetKvSpatialIndex:
    case GetKvRequireHeap: {
        const Casted of = plainCast(receiver.obj, TargetIndex);
        Obj alias;
        alias.variant = f == GetKvSpatialIndex ? Variant::IndexPtr : Variant::HeapPtr;
        alias.proto = f == GetKvSpatialIndex ? m_hostIndexProto : m_emptyRoot;
        if (of.kind == Cast::Pointer || of.kind == Cast::Dangling)
            alias.native = of.native;
        else if (of.kind == Cast::Unclear)
            break; // an alias of something unknown stays out of the pool
        // The engine hands a null pointer over as the null value.
        if (alias.native < 0) {
            if (!result.isNull())
                fail(name + QStringLiteral(" of no index gave no null"), m_step);
            addVal(result, -1);
            break;
        }
        addVal(result, addObj(alias));
        break;
    }
    case GetClassName:
        if (result.toString() != QLatin1String("KvSpatialIndexPro"))
            fail(QStringLiteral("getClassName gave ") + result.toString(), m_step);
        break;
    case GetBaseClasses:
        if (result.property(QStringLiteral("length")).toInt32() != 2
            || result.property(0).toString() != QLatin1String("KvSpatialIndex")
            || result.property(1).toString() != QLatin1String("KvRequireHeap"))
            fail(QStringLiteral("getBaseClasses gave ") + result.toString(), m_step);
        addVal(result, addObj(objOf(Variant::None, -1, m_arrayProto)));
        break;
    case Create: {
        if (liveIndexes() != live + 1 || !qscriptvalue_cast<KvSpatialIndex *>(result))
            fail(QStringLiteral("create gave no new index"), m_step);
        Native n;
        n.created = true;
        n.owner = int(m_objs.size());
        m_natives.push_back(n);
        addVal(result, addObj(objOf(Variant::IndexPtr, int(m_natives.size()) - 1, m_hostIndexProto)));
        break;
    }
    case Clear:
    case AddToIndex:
        if (!result.isUndefined())
            fail(what + QStringLiteral(" did not give undefined"), m_step);
        break;
    case RemoveFromIndex:
        if (!result.isBool())
            fail(QStringLiteral("removeFromIndex did not give a boolean"), m_step);
        break;
    case QueryNearestNeighbor:
        if (argc == 3) {
            if (!result.isArray() || result.property(QStringLiteral("length")).toInt32() != 2
                || !result.property(0).isNumber() || !result.property(1).isNumber())
                fail(QStringLiteral("the single nearest query gave no pair"), m_step);
            addVal(result, addObj(objOf(Variant::None, -1, m_arrayProto)));
            break;
        }
        Q_FALLTHROUGH();
    case QueryIntersected:
    case QueryContained:
        if (!result.isObject())
            fail(what + QStringLiteral(" gave no result object"), m_step);
        addVal(result, addObj(plain));
        break;
    }
    if (f != Destroy && f != Create && liveIndexes() != live)
        fail(what + QStringLiteral(" changed the number of native indexes"), m_step);
    m_engine.clearExceptions();
}

// An object of the script's own making: getBaseClasses of some form, and accessors.
void Harness::craft()
{
    Obj o;
    const Val &base = pick();
    // Mostly a plain object; sometimes a box or a visitor, variants that take properties too.
    QScriptValue value;
    const int form = m_in.byte() % 4;
    if (form == 1) {
        value = m_engine.evaluate(QStringLiteral("new KvBox(1, 1, 0, 3, 3, 0)"));
        o.variant = Variant::Box;
        o.proto = m_boxProto;
    } else if (form == 2) {
        value = m_engine.evaluate(QStringLiteral("new KvSpatialIndexVisitor()"));
        o.variant = Variant::Visitor;
        o.proto = m_visitorProto;
    } else {
        value = m_engine.newObject();
        o.proto = m_objectProto;
        if (base.obj >= 0 && !m_objs[size_t(base.obj)].qobject && m_in.byte() % 2) {
            value.setPrototype(base.value);
            o.proto = base.obj;
        }
    }

    static const char *const candidates[] = {"KvSpatialIndexPro", "KvSpatialIndex", "KvRequireHeap",
                                            "KvSpatialIndexVisitor", "Thing", "", "ClassName"};
    switch (m_in.byte() % 6) {
    case 0:
        break; // no getBaseClasses of its own
    case 1:
        o.baseClasses = BaseClasses::NotAFunction;
        value.setProperty(QStringLiteral("getBaseClasses"), QScriptValue(5));
        break;
    case 2:
        o.baseClasses = BaseClasses::Throws;
        value.setProperty(QStringLiteral("getBaseClasses"), m_thrower);
        break;
    default: {
        o.baseClasses = BaseClasses::Names;
        const int n = m_in.byte() % 5;
        QScriptValue array = m_engine.newArray(uint(n));
        for (int i = 0; i < n; ++i) {
            const QString name = QString::fromLatin1(candidates[m_in.byte() % 7]);
            o.names.append(name);
            array.setProperty(quint32(i), name);
        }
        value.setProperty(QStringLiteral("getBaseClasses"), returning(array));
        break;
    }
    }
    // Accessors mostly for the names getBaseClasses gives, and mostly returning an instance
    // or a visitor, so that the search through them finds something now and then.
    const int accessors = m_in.byte() % 4;
    for (int i = 0; i < accessors; ++i) {
        QString name = QString::fromLatin1(candidates[m_in.byte() % 7]);
        if (!o.names.isEmpty() && m_in.byte() < 180)
            name = o.names[m_in.byte() % o.names.size()];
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
        value.setProperty(name, returning(m_pool[size_t(target)].value));
        o.accessors[name] = {Accessor::Value, target};
    }
    addVal(value, addObj(o));
}

// Object.create(p) for a pool value p.
void Harness::derive()
{
    const Val &p = pick();
    if (p.obj < 0 || m_objs[size_t(p.obj)].qobject)
        return;
    QScriptValue value = m_engine.newObject();
    value.setPrototype(p.value);
    Obj o;
    o.proto = p.obj;
    addVal(value, addObj(o));
}

// A new prototype for an object of the pool, instances and variants included.
void Harness::reprototype()
{
    const int target = pickIndex();
    const int proto = pickIndex();
    const int t = m_pool[size_t(target)].obj;
    const int p = m_pool[size_t(proto)].obj;
    // The built-in objects and wrapped QObjects keep theirs.
    if (t < 0 || t <= m_classProto || m_objs[size_t(t)].qobject)
        return;
    if (p >= 0 && m_objs[size_t(p)].qobject)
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
    const Val &v = pick();
    if (v.obj < 0 || m_objs[size_t(v.obj)].qobject || m_objs[size_t(v.obj)].proto < 0)
        return;
    addVal(v.value.prototype(), m_objs[size_t(v.obj)].proto);
}

void Harness::operation()
{
    const int op = m_in.byte() % 12;
    if (tracing && op >= 1 && op <= 3)
        std::fprintf(stderr, "%d: %s\n", m_step, op == 1 ? "craft" : op == 2 ? "derive" : "prototype");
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
    case 3:
        if (m_in.byte() % 2)
            reprototype();
        else
            prototypeOf();
        break;
    default:
        callFunction();
        break;
    }
}

// Every native index that still lives is destroyed the way its kind is: an instance by the
// class's destroy, a created index by the host's.
void Harness::cleanUp()
{
    for (size_t i = 0; i < m_natives.size(); ++i) {
        Native &n = m_natives[i];
        if (!n.alive)
            continue;
        const Obj &owner = m_objs[size_t(n.owner)];
        const int live = liveIndexes();
        reports.clear();
        QScriptValue holder;
        for (const Val &v : m_pool) {
            if (v.obj == n.owner)
                holder = v.value;
        }
        if (n.created)
            m_hostDestroy.call(holder);
        else if (owner.variant == Variant::Instance && owner.native == int(i))
            m_functions[Destroy].call(holder);
        if (m_engine.hasUncaughtException() || liveIndexes() != live - 1)
            fail(QStringLiteral("a native index could not be destroyed at the end"), m_step);
        n.alive = false;
        m_engine.clearExceptions();
    }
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
