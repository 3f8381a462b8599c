#pragma once

// The model of the script binding's rules and of the host layer's, for fuzz_script.cpp: what
// every value made is (its variant, its prototype, its getBaseClasses and accessors, whether
// the native index behind it lives), and from that what each call does: whether the
// receiver is accepted, which argument list matches, which reports are made, word for word,
// and what the script code that a search runs changes. The driver makes the values and
// calls, and compares what the engine does with what this predicts.

#include <QScriptValue>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <map>
#include <vector>

class KvSpatialIndex;

namespace KvFuzzScript {

// KV_FUZZ_TRACE=1 writes each operation to standard error, to read a failing input by.
inline const bool tracing = qEnvironmentVariableIsSet("KV_FUZZ_TRACE");

const QString className = QStringLiteral("KvSpatialIndexPro");
const QString selfIsNull = QStringLiteral("self is NULL");

inline QString notAnIndexPro(const QString &name)
{
    return QStringLiteral("KvSpatialIndexPro.%1(): This object is not a KvSpatialIndexPro")
            .arg(name);
}

inline QString notAnIndex(const QString &name)
{
    return QStringLiteral("KvSpatialIndex.%1(): This object is not a KvSpatialIndex").arg(name);
}

const char *const functionNames[] = {"toString",
                                     "destroy",
                                     "getKvSpatialIndex",
                                     "getKvRequireHeap",
                                     "getClassName",
                                     "getBaseClasses",
                                     "create",
                                     "clear",
                                     "addToIndex",
                                     "removeFromIndex",
                                     "queryIntersected",
                                     "queryContained",
                                     "queryNearestNeighbor"};
constexpr int functionCount = 13;
enum Function {
    ToString,
    Destroy,
    GetKvSpatialIndex,
    GetKvRequireHeap,
    GetClassName,
    GetBaseClasses,
    Create,
    Clear,
    AddToIndex,
    RemoveFromIndex,
    QueryIntersected,
    QueryContained,
    QueryNearestNeighbor
};

// Names for getBaseClasses and its accessors: the class's own, others, and the empty one
// that ends the search.
const char *const nameCandidates[] = {"KvSpatialIndexPro",
                                      "KvSpatialIndex",
                                      "KvRequireHeap",
                                      "KvSpatialIndexVisitor",
                                      "Thing",
                                      "",
                                      "ClassName"};

// The host layer's class has the same functions but the two accessors.
const int hostFunctions[] = {ToString,         Destroy,        GetClassName,        GetBaseClasses,
                             Create,           Clear,          AddToIndex,          RemoveFromIndex,
                             QueryIntersected, QueryContained, QueryNearestNeighbor};

// What a value is, as far as the casts of the engine and the binding are concerned.
enum class Variant {
    None, // no variant: plain objects, arrays, functions, wrapped QObjects
    Empty, // a variant holding nothing, the root prototype of every variant
    Instance, // KvSpatialIndexPro*, an instance or the class prototype (null pointer)
    Box, // KvBox by value
    Visitor, // KvSpatialIndexVisitor by value
    IndexPtr, // KvSpatialIndex*, from getKvSpatialIndex or create
    HeapPtr, // KvRequireHeap*, from getKvRequireHeap
};

// What else the constructor asks of an object that is no variant.
enum class Shape {
    Plain, // made by the engine's newObject: may become an instance
    Builtin, // Object.prototype
    Array,
    Function,
    QObject,
    Opaque, // a query result, whose making is the host's: never a constructor's receiver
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
    int value = -1; // for Value, the object it returns (-1: a primitive)
    Effect effect;
};

struct Obj
{
    Variant variant = Variant::None;
    int native = -1; // index into natives for Instance, IndexPtr, HeapPtr; -1 for null
    int proto = -1; // object index, -1 for none
    Shape shape = Shape::Plain;
    // An instance that new made (or that an effect made), whose prototype never changes:
    // the target of effects, whose own search runs no script code.
    bool pinned = false;
    BaseClasses baseClasses = BaseClasses::None;
    Effect baseEffect;
    std::vector<Name> names;
    std::map<QString, Accessor> accessors;
};

inline Obj objOf(Variant variant, int native, int proto, Shape shape = Shape::Plain)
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

// The objects of one input, the native indexes behind them, and the rules.
struct ScriptModel
{
    std::vector<Obj> objs;
    std::vector<bool> alive; // by native index
    // What create made, for the end: a script may lose every value of such an index.
    std::vector<KvSpatialIndex *> created;
    // Instances that script code made while a call was predicted, in order.
    std::vector<int> made;
    // The built-in objects, as the engine and the host's script layer make them.
    int classProto = -1, global = -1, objectProto = -1, hostIndexProto = -1, emptyRoot = -1,
        boxProto = -1, visitorProto = -1, functionProto = -1, arrayProto = -1;
    int step = 0; // the driver's operation, for the trace

