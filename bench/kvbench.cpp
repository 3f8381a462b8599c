// Benchmark driver: one layout and size per run, every peer on the same entries and
// queries, every answer checked against a brute-force scan (and so against each other).
//
//   kvbench --kv-layout=drawing|strips|largeboxes|identical|line|points --kv-size=N
//           [--kv-peers=a,b|list] [--kv-only=nearest] [benchmark flags]
//
// run_bench.sh runs one peer per process, so that no peer inherits another's heap.
// Exits with 1 when any answer differs.
#include "adapters.h"
#include "datasets.h"
#include "descents.h"
#include "floors.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <malloc.h>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <type_traits>
#include <unordered_map>

using namespace KvBench;

namespace {

Dataset g_data;
std::string g_suffix; // "/<layout>/<size>" of every benchmark name
std::size_t g_checkQueries = 0; // queries compared per kind; all of them on small data
bool g_failed = false;
bool g_nearestOnly = false; // --kv-only=nearest: the other workloads are not registered
std::unordered_map<std::uint64_t, Box> g_boxOfKey;

// Answers to the check queries, keys sorted, and the k-th squared distance of the nearest.
struct Answers
{
    std::vector<KeyList> lists[4]; // window intersects, window contained, view ditto
    std::vector<double> kth[2]; // k = 1, k = 10
    // Every entry within the k-th distance, keys sorted: what a peer that keeps ties returns.
    std::vector<KeyList> tied[2];
    bool hasTies = false;
};

// Peers whose nearest query returns every entry tied with the k-th, checked whole.
template<class A, class = void>
struct ReturnsTies : std::false_type
{
};
template<class A>
struct ReturnsTies<A, std::void_t<decltype(A::ReturnsTies)>> : std::bool_constant<A::ReturnsTies>
{
};
const char *const listNames[4]
        = {"intersects_window", "contained_window", "intersects_view", "contained_view"};
const unsigned nearestK[2] = {1, 10};

// The query boxes of a region workload, in the order of listNames (and of Query).
const std::vector<Box> &queryBoxes(int kind)
{
    return kind == 0 ? g_data.windows : kind == 1 ? g_data.containWindows : g_data.views;
}

const Box &queryBox(int kind, std::size_t q)
{
    return queryBoxes(kind)[q];
}

double kthDistance(const KeyList &keys, unsigned k, double x, double y)
{
    std::vector<double> d;
    d.reserve(keys.size());
    for (std::uint64_t key : keys)
        d.push_back(boxDistanceSquared(g_boxOfKey.at(key), x, y));
    if (d.size() < k)
        return -1.0;
    std::nth_element(d.begin(), d.begin() + (k - 1), d.end());
    return d[k - 1];
}

template<class A>
Answers answersOf(A &index)
{
    Answers a;
    a.hasTies = ReturnsTies<A>::value;
    KeyList keys;
    for (std::size_t q = 0; q < g_checkQueries; ++q) {
        for (int kind = 0; kind < 4; ++kind) {
            const Box &box = queryBox(kind, q);
            keys.clear();
            const std::size_t n
                    = kind % 2 == 0 ? index.intersects(box, &keys) : index.contained(box, &keys);
            if (n != keys.size())
                keys.push_back(~std::uint64_t(0)); // a count that disagrees with the list
            std::sort(keys.begin(), keys.end());
            a.lists[kind].push_back(keys);
        }
        const Point &p = g_data.points[q];
        for (int i = 0; i < 2; ++i) {
            keys.clear();
            index.nearest(nearestK[i], p.x, p.y, &keys);
            a.kth[i].push_back(kthDistance(keys, nearestK[i], p.x, p.y));
            if (a.hasTies) {
                std::sort(keys.begin(), keys.end());
                a.tied[i].push_back(keys);
            }
        }
    }
    return a;
}

// Prints the first few differences; true when there is none.
bool sameAnswers(const Answers &expected, const Answers &got, const std::string &what)
{
    int reported = 0;
    for (int kind = 0; kind < 4; ++kind) {
        for (std::size_t q = 0; q < expected.lists[kind].size(); ++q) {
            if (expected.lists[kind][q] == got.lists[kind][q])
                continue;
            if (reported++ < 5)
                std::fprintf(stderr, "MISMATCH %s %s query %zu: %zu entries, expected %zu\n",
                             what.c_str(), listNames[kind], q, got.lists[kind][q].size(),
                             expected.lists[kind][q].size());
        }
    }
    for (int i = 0; i < 2; ++i) {
        for (std::size_t q = 0; q < expected.kth[i].size(); ++q) {
            if (expected.kth[i][q] == got.kth[i][q])
                continue;
            if (reported++ < 5)
                std::fprintf(stderr, "MISMATCH %s nearest k=%u query %zu: %.17g, expected %.17g\n",
                             what.c_str(), nearestK[i], q, got.kth[i][q], expected.kth[i][q]);
        }
        for (std::size_t q = 0; got.hasTies && q < expected.tied[i].size(); ++q) {
            if (expected.tied[i][q] == got.tied[i][q])
                continue;
            if (reported++ < 5)
                std::fprintf(stderr,
                             "MISMATCH %s nearest k=%u with ties query %zu: %zu entries, "
                             "expected %zu\n",
                             what.c_str(), nearestK[i], q, got.tied[i][q].size(),
                             expected.tied[i][q].size());
        }
    }
    if (reported > 0)
        std::fprintf(stderr, "MISMATCH %s: %d differences\n", what.c_str(), reported);
    return reported == 0;
}

// The brute-force answers, straight from the entries (not through any adapter), over
// those entries that `removed` does not mark.
Answers reference(const std::vector<bool> &removed)
{
    const std::size_t n = g_checkQueries;
    Answers a;
    for (int kind = 0; kind < 4; ++kind)
        a.lists[kind].resize(n);
    a.kth[0].resize(n);
    a.kth[1].resize(n);
    a.tied[0].resize(n);
    a.tied[1].resize(n);
    parallelFor(n, [&](std::size_t q) {
        const Point &p = g_data.points[q];
        std::vector<double> best; // the ten smallest squared distances, ascending
        for (std::size_t i = 0; i < g_data.entries.size(); ++i) {
            if (removed[i])
                continue;
            const Entry &e = g_data.entries[i];
            const std::uint64_t key = packKey(e.id, e.pos);
            for (int kind = 0; kind < 4; ++kind) {
                const Box &box = queryBox(kind, q);
                if (kind % 2 == 0 ? boxesIntersect(box, e.box) : boxContains(box, e.box))
                    a.lists[kind][q].push_back(key);
            }
            const double d2 = boxDistanceSquared(e.box, p.x, p.y);
            if (best.size() < 10 || d2 < best.back()) {
                best.insert(std::upper_bound(best.begin(), best.end(), d2), d2);
                if (best.size() > 10)
                    best.pop_back();
            }
        }
        for (int kind = 0; kind < 4; ++kind)
            std::sort(a.lists[kind][q].begin(), a.lists[kind][q].end());
        for (int i = 0; i < 2; ++i)
            a.kth[i][q] = best.size() >= nearestK[i] ? best[nearestK[i] - 1] : -1.0;
        // Fewer entries than k: all of them.
        const double within[2]
                = {best.size() >= 1 ? best[0] : HUGE_VAL, best.size() >= 10 ? best[9] : HUGE_VAL};
        for (std::size_t i = 0; i < g_data.entries.size(); ++i) {
            const Entry &e = g_data.entries[i];
            if (removed[i])
                continue;
            const double d2 = boxDistanceSquared(e.box, p.x, p.y);
            for (int t = 0; t < 2; ++t) {
                if (d2 <= within[t])
                    a.tied[t][q].push_back(packKey(e.id, e.pos));
            }
        }
        for (int t = 0; t < 2; ++t)
            std::sort(a.tied[t][q].begin(), a.tied[t][q].end());
    });
    return a;
}

const Answers &referenceFull()
{
    static const Answers answers = reference(std::vector<bool>(g_data.entries.size()));
    return answers;
}

const Answers &referenceHalved()
{
    static const Answers answers = [] {
        std::vector<bool> removed(g_data.entries.size());
        for (std::size_t i : g_data.removals)
            removed[i] = true;
        return reference(removed);
    }();
    return answers;
}

template<class A>
void insertAll(A &index)
{
    for (const Entry &e : g_data.entries)
        index.insert(e.id, e.pos, e.box);
}

// The filled index of each peer: the last one built by its insert workload, then shared by
// its query workloads and finally halved by its removal workload.
template<class A>
struct Filled
{
    static std::unique_ptr<A> index;
    static bool full;
    static double heapBytesPerEntry;
};
template<class A>
std::unique_ptr<A> Filled<A>::index;
template<class A>
bool Filled<A>::full = false;
template<class A>
double Filled<A>::heapBytesPerEntry = 0.0;

// Bytes in use by malloc (small chunks with their headers, and mmapped blocks): no
// replaced allocator, so nothing is added to the timed insertions.
double mallocInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return double(info.uordblks) + double(info.hblkhd);
}

