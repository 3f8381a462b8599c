// Script-call benchmark: what a script pays to call the index's script methods, in an engine
// set up as the host sets it up (its script layer, then the plug-in module loaded through
// Qt's plug-in loader and registered through its plug-in interface).
//
//   kvscriptbench [--kv-calls=N] [benchmark flags]
//   kvscriptbench --kv-profile=<case>[/floor|/reading|/result|/both|/calling] [--kv-calls=N]
//   kvscriptbench --kv-profile=empty [--kv-calls=N]
//       (one loop of the wrapper, of a floor or the empty loop, for callgrind)
//
// Every case runs a script loop of N calls, as scripts call methods, three ways:
//   wrapper  the method of the script class;
//   floor    a trivial native function registered through KvEcmaHelper::registerFunction
//            on a prototype object, called on an object of that prototype with the same
//            arguments (so the engine's call and argument passing alone); the same floor
//            taking its receiver and reading and converting its arguments ("reading"); the
//            same floor returning the script value of the call's native result, made from a
//            copy kept aside ("result"); both in one call ("both"): what Qt Script's API and
//            the host's conversions cost any wrapper; and the same floor making the call's
//            native call, once per script call ("calling"), where the native call runs as
//            cold as it does inside a wrapper;
//   native   the same calls in C++ on the same index, through its virtual operations.
// An empty script loop is measured too; script_report.py subtracts it from the wrapper and
// the floors and writes the table with the binding's own share per case: the wrapper less
// the reading with the result and what the native call adds to the floor.
#include <kvbox.h>
#include <kvecmahelper.h>
#include <kvecmahost.h>
#include <kvplugininterface.h>
#include <kvspatialindex.h>

#include "datasets.h"
#include "plugin_module.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <QCoreApplication>
#include <QDir>
#include <QHash>
#include <QLibrary>
#include <QPluginLoader>
#include <QScriptContext>
#include <QScriptEngine>
#include <QScriptValue>
#include <QScriptValueIterator>
#include <QVariant>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

Q_DECLARE_METATYPE(KvSpatialIndex *)
// The host's name for a query result, so that the result floor converts it as the host does.
typedef QMap<int, QSet<int>> _KvMapIntSetInt;
Q_DECLARE_METATYPE(_KvMapIntSetInt)

