// One workload of the engine alone, for a profiler. Under callgrind only the workload
// itself is measured (run with --instr-atstart=no):
//   valgrind --tool=callgrind --instr-atstart=no kvprofile insert|window|nearest|remove [entries]
#include "datasets.h"

#include <spatial_tree.h>

#include <valgrind/callgrind.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

KvEngine::Rect toRect(const KvBench::Box &b)
{
    return KvEngine::Rect{{b.minX, b.minY}, {b.maxX, b.maxY}};
}

void fill(KvEngine::SpatialTree *tree, const KvBench::Dataset &data)
{
    for (const KvBench::Entry &e : data.entries)
        KvEngine::insertItem(tree, KvEngine::IndexItem{toRect(e.box), e.id, e.pos});
}

// The nodes a region search opens: those below inner slots that overlap the query.
std::size_t nodesOpened(const KvEngine::TreeNode *node, const KvEngine::Rect &query)
{
    std::size_t n = 1;
    if (node->level > 0) {
        for (std::uint32_t i = 0; i < node->count; ++i) {
            if (KvEngine::overlaps(query, node->rects[i]))
                n += nodesOpened(node->children[i], query);
        }
    }
    return n;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s insert|window|nearest|remove [entries] [queries]\n",
                     argv[0]);
        return 2;
    }
    const char *mode = argv[1];
    const std::size_t count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100000;
    const std::size_t queries = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 100000;
    const KvBench::Dataset data = KvBench::makeDrawing(count);
    KvEngine::SpatialTree *tree = KvEngine::createTree();
    KvEngine::HitList hits;
    std::size_t found = 0;
    KvEngine::NearestStats stats;

    const auto start = std::chrono::steady_clock::now();
    std::size_t ops = 0;
    if (std::strcmp(mode, "insert") == 0) {
        CALLGRIND_START_INSTRUMENTATION;
        fill(tree, data);
        CALLGRIND_STOP_INSTRUMENTATION;
        ops = count;
    } else if (std::strcmp(mode, "remove") == 0) {
        fill(tree, data);
        const auto removeStart = std::chrono::steady_clock::now();
        std::size_t removed = 0;
        CALLGRIND_START_INSTRUMENTATION;
        for (std::size_t i : data.removals) {
            const KvBench::Entry &e = data.entries[i];
            const KvEngine::Rect r = toRect(e.box);
            removed += KvEngine::removeItem(tree, r, KvEngine::IndexItem{r, e.id, e.pos});
        }
        CALLGRIND_STOP_INSTRUMENTATION;
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now()
                                                       - removeStart).count();
        std::printf("remove: %zu of %zu removed, %.1f ns per removal\n", removed,
                    data.removals.size(), s * 1e9 / double(data.removals.size()));
        ops = data.removals.size();
    } else {
        fill(tree, data);
        const bool window = std::strcmp(mode, "window") == 0;
        const auto queryStart = std::chrono::steady_clock::now();
        CALLGRIND_START_INSTRUMENTATION;
        for (std::size_t q = 0; q < queries; ++q) {
            hits.clear();
            if (window) {
                KvEngine::searchIntersected(tree->root,
                                            toRect(data.windows[q % data.windows.size()]), hits);
            } else {
                const KvBench::Point &p = data.points[q % data.points.size()];
                KvEngine::searchNearest(tree->root, p.x, p.y, 1, hits, &stats);
            }
            found += hits.size();
        }
        CALLGRIND_STOP_INSTRUMENTATION;
        ops = queries;
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now()
                                                       - queryStart).count();
        std::printf("%s: %zu queries, %.1f ns per query, %.2f hits per query", mode, queries,
                    s * 1e9 / double(ops), double(found) / double(ops));
        std::size_t opened = stats.nodesVisited;
        if (window) {
            for (std::size_t q = 0; q < queries; ++q)
                opened += nodesOpened(tree->root, toRect(data.windows[q % data.windows.size()]));
        }
        const KvEngine::TreeStats shape = KvEngine::treeStats(tree);
        std::printf(", %.1f nodes opened per query (tree: %llu nodes, height %d)",
                    double(opened) / double(ops), (unsigned long long)shape.nodes, shape.height);
        std::printf("\n");
    }
    const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (std::strcmp(mode, "insert") == 0)
        std::printf("insert: %zu entries, %.1f ns per entry\n", count, s * 1e9 / double(ops));
    KvEngine::destroyTree(tree);
    return 0;
}