// The process's peak resident memory so far: the data, the check answers and the peer.
double peakRssMiB()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

template<class A>
void checkFilled(const std::string &peer)
{
    if (!sameAnswers(referenceFull(), answersOf(*Filled<A>::index), peer + g_suffix))
        g_failed = true;
}

template<class A>
void bmInsert(benchmark::State &state, std::string peer)
{
    static bool checked = false;
    for (auto _ : state) {
        state.PauseTiming();
        Filled<A>::index.reset();
        const double before = mallocInUse();
        state.ResumeTiming();
        auto index = std::make_unique<A>();
        insertAll(*index);
        state.PauseTiming();
        Filled<A>::heapBytesPerEntry = (mallocInUse() - before) / double(g_data.entries.size());
        Filled<A>::index = std::move(index);
        Filled<A>::full = true;
        if (!checked) {
            checked = true;
            checkFilled<A>(peer);
        }
        state.ResumeTiming();
    }
    state.counters["ops"] = double(g_data.entries.size());
    state.counters["bytes_per_entry"] = Filled<A>::heapBytesPerEntry;
    state.counters["peak_rss_mib"] = peakRssMiB();
}

// Filled and checked outside the timing, for workloads run without the insert one.
template<class A>
A &filled(const std::string &peer)
{
    if (!Filled<A>::full) {
        Filled<A>::index.reset();
        const double before = mallocInUse();
        Filled<A>::index = std::make_unique<A>();
        insertAll(*Filled<A>::index);
        Filled<A>::heapBytesPerEntry = (mallocInUse() - before) / double(g_data.entries.size());
        Filled<A>::full = true;
        checkFilled<A>(peer);
    }
    return *Filled<A>::index;
}

