// Script calls on several threads at once, one engine each: what a call costs on 2, 4 and 8
// threads against what it costs on one, in the same run.
//
//   kvthreadbench [--kv-calls=N] [--kv-rounds=R] [--kv-threads=1,2,4,8] [--kv-filter=TEXT]
//                 [--kv-no-pin] [--kv-out=FILE]
//
// Every thread sets up an engine as the host does (its script layer, then the plug-in module
// loaded once through Qt's plug-in loader and registered through its plug-in interface),
// makes its own index of 1 000 entries and times a script loop of N calls of one statement.
// Threads are pinned to distinct CPUs and start each round together; a figure is the mean of
// the threads' ns per call, the best of R rounds. Math.max is the machine's share: a call
// that Qt Script answers alone. The exported C++ query runs beside it on one index that all
// threads share, and so does a copy and end of a variant of the host's KvSpatialIndex* type,
// which Qt looks up under its one registry lock, as the engine does for create()'s value.
// The table goes to stdout, and with --kv-out to FILE.
#include <kvecmahost.h>
#include <kvplugininterface.h>
#include <kvspatialindex.h>

#include "datasets.h"
#include "plugin_module.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibrary>
#include <QPluginLoader>
#include <QScriptEngine>
#include <QScriptValue>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

Q_DECLARE_METATYPE(KvSpatialIndex *)

namespace {

int g_calls = 5000;
int g_rounds = 5;
bool g_pin = true;
KvPluginInterface *g_plugin = nullptr;

// One timed statement. In script cases o is the thread's instance of the plug-in's class and
// h an index of the host layer's KvSpatialIndex class; undo, run untimed after each loop,
// leaves the index as it was.
struct Case
{
    const char *name;
    const char *statement; // null for the exported C++ call
    const char *undo;
};

const Case cases[] = {
        {"Math.max(1, 2)", "Math.max(1, 2)", nullptr},
        {"o.getClassName()", "o.getClassName()", nullptr},
        {"o.toString()", "o.toString()", nullptr},
        {"o.addToIndex(7, 0, -9, -9, 0, -8, -8, 0)", "o.addToIndex(7, 0, -9, -9, 0, -8, -8, 0)",
         "o.removeFromIndex(7, 0, -9, -9, 0, -8, -8, 0)"},
        {"o.addToIndex(7, 0, box)", "o.addToIndex(7, 0, box)", "o.removeFromIndex(7, 0, box)"},
        {"o.removeFromIndex(-1, 0, 0, 0, 0, 1, 1, 0)", "o.removeFromIndex(-1, 0, 0, 0, 0, 1, 1, 0)",
         nullptr},
        {"e.clear()", "e.clear()", nullptr},
        {"o.create().destroy()", "o.create().destroy()", nullptr},
        {"o.queryIntersected(5, 5, 0, 5.5, 5.5, 0)", "o.queryIntersected(5, 5, 0, 5.5, 5.5, 0)",
         nullptr},
        {"o.queryContained(4.5, 4.5, 0, 5.5, 5.5, 0)", "o.queryContained(4.5, 4.5, 0, 5.5, 5.5, 0)",
         nullptr},
        {"o.queryNearestNeighbor(1, 5, 5, 0)", "o.queryNearestNeighbor(1, 5, 5, 0)", nullptr},
        {"o.queryNearestNeighbor(5, 5, 0)", "o.queryNearestNeighbor(5, 5, 0)", nullptr},
        {"h.toString()", "h.toString()", nullptr},
        {"h.removeFromIndex(-1, 0, 0, 0, 0, 1, 1, 0)", "h.removeFromIndex(-1, 0, 0, 0, 0, 1, 1, 0)",
         nullptr},
        {"h.queryIntersected(5, 5, 0, 5.5, 5.5, 0)", "h.queryIntersected(5, 5, 0, 5.5, 5.5, 0)",
         nullptr},
        {"h.queryNearestNeighbor(5, 5, 0)", "h.queryNearestNeighbor(5, 5, 0)", nullptr},
        {"C++ queryIntersected(5, 5, 0, 5.5, 5.5, 0), one shared index", nullptr, nullptr},
        // Qt's floor under create().destroy(): the engine copies such a variant in and ends it.
        {"C++ copy and end of a KvSpatialIndex* variant", nullptr, nullptr},
};
constexpr int variantCase = int(sizeof cases / sizeof cases[0]) - 1;
constexpr int caseCount = int(sizeof cases / sizeof cases[0]);

// The same 1 000 entries in every index: boxes of up to 0.3 in a 10 x 10 square.
void fill(KvSpatialIndex *index)
{
    KvBench::Random random(20261225);
    for (int i = 0; i < 1000; ++i) {
        const double x = random.uniform(0, 10);
        const double y = random.uniform(0, 10);
        index->addToIndex(i, 0, x, y, 0, x + random.uniform(0, 0.3), y + random.uniform(0, 0.3), 0);
    }
}

// Every thread waits for all of them, twice per round: before the clock starts and after
// every thread has stopped it.
class Barrier
{
public:
    explicit Barrier(int count)
        : m_count(count)
    { }
    void wait()
    {
        const int generation = m_generation.load();
        if (m_waiting.fetch_add(1) + 1 == m_count) {
            m_waiting.store(0);
            m_generation.fetch_add(1);
            return;
        }
        while (m_generation.load() == generation)
            std::this_thread::yield();
    }

private:
    const int m_count;
    std::atomic<int> m_waiting{0};
    std::atomic<int> m_generation{0};
};

void pinTo(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

std::vector<int> allowedCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set))
                cpus.push_back(cpu);
        }
    }
    return cpus;
}