namespace {

constexpr std::size_t IndexSize = 10000;
int g_calls = 1000; // calls per script loop, one benchmark iteration

QScriptEngine *g_engine = nullptr;
QScriptValue g_index; // the script's instance, on the drawing
QScriptValue g_empty; // an empty instance, for clear
QScriptValue g_box; // a KvBox value of the host's script layer
QScriptValue g_floorObject; // receiver of the floor function
QScriptValue g_emptyLoop;
KvSpatialIndex *g_native = nullptr; // the same index as g_index
KvSpatialIndex *g_nativeEmpty = nullptr;

// The added and removed entry: a short segment like most of the drawing's, beside it, so
// that the removals find it without opening the drawing's nodes.
const KvBox entryBox(-500, -500, 0, -460, -500, 0);

QScriptValue trivial(QScriptContext *, QScriptEngine *engine)
{
    return engine->undefinedValue();
}

// What the result floor returns: the script value of the running case's native result.
std::function<QScriptValue(QScriptEngine *)> g_result;

QScriptValue result(QScriptContext *, QScriptEngine *engine)
{
    return g_result ? g_result(engine) : engine->undefinedValue();
}

// What the calling floor runs: the running case's native call.
std::function<void()> g_call;

QScriptValue calling(QScriptContext *, QScriptEngine *engine)
{
    if (g_call)
        g_call();
    return engine->undefinedValue();
}

// What any wrapper must do besides the floor: take its receiver, read each argument once
// and convert it (a number to a double, a box to its variant).
void readArguments(QScriptContext *context)
{
    const QScriptValue receiver = context->thisObject();
    benchmark::DoNotOptimize(receiver.isVariant());
    const int count = context->argumentCount();
    if (count > 0) {
        const QScriptValue arguments = context->argumentsObject();
        for (int i = 0; i < count; ++i) {
            const QScriptValue argument = arguments.property(quint32(i));
            if (argument.isNumber()) {
                benchmark::DoNotOptimize(argument.toNumber());
            } else if (argument.isVariant()) {
                // A box: its variant, the least Qt Script gives to read a native value by.
                const QVariant value = argument.toVariant();
                benchmark::DoNotOptimize(value.userType());
                benchmark::DoNotOptimize(value.constData());
            }
        }
    }
}

// The floor with the reading alone. Not the figure of merit's floor; it shows how much of a
// wrapper the engine's receiver and argument values take.
QScriptValue reading(QScriptContext *context, QScriptEngine *engine)
{
    readArguments(context);
    return engine->undefinedValue();
}

// The reading and the result in one call, as a wrapper has them: the argument values and
// the result's script values then share the script heap and glibc's, which costs more than
// the two floors apart.
QScriptValue readingResult(QScriptContext *context, QScriptEngine *engine)
{
    readArguments(context);
    return g_result ? g_result(engine) : engine->undefinedValue();
}

QScriptValue evaluate(const QString &program)
{
    const QScriptValue value = g_engine->evaluate(program);
    if (g_engine->hasUncaughtException()) {
        std::fprintf(stderr, "kvscriptbench: %s\n  in %s\n",
                     qPrintable(g_engine->uncaughtException().toString()), qPrintable(program));
        std::exit(2);
    }
    return value;
}

KvSpatialIndex *nativeOf(const QScriptValue &instance)
{
    const QScriptValue base = instance.property(QStringLiteral("getKvSpatialIndex")).call(instance);
    return base.toVariant().value<KvSpatialIndex *>();
}

// A coordinate as script text that reads back as the same double.
QString text(double value)
{
    return QString::number(value, 'g', 17);
}

void setUp()
{
    g_engine = new QScriptEngine;
    KvEcmaHost::setUpEngine(g_engine);
    KvPluginInterface *plugin = loadPluginModule(QStringLiteral(KV_PLUGIN_DIR), "kvscriptbench");
    plugin->registerScriptExtensions(g_engine);

    QScriptValue floorPrototype = g_engine->newObject();
    KvEcmaHelper::registerFunction(g_engine, &floorPrototype, trivial, QStringLiteral("trivial"));
    KvEcmaHelper::registerFunction(g_engine, &floorPrototype, reading, QStringLiteral("reading"));
    KvEcmaHelper::registerFunction(g_engine, &floorPrototype, result, QStringLiteral("result"));
    KvEcmaHelper::registerFunction(g_engine, &floorPrototype, readingResult,
                                   QStringLiteral("both"));
    KvEcmaHelper::registerFunction(g_engine, &floorPrototype, calling, QStringLiteral("calling"));
    g_floorObject = g_engine->newObject();
    g_floorObject.setPrototype(floorPrototype);

    g_index = evaluate(QStringLiteral("new KvSpatialIndexPro()"));
    g_empty = evaluate(QStringLiteral("new KvSpatialIndexPro()"));
    g_box = evaluate(QStringLiteral("new KvBox(%1, %2, %3, %4, %5, %6)")
                             .arg(text(entryBox.x1()), text(entryBox.y1()), text(entryBox.z1()),
                                  text(entryBox.x2()), text(entryBox.y2()), text(entryBox.z2())));
    g_native = nativeOf(g_index);
    g_nativeEmpty = nativeOf(g_empty);
    if (!g_native || !g_nativeEmpty) {
        std::fprintf(stderr, "kvscriptbench: no native index behind the script instance\n");
        std::exit(2);
    }
    const KvBench::Dataset data = KvBench::makeDrawing(IndexSize);
    for (const KvBench::Entry &e : data.entries)
        g_native->addToIndex(e.id, e.pos, e.box.minX, e.box.minY, 0, e.box.maxX, e.box.maxY, 0);
    g_emptyLoop
            = evaluate(QStringLiteral("(function (o, box, n) { for (var i = 0; i < n; ++i) {} })"));
}

int hitsOf(const QMap<int, QSet<int>> &map)
{
    int hits = 0;
    for (const QSet<int> &positions : map)
        hits += positions.size();
    return hits;
}

// One wrapper of the script class with its script call, its native equivalent and what
// keeps the index unchanged from one loop to the next.
struct Case
{
    std::string name;
    QString call; // the script statement in the loop; o is the receiver, box a KvBox
    std::function<void()> native; // one native call, the same operation on the same index; or none
    std::function<void(int)> before; // untimed, before a loop of n calls
    std::function<void(int)> after; // untimed, after it
    bool onEmpty = false; // the receiver is the empty index
};

// Per case, the script value of the call's native result as the wrapper makes it; none
// when the call returns undefined.
std::map<std::string, std::function<QScriptValue(QScriptEngine *)>> g_scriptResults;

QString windowArgs(const KvBench::Box &b)
{
    return QStringLiteral("%1, %2, 0, %3, %4, 0")
            .arg(text(b.minX), text(b.minY), text(b.maxX), text(b.maxY));
}

// A window of the drawing's set with about ten hits, and one outside every entry.
KvBench::Box g_window;
KvBench::Box g_containWindow;
const KvBench::Box noHitWindow{-2000, -2000, -1000, -1000};
KvBench::Point g_point;

void pickQueries()
{
    const KvBench::Dataset data = KvBench::makeDrawing(IndexSize);
    auto closestToTen = [](const std::vector<KvBench::Box> &boxes, bool contained) {
        KvBench::Box best = boxes.front();
        int bestDistance = 1 << 30;
        for (std::size_t i = 0; i < boxes.size() && i < 200; ++i) {
            const KvBench::Box &b = boxes[i];
            const int hits = hitsOf(
                    contained ? g_native->queryContained(b.minX, b.minY, 0, b.maxX, b.maxY, 0)
                              : g_native->queryIntersected(b.minX, b.minY, 0, b.maxX, b.maxY, 0));
            if (std::abs(hits - 10) < bestDistance) {
                bestDistance = std::abs(hits - 10);
                best = b;
            }
        }
        return best;
    };
    g_window = closestToTen(data.windows, false);
    g_containWindow = closestToTen(data.containWindows, true);
    g_point = data.points.front();
}

void addEntries(int n)
{
    for (int i = 0; i < n; ++i)
        g_native->addToIndex(7, 0, entryBox);
}

void removeEntries(int n)
{
    for (int i = 0; i < n; ++i)
        g_native->removeFromIndex(7, 0, entryBox);
}

std::vector<Case> makeCases()
{
    const KvBox &e = entryBox;
    const QString entry8 = QStringLiteral("7, 0, %1, %2, %3, %4, %5, %6")
                                   .arg(text(e.x1()), text(e.y1()), text(e.z1()), text(e.x2()),
                                        text(e.y2()), text(e.z2()));
    const KvBench::Box w = g_window;
    const KvBench::Box c = g_containWindow;
    const KvBench::Box none = noHitWindow;
    const KvBench::Point p = g_point;
    const QString point = QStringLiteral("%1, %2, 0").arg(text(p.x), text(p.y));
    KvSpatialIndex *const index = g_native;
    std::vector<Case> cases;
    // No native operation behind these two: all they do is the wrapper's.
    cases.push_back({"getClassName", QStringLiteral("o.getClassName()"), {}, {}, {}});
    cases.push_back({"toString", QStringLiteral("o.toString()"), {}, {}, {}});
    cases.push_back({"addToIndex_8",
                     QStringLiteral("o.addToIndex(%1)").arg(entry8),
                     [index, e] {
                         index->addToIndex(7, 0, e.x1(), e.y1(), e.z1(), e.x2(), e.y2(), e.z2());
                     },
                     {},
                     removeEntries});
    cases.push_back({"addToIndex_box",
                     QStringLiteral("o.addToIndex(7, 0, box)"),
                     [index, e] { index->addToIndex(7, 0, e); },
                     {},
                     removeEntries});
    cases.push_back({"removeFromIndex_8",
                     QStringLiteral("o.removeFromIndex(%1)").arg(entry8),
                     [index, e] {
                         benchmark::DoNotOptimize(index->removeFromIndex(
                                 7, 0, e.x1(), e.y1(), e.z1(), e.x2(), e.y2(), e.z2()));
                     },
                     addEntries,
                     {}});
    cases.push_back(
            {"clear", QStringLiteral("o.clear()"), [] { g_nativeEmpty->clear(); }, {}, {}, true});
    // Created by the script class's create, destroyed by the host layer's KvSpatialIndex.
    cases.push_back({"create_destroy",
                     QStringLiteral("o.create().destroy()"),
                     [index] { delete index->create(); },
                     {},
                     {}});
    cases.push_back({"queryIntersected_none",
                     QStringLiteral("o.queryIntersected(%1)").arg(windowArgs(none)),
                     [index, none] {
                         benchmark::DoNotOptimize(index->queryIntersected(none.minX, none.minY, 0,
                                                                          none.maxX, none.maxY, 0));
                     },
                     {},
                     {}});
    cases.push_back({"queryIntersected_10",
                     QStringLiteral("o.queryIntersected(%1)").arg(windowArgs(w)),
                     [index, w] {
                         benchmark::DoNotOptimize(
                                 index->queryIntersected(w.minX, w.minY, 0, w.maxX, w.maxY, 0));
                     },
                     {},
                     {}});
    cases.push_back({"queryContained_10",
                     QStringLiteral("o.queryContained(%1)").arg(windowArgs(c)),
                     [index, c] {
                         benchmark::DoNotOptimize(
                                 index->queryContained(c.minX, c.minY, 0, c.maxX, c.maxY, 0));
                     },
                     {},
                     {}});
    cases.push_back(
            {"queryNearestNeighbor_k1",
             QStringLiteral("o.queryNearestNeighbor(1, %1)").arg(point),
             [index, p] { benchmark::DoNotOptimize(index->queryNearestNeighbor(1u, p.x, p.y, 0)); },
             {},
             {}});
    cases.push_back(
            {"queryNearestNeighbor_single",
             QStringLiteral("o.queryNearestNeighbor(%1)").arg(point),
             [index, p] { benchmark::DoNotOptimize(index->queryNearestNeighbor(p.x, p.y, 0)); },
             {},
             {}});

    // Each result as the wrapper returns it, from a copy of the native answer.
    const auto text = [](const QString &value) {
        return [value](QScriptEngine *) { return QScriptValue(value); };
    };
    const auto map = [](const _KvMapIntSetInt &value) {
        return [value](QScriptEngine *engine) {
            qMetaTypeId<QSet<int>>();
            return engine->toScriptValue(value);
        };
    };
    const QPair<int, int> nearest = index->queryNearestNeighbor(p.x, p.y, 0);
    const KvBench::Box contain = g_containWindow;
    for (const Case &c : cases) {
        if (c.name == "getClassName")
            g_scriptResults[c.name] = text(QStringLiteral("KvSpatialIndexPro"));
        else if (c.name == "toString")
            g_scriptResults[c.name] = text(g_index.toString());
        else if (c.name == "removeFromIndex_8")
            g_scriptResults[c.name] = [](QScriptEngine *) { return QScriptValue(true); };
        else if (c.name == "queryIntersected_none")
            g_scriptResults[c.name] = map(
                    index->queryIntersected(none.minX, none.minY, 0, none.maxX, none.maxY, 0));
        else if (c.name == "queryIntersected_10")
            g_scriptResults[c.name]
                    = map(index->queryIntersected(w.minX, w.minY, 0, w.maxX, w.maxY, 0));
        else if (c.name == "queryContained_10")
            g_scriptResults[c.name] = map(index->queryContained(contain.minX, contain.minY, 0,
                                                                contain.maxX, contain.maxY, 0));
        else if (c.name == "queryNearestNeighbor_k1")
            g_scriptResults[c.name] = map(index->queryNearestNeighbor(1u, p.x, p.y, 0));
        else if (c.name == "create_destroy")
            // create's value, the host's conversion of an index kept aside (a new value each
            // time, as create's is), and destroy's undefined: the floor runs twice a loop.
            g_scriptResults[c.name]
                    = [kept = g_nativeEmpty, made = false](QScriptEngine *engine) mutable {
                          made = !made;
                          return made ? engine->toScriptValue(kept) : engine->undefinedValue();
                      };
        else if (c.name == "queryNearestNeighbor_single")
            g_scriptResults[c.name] = [nearest](QScriptEngine *engine) {
                return engine->toScriptValue(QVariantList{nearest.first, nearest.second});
            };
    }
    return cases;
}

// The floor's call passes what the wrapper's passes; create+destroy makes two calls.
QString floorCall(const Case &c, const QString &function)
{
    if (c.name == "create_destroy")
        return QStringLiteral("o.%1(); o.%1()").arg(function);
    QString call = c.call;
    call.replace(call.indexOf(QLatin1Char('.')) + 1,
                 call.indexOf(QLatin1Char('(')) - call.indexOf(QLatin1Char('.')) - 1, function);
    return call;
}

QScriptValue loopOf(const QString &statement)
{
    return evaluate(QStringLiteral("(function (o, box, n) { for (var i = 0; i < n; ++i) { %1; } })")
                            .arg(statement));
}

void runLoop(benchmark::State &state, const QScriptValue &loop, const QScriptValue &receiver,
             const Case *c)
{
    const QScriptValueList args{receiver, g_box, QScriptValue(g_calls)};
    for (auto _ : state) {
        if (c && c->before) {
            state.PauseTiming();
            c->before(g_calls);
            state.ResumeTiming();
        }
        QScriptValue(loop).call(QScriptValue(), args);
        if (c && c->after) {
            state.PauseTiming();
            c->after(g_calls);
            state.ResumeTiming();
        }
    }
    if (g_engine->hasUncaughtException()) {
        state.SkipWithError(qPrintable(g_engine->uncaughtException().toString()));
        g_engine->clearExceptions();
    }
    state.counters["ops"] = g_calls;
}

void runNative(benchmark::State &state, const Case &c)
{
    for (auto _ : state) {
        if (c.before) {
            state.PauseTiming();
            c.before(g_calls);
            state.ResumeTiming();
        }
        for (int i = 0; i < g_calls; ++i)
            c.native();
        if (c.after) {
            state.PauseTiming();
            c.after(g_calls);
            state.ResumeTiming();
        }
    }
    state.counters["ops"] = g_calls;
}

// The entries that the native query of a query case finds.
int nativeHits(const std::string &name)
{
    const KvBench::Box &w = name == "queryIntersected_10" ? g_window : noHitWindow;
    const KvBench::Box &c = g_containWindow;
    if (name == "queryContained_10")
        return hitsOf(g_native->queryContained(c.minX, c.minY, 0, c.maxX, c.maxY, 0));
    if (name == "queryNearestNeighbor_k1")
        return hitsOf(g_native->queryNearestNeighbor(1u, g_point.x, g_point.y, 0));
    return hitsOf(g_native->queryIntersected(w.minX, w.minY, 0, w.maxX, w.maxY, 0));
}

// The script answers as the native call does, and leaves the index as it was.
bool check(const std::vector<Case> &cases)
{
    bool ok = true;
    const int sizeBefore = hitsOf(g_native->queryIntersected(-1e9, -1e9, 0, 1e9, 1e9, 0));
    for (const Case &c : cases) {
        const QScriptValue receiver = c.onEmpty ? g_empty : g_index;
        QScriptValue f = evaluate(QStringLiteral("(function (o, box) { return %1; })").arg(c.call));
        if (c.before)
            c.before(1);
        const QScriptValue result = f.call(QScriptValue(), QScriptValueList{receiver, g_box});
        if (c.after)
            c.after(1);
        if (g_engine->hasUncaughtException()) {
            std::fprintf(stderr, "kvscriptbench: %s raised %s\n", c.name.c_str(),
                         qPrintable(g_engine->uncaughtException().toString()));
            g_engine->clearExceptions();
            ok = false;
        }
        if (c.name.rfind("query", 0) == 0 && c.name != "queryNearestNeighbor_single") {
            int hits = 0;
            QScriptValueIterator it(result);
            while (it.hasNext()) {
                it.next();
                hits += it.value().property(QStringLiteral("length")).toInt32();
            }
            const int expected = nativeHits(c.name);
            std::fprintf(stderr, "kvscriptbench: %s: %d hits, native %d\n", c.name.c_str(), hits,
                         expected);
            if (hits != expected || (c.name == "queryIntersected_none") != (hits == 0))
                ok = false;
        }
        if (c.name == "removeFromIndex_8" && !result.toBool())
            ok = false;
    }
    if (hitsOf(g_native->queryIntersected(-1e9, -1e9, 0, 1e9, 1e9, 0)) != sizeBefore) {
        std::fprintf(stderr, "kvscriptbench: the index changed\n");
        ok = false;
    }
    return ok;
}

// One loop before the counted one, so that the counted one meets glibc's heap as the previous
// loop left it; evaluate() does not go through QScriptValue::call, which callgrind counts
// from. The counted loop then starts on a collected script heap: otherwise a collection,
// hundreds of instructions a call, falls into one loop and not the next as what ran before
// it changes.
void warmUp(const QScriptValue &loop, const QScriptValue &receiver)
{
    QScriptValue global = g_engine->globalObject();
    global.setProperty(QStringLiteral("kvWarmLoop"), loop);
    global.setProperty(QStringLiteral("kvWarmReceiver"), receiver);
    global.setProperty(QStringLiteral("kvWarmBox"), g_box);
    evaluate(QStringLiteral("kvWarmLoop(kvWarmReceiver, kvWarmBox, %1)").arg(g_calls));
    for (const char *name : {"kvWarmLoop", "kvWarmReceiver", "kvWarmBox"})
        global.setProperty(QLatin1String(name), QScriptValue());
}

void registerBenchmarks(const std::vector<Case> &cases)
{
    benchmark::RegisterBenchmark("script/empty_loop/loop", [](benchmark::State &s) {
        runLoop(s, g_emptyLoop, g_floorObject, nullptr);
    });
    for (const Case &c : cases) {
        const QScriptValue receiver = c.onEmpty ? g_empty : g_index;
        const QScriptValue wrapper = loopOf(c.call);
        const QScriptValue floor = loopOf(floorCall(c, QStringLiteral("trivial")));
        const QScriptValue readingFloor = loopOf(floorCall(c, QStringLiteral("reading")));
        const QScriptValue callingFloor = loopOf(floorCall(c, QStringLiteral("calling")));
        const Case *cp = &c;
        // The floor changes nothing, so it needs nothing restored.
        benchmark::RegisterBenchmark(
                ("script/" + c.name + "/floor").c_str(),
                [floor](benchmark::State &s) { runLoop(s, floor, g_floorObject, nullptr); });
        benchmark::RegisterBenchmark(("script/" + c.name + "/reading").c_str(),
                                     [readingFloor](benchmark::State &s) {
                                         runLoop(s, readingFloor, g_floorObject, nullptr);
                                     });
        // The floors that return the call's result, made from the copy kept aside.
        for (const char *name : {"result", "both"}) {
            const QScriptValue loop = loopOf(floorCall(c, QLatin1String(name)));
            benchmark::RegisterBenchmark(("script/" + c.name + "/" + name).c_str(),
                                         [loop, cp](benchmark::State &s) {
                                             g_result = g_scriptResults[cp->name];
                                             runLoop(s, loop, g_floorObject, nullptr);
                                             g_result = nullptr;
                                         });
        }
        benchmark::RegisterBenchmark(("script/" + c.name + "/wrapper").c_str(),
                                     [wrapper, receiver, cp](benchmark::State &s) {
                                         runLoop(s, wrapper, receiver, cp);
                                     });
        // The native call from script changes the index as the wrapper does, so it is
        // restored as the wrapper's is.
        if (c.native)
            benchmark::RegisterBenchmark(("script/" + c.name + "/calling").c_str(),
                                         [callingFloor, cp](benchmark::State &s) {
                                             g_call = cp->native;
                                             runLoop(s, callingFloor, g_floorObject, cp);
                                             g_call = nullptr;
                                         });
        if (c.native)
            benchmark::RegisterBenchmark(("script/" + c.name + "/native").c_str(),
                                         [cp](benchmark::State &s) { runNative(s, *cp); });
    }
}

// Counts that differed from one process to the next by hundreds of instructions a call came
// from Qt's random hash seed and from glibc's heap, which trims itself and moves its mmap
// threshold as it goes. Both are fixed here, so that the wrapper and its floors, each
// measured in a process of its own, meet the same heap.
void fixProcessState()
{
    qSetGlobalQHashSeed(0);
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
    mallopt(M_TOP_PAD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
}

} // namespace

int main(int argc, char **argv)
{
    fixProcessState();
    QCoreApplication app(argc, argv);
    std::string profile;
    std::vector<char *> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--kv-calls=", 11) == 0)
            g_calls = std::atoi(argv[i] + 11);
        else if (std::strncmp(argv[i], "--kv-profile=", 13) == 0)
            profile = argv[i] + 13;
        else
            rest.push_back(argv[i]);
    }
    setUp();
    pickQueries();
    static const std::vector<Case> cases = makeCases();
    if (!check(cases)) {
        std::fprintf(stderr, "kvscriptbench: the script calls do not answer as the native ones\n");
        return 1;
    }