template<class A>
void bmRemoveHalf(benchmark::State &state, std::string peer)
{
    for (auto _ : state) {
        state.PauseTiming();
        A &index = filled<A>(peer);
        Filled<A>::full = false;
        if constexpr (std::is_same_v<A, EngineAdapter>)
            index.removalStats = KvEngine::RemovalStats();
        state.ResumeTiming();
        std::size_t removed = 0;
        for (std::size_t i : g_data.removals) {
            const Entry &e = g_data.entries[i];
            removed += index.remove(e.id, e.pos, e.box);
        }
        state.PauseTiming();
        if constexpr (std::is_same_v<A, EngineAdapter>) {
            // Per removal: what its descent loaded, what it dissolved and put back.
            const KvEngine::RemovalStats &r = index.removalStats;
            const double n = double(g_data.removals.size());
            state.counters["nodes"] = double(r.nodesOpened) / n;
            state.counters["dissolved"] = double(r.nodesDissolved) / n;
            state.counters["put_back"] = double(r.branchesPutBack) / n;
            state.counters["put_back_nodes"] = double(r.nodesPuttingBack) / n;
        }
        if (removed != g_data.removals.size()) {
            std::fprintf(stderr, "MISMATCH %s%s removed %zu of %zu\n", peer.c_str(),
                         g_suffix.c_str(), removed, g_data.removals.size());
            g_failed = true;
        }
        if (!sameAnswers(referenceHalved(), answersOf(index), peer + " after removal" + g_suffix))
            g_failed = true;
        state.ResumeTiming();
    }
    state.counters["ops"] = double(g_data.removals.size());
}

enum class Query { IntersectsWindow, ContainedWindow, IntersectsView, ContainedView };

template<class A, Query kind>
void bmRegion(benchmark::State &state, std::string peer)
{
    A &index = filled<A>(peer);
    const std::vector<Box> &boxes = queryBoxes(int(kind));
    std::size_t q = 0;
    std::size_t hits = 0;
    for (auto _ : state) {
        const Box &box = boxes[q];
        q = q + 1 == boxes.size() ? 0 : q + 1;
        const std::size_t n = kind == Query::IntersectsWindow || kind == Query::IntersectsView
                ? index.intersects(box, nullptr)
                : index.contained(box, nullptr);
        benchmark::DoNotOptimize(n);
        hits += n;
    }
    state.counters["hits"] = benchmark::Counter(double(hits), benchmark::Counter::kAvgIterations);
    if constexpr (std::is_same_v<A, EngineAdapter>) {
        // Counted after the timing, over the same queries in the same turn.
        const KvEngine::TreeNode *root = index.tree()->root;
        const std::size_t n = boxes.size();
        const std::size_t runs = std::size_t(state.iterations());
        std::uint64_t opened = 0;
        for (std::size_t i = 0; i < std::min(runs, n); ++i) {
            const Box &b = boxes[i];
            const std::uint64_t once
                    = nodesOpened(root, KvEngine::Rect{{b.minX, b.minY}, {b.maxX, b.maxY}});
            opened += once * (runs / n + (i < runs % n ? 1 : 0));
        }
        state.counters["nodes"]
                = benchmark::Counter(double(opened), benchmark::Counter::kAvgIterations);
    }
}