    int addObj(const Obj &o)
    {
        objs.push_back(o);
        return int(objs.size()) - 1;
    }
    int addNative(KvSpatialIndex *index = nullptr)
    {
        alive.push_back(true);
        created.push_back(index);
        return int(alive.size()) - 1;
    }
    int live() const;

    // The binding's casts and searches, and the script code they run.
    bool isVariant(int obj) const { return obj >= 0 && objs[size_t(obj)].variant != Variant::None; }
    bool isClassPrototype(int obj) const { return obj == classProto || obj == hostIndexProto; }
    bool isObjectArgument(const Val &v) const
    {
        return v.value.isNull() || isVariant(v.obj)
                || (v.obj >= 0 && objs[size_t(v.obj)].shape == Shape::QObject);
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

    // The constructor.
    bool canHold(int obj) const;
    Prediction predictConstruct(int receiver, int argc) const;

    // A function of the script class: the receiver check (with the search and the script
    // code it runs), then the argument lists, then the visitor's search.
    Prediction predictCall(const Call &call);
    void predictArguments(const Call &call, Prediction &p);
    void predictVisitor(const Call &call, int i, const QString &message, Prediction &p);
    void recordDestroy(int receiver, const Casted &self);

    // A function of the host layer's KvSpatialIndex* class.
    Prediction predictHostCall(const Call &call) const;
};

inline int ScriptModel::live() const
{
    int live = 0;
    for (bool alive : alive)
        live += alive ? 1 : 0;
    return live;
}

// The binding casts a variant by its own type only: a variant that holds a T* itself, or
// a T by value; any other, whatever its prototypes, is cast to nothing. An index that is
// no longer alive is nothing either.
inline Casted ScriptModel::plainCast(int obj, Target target) const
{
    if (obj < 0)
        return {};
    const Obj &o = objs[size_t(obj)];
    const bool hit = (o.variant == Variant::Instance && target == TargetIndex && o.native >= 0
                      && alive[size_t(o.native)])
            || (o.variant == Variant::Box && target == TargetBox)
            || (o.variant == Variant::Visitor && target == TargetVisitor);
    if (!hit)
        return {};
    return {Cast::Pointer, o.native, obj};
}

inline int ScriptModel::lookupBaseClasses(int obj) const
{
    for (int p = obj; p >= 0; p = objs[size_t(p)].proto) {
        if (objs[size_t(p)].baseClasses != BaseClasses::None)
            return p;
    }
    return -1;
}

inline const Accessor *ScriptModel::lookupAccessor(int obj, const QString &name) const
{
    for (int p = obj; p >= 0; p = objs[size_t(p)].proto) {
        const auto it = objs[size_t(p)].accessors.find(name);
        if (it != objs[size_t(p)].accessors.end())
            return &it->second;
    }
    return nullptr;
}

// The binding's search: the value, its prototype, then the accessors that getBaseClasses
// names from its second name on, running their script code as the binding does.
inline Casted ScriptModel::extract(int obj, bool isNull, Target target, Prediction &p)
{
    const Casted own = plainCast(obj, target);
    if (own.kind != Cast::Null || isNull || obj < 0)
        return own;
    const Casted viaProto = plainCast(objs[size_t(obj)].proto, target);
    if (viaProto.kind != Cast::Null)
        return viaProto;
    const int holder = lookupBaseClasses(obj);
    if (holder < 0)
        return {};
    std::vector<Name> names;
    switch (objs[size_t(holder)].baseClasses) {
    case BaseClasses::None:
    case BaseClasses::NotAFunction:
        return {};
    case BaseClasses::Class:
        names = {{QStringLiteral("KvSpatialIndex"), false, {}},
                 {QStringLiteral("KvRequireHeap"), false, {}}};
        break;
    case BaseClasses::Host:
        names = {{QStringLiteral("KvRequireHeap"), false, {}}};
        break;
    case BaseClasses::Names: {
        const Effect e = objs[size_t(holder)].baseEffect;
        names = objs[size_t(holder)].names;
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
        const Casted result = plainCast(a.value, target);
        if (result.kind != Cast::Null)
            return result;
    }
    return {};
}

// What the script code of a crafted function does, in the model; true when it throws.
inline bool ScriptModel::runEffect(const Effect &e, Prediction &p)
{
    if (tracing && (e.action != Action::None || e.throws))
        std::fprintf(stderr, "%d:   script code: action %d on object %d%s\n", step, int(e.action),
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
        const int instance = addObj(objOf(Variant::Instance, addNative(), classProto));
        objs[size_t(instance)].pinned = true;
        made.push_back(instance);
        break;
    }
    case Action::HostDestroy:
        if (liveIndexPtr(e.target)) {
            alive[size_t(objs[size_t(e.target)].native)] = false;
            objs[size_t(e.target)].native = -1;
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
inline void ScriptModel::destroyInScript(int target, Prediction &p)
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
inline void ScriptModel::recordDestroy(int receiver, const Casted &self)
{
    alive[size_t(self.native)] = false;
    Obj &r = objs[size_t(receiver)];
    if (self.holder == receiver) {
        r.proto = -1;
        r.variant = Variant::None;
        r.native = -1;
        return;
    }
    objs[size_t(self.holder)].native = -1;
    if (!isClassPrototype(receiver))
        r.proto = -1;
}

inline bool ScriptModel::liveIndexPtr(int obj) const
{
    if (obj < 0)
        return false;
    const Obj &o = objs[size_t(obj)];
    return o.variant == Variant::IndexPtr && o.native >= 0 && alive[size_t(o.native)];
}

inline bool ScriptModel::areNumbers(const std::vector<Val> &args, int from, int to) const
{
    for (int i = from; i <= to; ++i) {
        if (!isNumber(args[size_t(i)]))
            return false;
    }
    return true;
}

// The constructor on a receiver that is not the global object: an object that holds a live
// index keeps it; one that would lose what it is cannot hold one.
inline bool ScriptModel::canHold(int obj) const
{
    const Obj &o = objs[size_t(obj)];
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

inline Prediction ScriptModel::predictConstruct(int receiver, int argc) const
{
    Prediction p;
    p.refused = true;
    if (receiver < 0 || receiver == global)
        p.reports << QStringLiteral("KvSpatialIndexPro(): Did you forget to construct with 'new'?");
    else if (argc > 0)
        p.reports << QStringLiteral("KvSpatialIndexPro(): no matching constructor found.");
    else if (plainCast(receiver, TargetIndex).kind == Cast::Pointer)
        p.reports << QStringLiteral(
                "KvSpatialIndexPro(): This object already holds a KvSpatialIndexPro.");
    else if (!canHold(receiver))
        p.reports << QStringLiteral(
                "KvSpatialIndexPro(): This object cannot hold a KvSpatialIndexPro.");
    else
        p.refused = false;
    p.runs = !p.refused;
    return p;
}

// The receiver check (with the search and the script code it runs), then the argument lists.
inline Prediction ScriptModel::predictCall(const Call &call)
{
    Prediction p;
    const int f = call.f;
    if (f == GetKvSpatialIndex || f == GetKvRequireHeap || f == GetClassName
        || f == GetBaseClasses) {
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

inline void ScriptModel::predictArguments(const Call &call, Prediction &p)
{
    const std::vector<Val> &args = call.args;
    const int argc = int(args.size());
    const QString wrong
            = QStringLiteral("Wrong number/types of arguments for KvSpatialIndexPro.%1().")
                      .arg(call.name);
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
            predictVisitor(call, 6,
                           QStringLiteral("KvSpatialIndexPro: Argument 6 is not of type "
                                          "KvSpatialIndexVisitor *KvSpatialIndexVisitor *."),
                           p);
        else
            p.reports << wrong;
        break;
    case QueryNearestNeighbor:
        if ((argc == 4 && areNumbers(args, 0, 3)) || (argc == 3 && areNumbers(args, 0, 2)))
            p.runs = true;
        else if (argc == 5 && areNumbers(args, 0, 3) && isObjectArgument(args[4]))
            predictVisitor(call, 4,
                           QStringLiteral("KvSpatialIndexPro: Argument 4 is not of type "
                                          "KvSpatialIndexVisitor *KvSpatialIndexVisitor *."),
                           p);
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
inline void ScriptModel::predictVisitor(const Call &call, int i, const QString &message,
                                        Prediction &p)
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
    else if (!alive[size_t(p.self.native)])
        p.reports << notAnIndexPro(call.name) << selfIsNull;
    else
        p.runs = true;
}

// Its receiver check runs no script code: a KvSpatialIndex* value whose index lives.
inline Prediction ScriptModel::predictHostCall(const Call &call) const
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
            refuse(QStringLiteral("KvSpatialIndex.%1(): Argument %2 is not a KvSpatialIndexVisitor")
                           .arg(call.name)
                           .arg(i));
    };
    auto isBox = [&](int i) {
        return plainCast(args[size_t(i)].obj, TargetBox).kind == Cast::Pointer;
    };
    const QString wrong = QStringLiteral("Wrong number/types of arguments for KvSpatialIndex.%1().")
                                  .arg(call.name);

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
        if ((argc == 8 && areNumbers(args, 0, 7))
            || (argc == 3 && areNumbers(args, 0, 1) && isBox(2)))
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

} // namespace KvFuzzScript