    if (!profile.empty()) {
        // <case> runs the wrapper's loop, <case>/floor, <case>/reading, <case>/result,
        // <case>/both and <case>/calling the floors'.
        // "empty" runs the empty loop, whose turns the figures of the others include.
        if (profile == "empty") {
            warmUp(g_emptyLoop, g_floorObject);
            g_engine->collectGarbage();
            QScriptValue(g_emptyLoop)
                    .call(QScriptValue(),
                          QScriptValueList{g_floorObject, g_box, QScriptValue(g_calls)});
            return 0;
        }
        const std::size_t slash = profile.find('/');
        const std::string name = profile.substr(0, slash);
        const std::string floor = slash == std::string::npos ? "" : profile.substr(slash + 1);
        for (const Case &c : cases) {
            if (c.name != name)
                continue;
            const QScriptValue receiver
                    = floor.empty() ? (c.onEmpty ? g_empty : g_index) : g_floorObject;
            if (floor == "result" || floor == "both")
                g_result = g_scriptResults[c.name];
            if (floor == "calling")
                g_call = c.native;
            // The wrapper and the native call change the index, and are undone after each loop.
            const bool changes = floor.empty() || floor == "calling";
            QScriptValue loop = floor.empty()
                    ? loopOf(c.call)
                    : loopOf(floorCall(c,
                                       floor == "floor" ? QStringLiteral("trivial")
                                                        : QString::fromStdString(floor)));
            for (const bool counted : {false, true}) {
                if (changes && c.before)
                    c.before(g_calls);
                if (counted) {
                    g_engine->collectGarbage();
                    loop.call(QScriptValue(),
                              QScriptValueList{receiver, g_box, QScriptValue(g_calls)});
                } else {
                    warmUp(loop, receiver);
                }
                if (changes && c.after)
                    c.after(g_calls);
            }
            return g_engine->hasUncaughtException() ? 1 : 0;
        }
        std::fprintf(stderr, "kvscriptbench: no case %s\n", profile.c_str());
        return 2;
    }

    registerBenchmarks(cases);
    int restCount = int(rest.size());
    benchmark::Initialize(&restCount, rest.data());
    if (benchmark::ReportUnrecognizedArguments(restCount, rest.data()))
        return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