// The result map of each query built from its keys, already sorted: what the result type
// costs whatever finds the keys. The keys are the call's own answers, which the checks have
// matched against the brute-force scan; measured in the call's run, on the same heap.
std::vector<SortedKeys> sortedAnswers(IndexProAdapter &index, int kind)
{
    std::vector<SortedKeys> answers;
    KeyList keys;
    const std::size_t n = kind < 4 ? queryBoxes(kind).size() : g_data.points.size();
    for (std::size_t q = 0; q < n; ++q) {
        keys.clear();
        if (kind < 4) {
            const Box &box = queryBox(kind, q);
            kind % 2 == 0 ? index.intersects(box, &keys) : index.contained(box, &keys);
        } else {
            index.nearest(nearestK[kind - 4], g_data.points[q].x, g_data.points[q].y, &keys);
        }
        SortedKeys sorted;
        for (std::uint64_t key : keys)
            sorted.push_back(
                    KvEngine::packedKey(int(std::uint32_t(key >> 32)), int(std::uint32_t(key))));
        std::sort(sorted.begin(), sorted.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        answers.push_back(std::move(sorted));
    }
    return answers;
}

// kind: 0 to 3 the region workloads of listNames, 4 and 5 nearest with k = 1 and 10.
// Found once: the library runs each benchmark once per repetition and to size the runs.
const std::vector<SortedKeys> &sortedAnswersOf(const std::string &peer, int kind)
{
    static std::vector<SortedKeys> found[6];
    if (found[kind].empty())
        found[kind] = sortedAnswers(filled<IndexProAdapter>(peer), kind);
    return found[kind];
}

void bmMapFloor(benchmark::State &state, std::string peer, int kind, MapBuild build)
{
    const std::vector<SortedKeys> &answers = sortedAnswersOf(peer, kind);
    std::size_t q = 0;
    std::size_t hits = 0;
    for (auto _ : state) {
        // Read as the call's result is read, so both pay the same walk.
        benchmark::DoNotOptimize(IndexProAdapter::pairsIn(mapFromSortedKeys(answers[q], build)));
        hits += answers[q].size();
        q = q + 1 == answers.size() ? 0 : q + 1;
    }
    state.counters["hits"] = benchmark::Counter(double(hits), benchmark::Counter::kAvgIterations);
}

// The engine's search alone on the exported call's own tree, in the call's run: the call
// less this is what turning hits into the result map costs.
template<Query kind>
void bmIndexEngine(benchmark::State &state, std::string peer)
{
    IndexProAdapter &index = filled<IndexProAdapter>(peer);
    const std::vector<Box> &boxes = queryBoxes(int(kind));
    std::size_t q = 0;
    std::size_t hits = 0;
    for (auto _ : state) {
        const std::size_t n = index.engineSearch(
                boxes[q], kind == Query::IntersectsWindow || kind == Query::IntersectsView);
        benchmark::DoNotOptimize(n);
        hits += n;
        q = q + 1 == boxes.size() ? 0 : q + 1;
    }
    state.counters["hits"] = benchmark::Counter(double(hits), benchmark::Counter::kAvgIterations);
}

// The engine's search on the call's tree, then the floor's map of the same query from its
// sorted keys, in one loop: what a call would cost that did the least of both, each
// evicting some of what the other keeps in the caches.
template<Query kind>
void bmSearchThenMap(benchmark::State &state, std::string peer)
{
    const std::vector<SortedKeys> &answers = sortedAnswersOf(peer, int(kind));
    IndexProAdapter &index = filled<IndexProAdapter>(peer);
    const std::vector<Box> &boxes = queryBoxes(int(kind));
    std::size_t q = 0;
    std::size_t hits = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(index.engineSearch(
                boxes[q], kind == Query::IntersectsWindow || kind == Query::IntersectsView));
        benchmark::DoNotOptimize(
                IndexProAdapter::pairsIn(mapFromSortedKeys(answers[q], MapBuild::Call)));
        hits += answers[q].size();
        q = q + 1 == boxes.size() ? 0 : q + 1;
    }
    state.counters["hits"] = benchmark::Counter(double(hits), benchmark::Counter::kAvgIterations);
}