bool fail(QScriptEngine &engine, const char *what)
{
    if (!engine.hasUncaughtException())
        return false;
    std::fprintf(stderr, "kvthreadbench: %s: %s\n", what,
                 qPrintable(engine.uncaughtException().toString()));
    std::exit(2);
}

// One thread's part of a run at n threads: its engine, its index, every case.
void work(int thread, Barrier &barrier, KvSpatialIndex *shared, const std::vector<bool> &run,
          std::vector<double> &nsPerCall, int threads)
{
    QScriptEngine engine;
    KvEcmaHost::setUpEngine(&engine);
    g_plugin->registerScriptExtensions(&engine);
    const QScriptValue o = engine.evaluate(QStringLiteral("new KvSpatialIndexPro()"));
    const QScriptValue e = engine.evaluate(QStringLiteral("new KvSpatialIndexPro()"));
    const QScriptValue box = engine.evaluate(QStringLiteral("new KvBox(-9, -9, 0, -8, -8, 0)"));
    const QScriptValue h = o.property(QStringLiteral("create")).call(o);
    fail(engine, "set-up");
    fill(o.property(QStringLiteral("getKvSpatialIndex"))
                 .call(o)
                 .toVariant()
                 .value<KvSpatialIndex *>());
    fill(h.toVariant().value<KvSpatialIndex *>());
    const QScriptValueList arguments{o, e, h, box, QScriptValue(g_calls)};

    for (int c = 0; c < caseCount; ++c) {
        if (!run[size_t(c)])
            continue;
        const Case &k = cases[c];
        const auto loopOf = [&engine](const char *statement) {
            return engine.evaluate(QStringLiteral("(function (o, e, h, box, n) { for (var i = 0; "
                                                  "i < n; ++i) { %1; } })")
                                           .arg(QLatin1String(statement)));
        };
        QScriptValue loop = k.statement ? loopOf(k.statement) : QScriptValue();
        QScriptValue undo = k.undo ? loopOf(k.undo) : QScriptValue();
        fail(engine, k.name);
        double best = 1e300;
        for (int round = 0; round < g_rounds; ++round) {
            barrier.wait();
            const auto start = std::chrono::steady_clock::now();
            if (k.statement) {
                loop.call(QScriptValue(), arguments);
            } else if (c == variantCase) {
                const QVariant held = QVariant::fromValue(shared);
                for (int i = 0; i < g_calls; ++i) {
                    const QVariant copy(held);
                    if (copy.data_ptr().is_null)
                        std::abort();
                }
            } else {
                for (int i = 0; i < g_calls; ++i) {
                    const QMap<int, QSet<int>> hits
                            = shared->queryIntersected(5, 5, 0, 5.5, 5.5, 0);
                    if (hits.isEmpty())
                        std::abort();
                }
            }
            const auto stop = std::chrono::steady_clock::now();
            barrier.wait();
            fail(engine, k.name);
            if (k.undo)
                undo.call(QScriptValue(), arguments);
            best = std::min(
                    best, std::chrono::duration<double, std::nano>(stop - start).count() / g_calls);
        }
        nsPerCall[size_t(c * threads + thread)] = best;
    }
    e.property(QStringLiteral("destroy")).call(e);
    h.property(QStringLiteral("destroy")).call(h);
    o.property(QStringLiteral("destroy")).call(o);
}

// The mean over the threads of each one's best round, per case.
std::vector<double> runAt(int threads, const std::vector<int> &cpus, const std::vector<bool> &run)
{
    KvSpatialIndex *shared = nullptr;
    {
        QScriptEngine engine;
        KvEcmaHost::setUpEngine(&engine);
        g_plugin->registerScriptExtensions(&engine);
        const QScriptValue o = engine.evaluate(QStringLiteral("new KvSpatialIndexPro()"));
        shared = o.property(QStringLiteral("create")).call(o).toVariant().value<KvSpatialIndex *>();
        o.property(QStringLiteral("destroy")).call(o);
    }
    fill(shared);
    std::vector<double> nsPerCall(size_t(caseCount * threads), 0);
    Barrier barrier(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        const int cpu = cpus[size_t(t) % cpus.size()];
        workers.emplace_back([&, t, cpu] {
            if (g_pin)
                pinTo(cpu);
            work(t, barrier, shared, run, nsPerCall, threads);
        });
    }
    for (std::thread &worker : workers)
        worker.join();
    delete shared;

    std::vector<double> mean(size_t(caseCount), 0);
    for (int c = 0; c < caseCount; ++c) {
        for (int t = 0; t < threads; ++t)
            mean[size_t(c)] += nsPerCall[size_t(c * threads + t)] / threads;
    }
    return mean;
}