// The call, the engine's search alone, the engine's search then the floor's map, and the
// floor alone, each on a block of queries of its own, in rounds that alternate the order (the
// first of one round runs last in the next). Each pair of rounds gives one sample of
// (call - engine) per query and of the floor, taken within milliseconds of each other, so
// load that drifts between separate benchmarks cancels.
// The time reported is the mean of the samples of call less engine, floor_ns the floor's,
// to_floor and then_map_to_floor the call's and the search then the floor's, less the
// engine, over that floor.
void bmCallPaired(benchmark::State &state, std::string peer, int kind)
{
    IndexProAdapter &index = filled<IndexProAdapter>(peer);
    const std::vector<SortedKeys> &answers = sortedAnswersOf(peer, kind);
    const std::size_t queries = answers.size();
    const auto call = [&](std::size_t q) {
        if (kind >= 4)
            return index.nearest(nearestK[kind - 4], g_data.points[q].x, g_data.points[q].y,
                                 nullptr);
        return kind % 2 == 0 ? index.intersects(queryBox(kind, q), nullptr)
                             : index.contained(queryBox(kind, q), nullptr);
    };
    const auto engine = [&](std::size_t q) {
        if (kind >= 4)
            return index.engineNearest(nearestK[kind - 4], g_data.points[q].x, g_data.points[q].y);
        return index.engineSearch(queryBox(kind, q), kind % 2 == 0);
    };
    const auto floor = [&](std::size_t q) {
        return IndexProAdapter::pairsIn(mapFromSortedKeys(answers[q], MapBuild::Call));
    };
    const auto thenMap = [&](std::size_t q) { return engine(q) + floor(q); };
    using Clock = std::chrono::steady_clock;
    // ns for count queries from first, each by way.
    const auto block = [&](std::size_t first, std::size_t count, auto way) {
        const Clock::time_point start = Clock::now();
        std::size_t sum = 0;
        for (std::size_t i = 0, q = first; i < count; ++i, q = q + 1 == queries ? 0 : q + 1)
            sum += way(q);
        benchmark::DoNotOptimize(sum);
        return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    };
    // Blocks of at least 16 queries and about 100 us, long against the clock's reading and
    // against one query's spread, short against drift.
    const std::size_t probe = std::min<std::size_t>(queries, 64);
    const double once = block(0, probe, call) / double(probe);
    const std::size_t count = std::min(
            queries, std::max<std::size_t>(16, std::size_t(100000.0 / std::max(once, 1.0))));
    for (auto _ : state) {
        std::vector<double> lessEngine, thenLessEngine, floors;
        double t[2][4] = {};
        // Each way goes through the queries in turn, a quarter of them away from the others
        // (so no way runs what another has just run), for whole turns of the queries (so
        // every way runs each query as often), and for at least 32 rounds and 300 ms.
        std::size_t next[4];
        for (std::size_t w = 0; w < 4; ++w)
            next[w] = w * queries / 4;
        const auto run = [&](std::size_t w, auto way) {
            const double ns = block(next[w], count, way);
            next[w] = (next[w] + count) % queries;
            return ns;
        };
        const Clock::time_point start = Clock::now();
        std::size_t rounds = 0;
        const auto more = [&](std::size_t round) {
            if (round < rounds)
                return true;
            if (round % 2 == 0 && round >= 32
                && Clock::now() - start >= std::chrono::milliseconds(300))
                return false;
            // Another whole turn of the queries, rounded up to a pair of rounds.
            rounds = round + (queries + count - 1) / count;
            rounds += rounds % 2;
            return true;
        };
        for (std::size_t round = 0; more(round); ++round) {
            double *r = t[round % 2];
            if (round % 2 == 0) {
                r[0] = run(0, call);
                r[1] = run(1, engine);
                r[2] = run(2, thenMap);
                r[3] = run(3, floor);
            } else {
                r[3] = run(3, floor);
                r[2] = run(2, thenMap);
                r[1] = run(1, engine);
                r[0] = run(0, call);
                const double n = 2.0 * double(count);
                lessEngine.push_back((t[0][0] - t[0][1] + t[1][0] - t[1][1]) / n);
                thenLessEngine.push_back((t[0][2] - t[0][1] + t[1][2] - t[1][1]) / n);
                floors.push_back((t[0][3] + t[1][3]) / n);
            }
        }
        // Means, as the other rows give: each query counts by what it costs.
        const auto mean = [](const std::vector<double> &v) {
            double sum = 0;
            for (double x : v)
                sum += x;
            return sum / double(v.size());
        };
        const double floorNs = mean(floors);
        state.SetIterationTime(mean(lessEngine) * 1e-9);
        state.counters["floor_ns"] = floorNs;
        state.counters["to_floor"] = mean(lessEngine) / floorNs;
        state.counters["then_map_to_floor"] = mean(thenLessEngine) / floorNs;
        state.counters["block"] = double(count);
    }
}

// Whole nodes loaded from the engine's filled tree in a random order, chains at a time.
void bmNodeLoads(benchmark::State &state, std::string peer, std::size_t chains)
{
    NodeLoads loads(allNodes(filled<EngineAdapter>(peer).tree()->root), 20261225);
    const std::size_t batch = 64 * 64;
    loads.run(std::min<std::size_t>(loads.size(), 1 << 20), chains); // a first pass, untimed
    for (auto _ : state)
        benchmark::DoNotOptimize(loads.run(batch, chains));
    state.counters["ops"] = double(batch);
    state.counters["nodes"] = double(loads.size());
}

// The removal's find alone on the engine's filled tree, the tree the pass over half of the
// entries starts from: for a sample of the keys it removes, in turn, the depth-first
// descent below overlapping slots to the first slot with the key, nothing changed. Counted
// untimed on the same sample: the nodes it opens, the fewest the removal's rule allows, and
// those a descent only through covers holding the box (Boost's remove) would open.
void bmRemoveFind(benchmark::State &state, std::string peer)
{
    const KvEngine::TreeNode *root = filled<EngineAdapter>(peer).tree()->root;
    const std::size_t stride = std::max<std::size_t>(1, g_data.removals.size() / 65536);
    std::vector<KvEngine::IndexItem> keys;
    for (std::size_t i = 0; i < g_data.removals.size(); i += stride) {
        const Entry &e = g_data.entries[g_data.removals[i]];
        keys.push_back(KvEngine::IndexItem{toRect(e.box), e.id, e.pos});
    }
    std::uint64_t ruleNodes = 0;
    std::uint64_t holdingNodes = 0;
    for (const KvEngine::IndexItem &k : keys) {
        if (!findByKey<FindRule::Overlaps>(root, k.rect, k.id, k.pos, ruleNodes)) {
            std::fprintf(stderr, "MISMATCH remove_find%s: key %d %d not found\n", g_suffix.c_str(),
                         k.id, k.pos);
            g_failed = true;
        }
        findByKey<FindRule::Holds>(root, k.rect, k.id, k.pos, holdingNodes);
    }
    std::size_t q = 0;
    std::uint64_t opened = 0;
    for (auto _ : state) {
        const KvEngine::IndexItem &k = keys[q];
        q = q + 1 == keys.size() ? 0 : q + 1;
        benchmark::DoNotOptimize(findByKey<FindRule::Overlaps>(root, k.rect, k.id, k.pos, opened));
    }
    benchmark::DoNotOptimize(opened);
    state.counters["nodes"] = double(ruleNodes) / double(keys.size());
    state.counters["holding_nodes"] = double(holdingNodes) / double(keys.size());
}

// The data set's query points in turn, nearest(k, x, y) giving the hits of each.
template<class Nearest>
void nearestLoop(benchmark::State &state, unsigned k, Nearest nearest)
{
    std::size_t q = 0;
    std::size_t hits = 0;
    for (auto _ : state) {
        const Point &p = g_data.points[q];
        q = q + 1 == g_data.points.size() ? 0 : q + 1;
        const std::size_t n = nearest(k, p.x, p.y);
        benchmark::DoNotOptimize(n);
        hits += n;
    }
    state.counters["hits"] = benchmark::Counter(double(hits), benchmark::Counter::kAvgIterations);
}

template<class A>
void bmNearest(benchmark::State &state, std::string peer, unsigned k)
{
    A &index = filled<A>(peer);
    nearestLoop(state, k,
                [&](unsigned kk, double x, double y) { return index.nearest(kk, x, y, nullptr); });
}

// The engine's nearest search alone on the exported call's tree, in the call's run.
void bmIndexEngineNearest(benchmark::State &state, std::string peer, unsigned k)
{
    IndexProAdapter &index = filled<IndexProAdapter>(peer);
    nearestLoop(state, k,
                [&](unsigned kk, double x, double y) { return index.engineNearest(kk, x, y); });
}

struct Peer
{
    const char *name;
    std::size_t
            sizeLimit; // not run on more entries: it would take many minutes, or tell nothing new
    std::function<void()> registerAll;
    std::function<void()> release;
};