std::vector<int> parseList(const char *text)
{
    std::vector<int> list;
    for (const char *p = text; *p;) {
        list.push_back(std::atoi(p));
        p = std::strchr(p, ',');
        if (!p)
            break;
        ++p;
    }
    return list;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::vector<int> threadCounts{1, 2, 4, 8};
    std::string filter;
    std::string out;
    QString pluginDir = QStringLiteral(KV_PLUGIN_DIR);
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (std::strncmp(a, "--kv-calls=", 11) == 0)
            g_calls = std::max(1, std::atoi(a + 11));
        else if (std::strncmp(a, "--kv-rounds=", 12) == 0)
            g_rounds = std::max(1, std::atoi(a + 12));
        else if (std::strncmp(a, "--kv-threads=", 13) == 0)
            threadCounts = parseList(a + 13);
        else if (std::strncmp(a, "--kv-filter=", 12) == 0)
            filter = a + 12;
        else if (std::strcmp(a, "--kv-no-pin") == 0)
            g_pin = false;
        else if (std::strncmp(a, "--kv-out=", 9) == 0)
            out = a + 9;
        else {
            std::fprintf(stderr, "kvthreadbench: unknown argument %s\n", a);
            return 2;
        }
    }
    if (threadCounts.empty() || threadCounts.front() != 1) {
        std::fprintf(stderr, "kvthreadbench: the thread counts start at 1\n");
        return 2;
    }
    g_plugin = loadPluginModule(pluginDir, "kvthreadbench");
    std::vector<bool> run(static_cast<size_t>(caseCount));
    for (int c = 0; c < caseCount; ++c)
        run[size_t(c)] = filter.empty() || std::strstr(cases[c].name, filter.c_str());

    const std::vector<int> cpus = allowedCpus();
    std::vector<std::vector<double>> figures;
    for (int threads : threadCounts)
        figures.push_back(runAt(threads, cpus, run));

    double load[1] = {0};
    if (getloadavg(load, 1) < 1)
        load[0] = 0;
    char date[32];
    const std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", std::gmtime(&now));

    std::string table;
    char line[512];
    std::snprintf(
            line, sizeof line,
            "Run of %s UTC, %d CPUs, load average %.1f. Command: `build-bench/bin/kvthreadbench"
            " --kv-calls=%d --kv-rounds=%d`. ns per call: a script loop of %d calls on each"
            " thread, one engine and one index of 1 000 entries each, threads %s; the mean"
            " over the threads of each one's best of %d rounds. Ratio: the most threads"
            " against one; goal at most 1.2.\n\n",
            date, int(std::thread::hardware_concurrency()), load[0], g_calls, g_rounds, g_calls,
            g_pin ? "pinned to distinct CPUs" : "not pinned", g_rounds);
    table += line;
    table += "| call |";
    for (int threads : threadCounts)
        table += " " + std::to_string(threads) + (threads == 1 ? " thread |" : " threads |");
    table += " ratio | goal met |\n|---|";
    for (size_t i = 0; i <= threadCounts.size() + 1; ++i)
        table += "---|";
    table += "\n";
    for (int c = 0; c < caseCount; ++c) {
        if (!run[size_t(c)])
            continue;
        table += std::string("| `") + cases[c].name + "` |";
        for (const std::vector<double> &f : figures) {
            std::snprintf(line, sizeof line, " %.0f |", f[size_t(c)]);
            table += line;
        }
        const double ratio = figures.back()[size_t(c)] / figures.front()[size_t(c)];
        // Qt's own floor has no goal: it shows what the calls above it cannot go below.
        std::snprintf(line, sizeof line, " %.2f | %s |\n", ratio,
                      c == variantCase       ? "Qt's floor"
                              : ratio <= 1.2 ? "yes"
                                             : "no");
        table += line;
    }
    std::fputs(table.c_str(), stdout);
    if (!out.empty()) {
        FILE *file = std::fopen(out.c_str(), "w");
        if (!file) {
            std::fprintf(stderr, "kvthreadbench: cannot write %s\n", out.c_str());
            return 2;
        }
        std::fputs("# Script calls on several threads\n\n", file);
        std::fputs(table.c_str(), file);
        std::fclose(file);
    }
    return 0;
}