// nearestOnly: a peer that differs from another only in its nearest query.
template<class A>
Peer peer(const char *name, std::size_t removalLimit = std::size_t(-1),
          std::size_t sizeLimit = std::size_t(-1), bool nearestOnly = false)
{
    Peer p;
    p.name = name;
    p.sizeLimit = sizeLimit;
    // Before main returns: the host's debug counter, which the index class lowers on
    // destruction, does not outlive main.
    p.release = [] { Filled<A>::index.reset(); };
    p.registerAll = [name, removalLimit, nearestOnly] {
        const std::string peer = name;
        const std::string tail = "/" + peer + g_suffix;
        const double queryTime = 0.1;
        const auto query = [](benchmark::internal::Benchmark *b, double minTime) {
            b->MinTime(minTime)->Repetitions(3)->ReportAggregatesOnly(true);
        };
        if (nearestOnly || g_nearestOnly) {
            query(benchmark::RegisterBenchmark(("nearest_k1" + tail).c_str(), bmNearest<A>, peer,
                                               1u),
                  queryTime);
            query(benchmark::RegisterBenchmark(("nearest_k10" + tail).c_str(), bmNearest<A>, peer,
                                               10u),
                  queryTime);
            return;
        }
        // In this order: the queries use the index that insert leaves, removal halves it.
        auto *insert = benchmark::RegisterBenchmark(("insert" + tail).c_str(), bmInsert<A>, peer);
        insert->MinTime(0.2);
        // A million takes seconds per pass on most peers: one pass is steady enough there.
        if (g_data.entries.size() < 1000000)
            insert->Repetitions(3)->ReportAggregatesOnly(true);
        // Queries are cheap to repeat: the median of three runs steadies them on a busy machine.
        query(benchmark::RegisterBenchmark(("intersects_window" + tail).c_str(),
                                           bmRegion<A, Query::IntersectsWindow>, peer),
              queryTime);
        query(benchmark::RegisterBenchmark(("contained_window" + tail).c_str(),
                                           bmRegion<A, Query::ContainedWindow>, peer),
              queryTime);
        query(benchmark::RegisterBenchmark(("intersects_view" + tail).c_str(),
                                           bmRegion<A, Query::IntersectsView>, peer),
              queryTime);
        query(benchmark::RegisterBenchmark(("contained_view" + tail).c_str(),
                                           bmRegion<A, Query::ContainedView>, peer),
              queryTime);
        query(benchmark::RegisterBenchmark(("nearest_k1" + tail).c_str(), bmNearest<A>, peer, 1u),
              queryTime);
        query(benchmark::RegisterBenchmark(("nearest_k10" + tail).c_str(), bmNearest<A>, peer, 10u),
              queryTime);
        if constexpr (std::is_same_v<A, IndexProAdapter>) {
            // The call's floors, in its run, on its filled tree, before removal halves it.
            const std::string floorTail = g_suffix;
            // Per region workload: the engine's search alone, and it followed by the floor.
            const auto regionFloors = [&](auto kind) {
                constexpr Query q = decltype(kind)::value;
                const std::string workload = listNames[int(q)];
                query(benchmark::RegisterBenchmark(
                              (workload + "/kv_index_engine" + floorTail).c_str(), bmIndexEngine<q>,
                              peer),
                      queryTime);
                query(benchmark::RegisterBenchmark(
                              (workload + "/search_then_map" + floorTail).c_str(),
                              bmSearchThenMap<q>, peer),
                      queryTime);
            };
            regionFloors(std::integral_constant<Query, Query::IntersectsWindow>());
            regionFloors(std::integral_constant<Query, Query::ContainedWindow>());
            regionFloors(std::integral_constant<Query, Query::IntersectsView>());
            regionFloors(std::integral_constant<Query, Query::ContainedView>());
            for (unsigned k : {1u, 10u}) {
                query(benchmark::RegisterBenchmark(
                              ("nearest_k" + std::to_string(k) + "/kv_index_engine" + floorTail)
                                      .c_str(),
                              bmIndexEngineNearest, peer, k),
                      queryTime);
            }
            for (int kind = 0; kind < 6; ++kind) {
                const std::string workload = kind < 4 ? listNames[kind]
                        : kind == 4                   ? "nearest_k1"
                                                      : "nearest_k10";
                query(benchmark::RegisterBenchmark((workload + "/map_floor" + floorTail).c_str(),
                                                   bmMapFloor, peer, kind, MapBuild::Call),
                      queryTime);
                query(benchmark::RegisterBenchmark((workload + "/map_plain" + floorTail).c_str(),
                                                   bmMapFloor, peer, kind, MapBuild::Plain),
                      queryTime);
                benchmark::RegisterBenchmark((workload + "/call_less_engine" + floorTail).c_str(),
                                             bmCallPaired, peer, kind)
                        ->UseManualTime()
                        ->Iterations(1)
                        ->Repetitions(3)
                        ->ReportAggregatesOnly(true);
            }
        }
        if constexpr (std::is_same_v<A, EngineAdapter>) {
            // The memory's floor, in the engine's run, on its filled tree.
            const std::string floorTail = g_suffix;
            query(benchmark::RegisterBenchmark(("node_loads_dependent/floor" + floorTail).c_str(),
                                               bmNodeLoads, peer, std::size_t(1)),
                  queryTime);
            query(benchmark::RegisterBenchmark(("node_loads_64/floor" + floorTail).c_str(),
                                               bmNodeLoads, peer, std::size_t(64)),
                  queryTime);
            if (g_data.entries.size() <= removalLimit)
                query(benchmark::RegisterBenchmark(("remove_find/floor" + floorTail).c_str(),
                                                   bmRemoveFind, peer),
                      queryTime);
        }
        // One pass: half of the entries, each removed once. Skipped where it would take
        // minutes (libspatialindex's R*-tree reinserts most of a node's 70 to 100 entries
        // on nearly every underflow).
        if (g_data.entries.size() <= removalLimit)
            benchmark::RegisterBenchmark(("remove_half" + tail).c_str(), bmRemoveHalf<A>, peer)
                    ->Iterations(1);
        else
            std::fprintf(stderr, "remove_half%s skipped above %zu entries\n", tail.c_str(),
                         removalLimit);
    };
    return p;
}

std::string cpuModel()
{
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) == 0) {
            const std::size_t colon = line.find(':');
            return colon == std::string::npos ? line : line.substr(colon + 2);
        }
    }
    return "unknown";
}

// Takes --kv-name=value out of argv, leaving the rest for the benchmark library.
std::string takeOption(int &argc, char **argv, const char *name, const std::string &fallback)
{
    const std::string prefix = std::string("--kv-") + name + "=";
    std::string value = fallback;
    int out = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0)
            value = argv[i] + prefix.size();
        else
            argv[out++] = argv[i];
    }
    argc = out;
    return value;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string layout = takeOption(argc, argv, "layout", "drawing");
    const std::size_t size = std::stoul(takeOption(argc, argv, "size", "10000"));
    const std::string peerFilter = takeOption(argc, argv, "peers", "");
    g_nearestOnly = takeOption(argc, argv, "only", "") == "nearest";
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;

    // Boost's quadratic tree first: the table's ratios are to it.
    const std::vector<Peer> peers = {
            peer<BoostQuadraticAdapter>("boost_quadratic"),
            peer<BoostRStarAdapter>("boost_rstar"),
            peer<BoostTiesAdapter>("boost_ties", std::size_t(-1), std::size_t(-1), true),
            peer<LsiQuadraticAdapter>("lsi_quadratic", 1000000),
            peer<LsiRStarAdapter>("lsi_rstar", 10000, 1000000),
            peer<BruteForceAdapter>("brute_force", std::size_t(-1), 1000000),
            peer<EngineAdapter>("kv_engine"),
            // Its removal is the engine's, on the same tree: at ten million a minute more for
            // nothing new.
            peer<IndexProAdapter>("kv_index", 1000000),
    };
    if (peerFilter == "list") {
        for (const Peer &p : peers)
            std::printf("%s\n", p.name);
        return 0;
    }
    std::set<std::string> wanted;
    std::stringstream filter(peerFilter);
    for (std::string name; std::getline(filter, name, ',');)
        wanted.insert(name);
    std::vector<const Peer *> running;
    for (const Peer &p : peers) {
        if (!wanted.empty() && !wanted.count(p.name))
            continue;
        if (size > p.sizeLimit)
            std::fprintf(stderr, "%s skipped above %zu entries\n", p.name, p.sizeLimit);
        else
            running.push_back(&p);
    }
    if (running.empty())
        return 0;

    const auto start = std::chrono::steady_clock::now();
    g_data = makeDataset(layout, size);
    g_suffix = "/" + layout + "/" + std::to_string(size);
    g_checkQueries = std::min<std::size_t>(g_data.windows.size(),
                                           size > 1000000          ? 64
                                                   : size > 100000 ? 256
                                                                   : 1024);
    // Identical boxes: a query meets all entries or none, so a few queries check it all.
    if (layout == "identical")
        g_checkQueries = std::min<std::size_t>(g_checkQueries, 32);
    for (const Entry &e : g_data.entries)
        g_boxOfKey.emplace(packKey(e.id, e.pos), e.box);
    if (g_boxOfKey.size() != g_data.entries.size()) {
        std::fprintf(stderr, "the data has duplicate keys\n");
        return 2;
    }
    std::fprintf(stderr,
                 "%s: %zu entries, windows %.0f (intersected) and %.0f (contained) wide, "
                 "made in %.1f s\n",
                 g_suffix.c_str(), g_data.entries.size(),
                 g_data.windows[0].maxX - g_data.windows[0].minX,
                 g_data.containWindows[0].maxX - g_data.containWindows[0].minX,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());

    benchmark::AddCustomContext("kv_layout", layout);
    benchmark::AddCustomContext("kv_size", std::to_string(size));
    benchmark::AddCustomContext("kv_cpu_model", cpuModel());

    referenceFull();
    for (const Peer *p : running)
        p->registerAll();

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const Peer &p : peers)
        p.release();
    if (g_failed) {
        std::fprintf(stderr, "FAILED: answers differ between peers, see MISMATCH lines\n");
        return 1;
    }
    return 0;
}
