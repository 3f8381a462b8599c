// One workload of the engine alone, for a profiler. Under callgrind only the workload
// itself is measured (run with --instr-atstart=no):
//   valgrind --tool=callgrind --instr-atstart=no kvprofile insert|window|nearest|remove|removeall
//   [entries]
// The key sort's cut-over, both ways of sorting on the index's and the nearest search's
// keys of the drawing, at sizes around it (not for callgrind):
//   kvprofile sortcut [entries]
#include "datasets.h"
#include "descents.h"

#include <distance_rank.h>
#include <key_sort.h>
#include <nearest_ranking.h>
#include <spatial_tree_p.h>

#include <valgrind/callgrind.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <type_traits>
#include <vector>

namespace {

using KvBench::toRect;

// Grows the tree one insertItem call at a time, in data set order. The insert mode measures just
// this loop, and the other tree modes run on the tree it leaves.
void fill(KvEngine::SpatialTree *tree, const KvBench::Dataset &data)
{
    for (const KvBench::Entry &e : data.entries)
        KvEngine::insertItem(tree, KvEngine::IndexItem{toRect(e.box), e.id, e.pos});
}

// The nodes a region search opens: those below inner slots that overlap the query.
std::size_t nodesOpened(const KvEngine::TreeNode *node, const KvEngine::Rect &query)
{
    // Starts at one for the node itself, opened whatever its slots hold. A root over three leaves,
    // two of them overlapping the query, gives 1 + 1 + 1 = 3.
    std::size_t n = 1;
    if (node->level > 0) {
        for (std::uint32_t i = 0; i < node->count; ++i) {
            if (KvEngine::overlaps(query, node->rects[i]))
                n += nodesOpened(node->children[i], query);
        }
    }
    return n;
}

// What one removal's descent does, found by walking it the same way before it runs: the
// nodes it opens until the first match, and how many nodes on that path dissolve.
struct DescentCount
{
    std::size_t opened = 0;
    std::size_t dissolved = 0; // each leaves one branch to put back
    std::size_t dissolvedInner = 0; // of them inner nodes, whose branch is a whole subtree
    bool found = false;
};

// Goes depth first through overlapping slots, in slot order, and stops at the first leaf entry
// with this id and pos. Dead ends stay in out.opened: a root whose first overlapping leaf lacks
// the entry and whose second has it counts 3. The caller passes out and run zeroed.
bool walkDescent(const KvEngine::TreeNode *node, const KvEngine::Rect &rect, std::int32_t id,
                 std::int32_t pos, bool isRoot, DescentCount &out, std::size_t &run)
{
    ++out.opened;
    if (node->level > 0) {
        for (std::uint32_t i = 0; i < node->count; ++i) {
            if (!KvEngine::overlaps(rect, node->rects[i]))
                continue;
            if (!walkDescent(node->children[i], rect, id, pos, false, out, run))
                continue;
            // The child lost a slot; this node loses one when the child dissolves.
            if (run > 0 && !isRoot && node->count <= 2 && run == out.dissolved) {
                ++out.dissolved;
                ++out.dissolvedInner;
                ++run;
            }
            return true;
        }
        return false;
    }
    for (std::uint32_t i = 0; i < node->count; ++i) {
        // The rectangle only steers the way down. Here id and pos alone decide, so the first entry
        // of that key is taken even when its own box differs from rect.
        if (node->items[i].id == id && node->items[i].pos == pos) {
            // A leaf of two entries would be left with one, which counts as dissolving; a leaf of
            // three keeps two and stays. The root is exempt, whatever its count.
            if (!isRoot && node->count <= 2) {
                out.dissolved = 1;
                run = 1;
            }
            out.found = true;
            return true;
        }
    }
    return false;
}

// Nodes opened per level in the first tenth: by the removal's rule, and through covers
// holding the box.
std::uint64_t g_overlapPerLevel[64];
std::uint64_t g_containPerLevel[64];
std::uint64_t g_containOpened = 0;

// Walks the tree three times for one entry without changing it: walkDescent fills the returned
// counts, and the two findByKey calls feed the per-level arrays, one for each descent rule.
DescentCount countDescent(const KvEngine::SpatialTree *tree, const KvEngine::Rect &rect,
                          std::int32_t id, std::int32_t pos)
{
    DescentCount out;
    std::size_t run = 0;
    walkDescent(tree->root, rect, id, pos, true, out, run);
    KvBench::findByKey<KvBench::FindRule::Holds>(tree->root, rect, id, pos, g_containOpened,
                                                 g_containPerLevel);
    std::uint64_t opened = 0;
    KvBench::findByKey<KvBench::FindRule::Overlaps>(tree->root, rect, id, pos, opened,
                                                    g_overlapPerLevel);
    return out;
}

// Removes every entry in a fixed shuffled order and reports, for each tenth of the
// removals, the time per removal and what the descents did (every sample-th removal walked).
void removeAll(const KvBench::Dataset &data, KvEngine::SpatialTree *tree, std::size_t sample,
               const char *how)
{
    // Holds indices into data.entries. Four entries give 3, 2, 1, 0 for "reversed"; a word other
    // than "reversed" or "shuffled" keeps the data set's order.
    std::vector<std::size_t> order(data.entries.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = std::strcmp(how, "reversed") == 0 ? order.size() - 1 - i : i;
    // The constant seed repeats the same shuffle for the same number of entries, so the figures of
    // two runs can be compared.
    KvBench::Random random(77);
    if (std::strcmp(how, "shuffled") == 0) {
        for (std::size_t i = order.size(); i > 1; --i)
            std::swap(order[i - 1], order[random.below(i)]);
    }

    // At least one, or the loop over tenths would not advance for fewer than ten entries. A
    // remainder makes an extra, shorter row: 105 entries give ten rows of 10 and one of 5.
    const std::size_t tenth = std::max<std::size_t>(1, order.size() / 10);
    std::printf("removed  entries-left  height  nodes  ns/removal  opened/removal  "
                "dissolved/removal  of them inner\n");
    double total = 0.0;
    for (std::size_t start = 0; start < order.size(); start += tenth) {
        const std::size_t end = std::min(order.size(), start + tenth);
        DescentCount sum;
        std::size_t walked = 0;
        // The samples are walked before the tenth's first removal, outside the clock and the
        // instrumentation, so they all see the tree as the previous tenth left it. With both
        // default arguments a tenth is 10000 removals and the stride 100000, so one entry per
        // tenth is walked.
        for (std::size_t i = start; i < end; i += sample) {
            const KvBench::Entry &e = data.entries[order[i]];
            const DescentCount c = countDescent(tree, toRect(e.box), e.id, e.pos);
            sum.opened += c.opened;
            sum.dissolved += c.dissolved;
            sum.dissolvedInner += c.dissolvedInner;
            ++walked;
        }
        // Printed for the first tenth only, while the per-level arrays hold just its walks and
        // walked is the matching divisor.
        if (start == 0) {
            std::printf("first tenth, nodes opened per removal by level (overlap descent / "
                        "containing descent):");
            for (int l = tree->root->level; l >= 0; --l)
                std::printf(" %d: %.2f/%.2f", l, double(g_overlapPerLevel[l]) / double(walked),
                            double(g_containPerLevel[l]) / double(walked));
            std::printf("\n");
        }
        const auto t0 = std::chrono::steady_clock::now();
        CALLGRIND_START_INSTRUMENTATION;
        for (std::size_t i = start; i < end; ++i) {
            const KvBench::Entry &e = data.entries[order[i]];
            const KvEngine::Rect r = toRect(e.box);
            if (!KvEngine::removeItem(tree, r, KvEngine::IndexItem{r, e.id, e.pos}))
                std::printf("entry %zu not found\n", order[i]);
        }
        CALLGRIND_STOP_INSTRUMENTATION;
        const double s
                = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        total += s;
        // Taken after the tenth's removals, whereas the opened and dissolved columns describe the
        // tree before them.
        const KvEngine::TreeStats shape = KvEngine::treeStats(tree);
        std::printf("%7zu%%  %12llu  %6d  %5llu  %10.0f  %14.1f  %17.3f  %15.3f\n",
                    end * 100 / order.size(), (unsigned long long)shape.entries, shape.height,
                    (unsigned long long)shape.nodes, s * 1e9 / double(end - start),
                    double(sum.opened) / double(walked), double(sum.dissolved) / double(walked),
                    double(sum.dissolvedInner) / double(walked));
    }
    std::printf("removeall: %zu entries, %.1f ns per removal\n", order.size(),
                total * 1e9 / double(order.size()));
}

// Nanoseconds per sort of n records, each way, over many inputs drawn from the same pool,
// the time of copying each input in taken off.
template<class T, std::size_t Words, class WordOf>
void timeSorts(const char *what, const std::vector<T> &pool, std::size_t n, WordOf wordOf)
{
    // Keeps a pass near 2^21 records at each size: n = 4 gives 524288 inputs and n = 512 gives
    // 4096. The floor of 64 takes over only above n = 32768.
    const std::size_t inputs = std::max<std::size_t>(64, (std::size_t(1) << 21) / n);
    // Seeding with n gives pools of equal length the same picks, so at one size the index, nearest
    // and tied rows sort records of the same entries.
    std::mt19937_64 random(n);
    std::vector<std::vector<T>> sources(inputs, std::vector<T>(n));
    for (std::vector<T> &source : sources) {
        for (T &record : source)
            record = pool[random() % pool.size()];
    }
    std::vector<T> work(n), spare(n);
    // Way 0 only copies and is the baseline taken off the others. The copy is made anew for each
    // sort, since an input left sorted by an earlier pass would be a different task.
    const auto pass = [&](int way) {
        const auto start = std::chrono::steady_clock::now();
        for (const std::vector<T> &source : sources) {
            std::copy(source.begin(), source.end(), work.begin());
            if (way == 1)
                KvEngine::sortByComparison<Words>(work.data(), n, wordOf);
            else if (way == 2)
                KvEngine::radixSortByWords<Words>(work.data(), spare.data(), n, wordOf);
            else if constexpr (std::is_same_v<T, std::uint64_t>) {
                // Compiled only for plain 64-bit keys; for other records ways is 3, so pass is not
                // asked for this way.
                if (way == 3)
                    KvEngine::sortKeys(work.data(), spare.data(), n);
            }
            // An empty statement that claims to touch memory through work's address. The compiler
            // therefore has to carry out the copy and the sort and cannot drop them as unused.
            __asm__ volatile("" : : "r"(work.data()) : "memory");
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 1e9
                / double(inputs);
    };
    const int ways = std::is_same_v<T, std::uint64_t> ? 4 : 3;
    double best[4] = {1e300, 1e300, 1e300, 1e300};
    // The ways take turns within a round, so a slow spell of the machine does not fall on one way
    // alone. The lowest of five passes counts.
    for (int round = 0; round < 5; ++round) {
        for (int way = 0; way < ways; ++way)
            best[way] = std::min(best[way], pass(way));
    }
    // With 100 ns for the copy alone, 300 by comparison and 250 by radix, the sorts cost 200 and
    // 150 and the printed ratio is 0.75; below 1 the radix sort is the faster.
    const double comparison = best[1] - best[0];
    const double radix = best[2] - best[0];
    std::printf("%-8s %5zu  %9.1f  %9.1f  %6.2f", what, n, comparison, radix, radix / comparison);
    if (ways == 4)
        std::printf("  %9.1f  %6.2f", best[3] - best[0], (best[3] - best[0]) / comparison);
    std::printf("\n");
}

void sortCutOver(const KvBench::Dataset &data)
{
    // The index's keys: those of the entries. The nearest search's: ranks of entries from
    // points of the data set, and rank 0 throughout for a point inside many boxes.
    std::vector<std::uint64_t> keys;
    for (const KvBench::Entry &e : data.entries)
        keys.push_back(KvEngine::packedKey(e.id, e.pos));
    // Filled completely before the later loop takes addresses of its elements, since a push_back
    // could move them. It must stay unchanged while ranked and tied are in use.
    std::vector<KvEngine::IndexItem> items;
    for (const KvBench::Entry &e : data.entries)
        items.push_back(KvEngine::IndexItem{toRect(e.box), e.id, e.pos});
    std::vector<KvEngine::RankedHit> ranked, tied;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const KvBench::Point &p = data.points[i % data.points.size()];
        ranked.emplace_back(KvEngine::distanceRankOf(items[i].rect, p.x, p.y), &items[i]);
        tied.emplace_back(0, &items[i]);
    }
    const auto keyWord = [](std::uint64_t key, std::size_t) { return key; };
    const auto hitWord
            = [](const KvEngine::RankedHit &h, std::size_t w) { return w == 0 ? h.rank : h.key; };
    std::printf("keys      size  comparison ns  radix ns  radix/comparison  "
                "sortKeys ns  sortKeys/comparison (index keys)\n");
    for (std::size_t n : {4, 8, 10, 12, 16, 20, 24, 32, 40, 48, 56, 64, 96, 128, 192, 256, 512}) {
        timeSorts<std::uint64_t, 1>("index", keys, n, keyWord);
        timeSorts<KvEngine::RankedHit, 2>("nearest", ranked, n, hitWord);
        timeSorts<KvEngine::RankedHit, 2>("tied", tied, n, hitWord);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(
                stderr,
                "usage: %s insert|window|nearest|remove|removeall|sortcut [entries] [queries]\n",
                argv[0]);
        return 2;
    }
    const char *mode = argv[1];
    const std::size_t count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100000;
    const std::size_t queries = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 100000;
    const KvBench::Dataset data = KvBench::makeDrawing(count);
    // Handled before createTree, since it sorts bare records and needs no tree.
    if (std::strcmp(mode, "sortcut") == 0) {
        sortCutOver(data);
        return 0;
    }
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
    } else if (std::strcmp(mode, "removeall") == 0) {
        fill(tree, data);
        // The third argument serves as the sampling stride here. It is raised to at least 1,
        // because a stride of 0 would never leave the sampling loop.
        removeAll(data, tree, std::max<std::size_t>(1, queries), argc > 4 ? argv[4] : "shuffled");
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
        const double s
                = std::chrono::duration<double>(std::chrono::steady_clock::now() - removeStart)
                          .count();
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
                KvEngine::searchIntersected(tree, toRect(data.windows[q % data.windows.size()]),
                                            hits);
            } else {
                const KvBench::Point &p = data.points[q % data.points.size()];
                KvEngine::searchNearest(tree, p.x, p.y, 1, hits, &stats);
            }
            found += hits.size();
        }
        CALLGRIND_STOP_INSTRUMENTATION;
        ops = queries;
        const double s
                = std::chrono::duration<double>(std::chrono::steady_clock::now() - queryStart)
                          .count();
        std::printf("%s: %zu queries, %.1f ns per query, %.2f hits per query", mode, queries,
                    s * 1e9 / double(ops), double(found) / double(ops));
        // Nearest searches report their nodes through stats. Window searches are given no stats,
        // so nodesOpened recounts their nodes here, after the clock and the instrumentation have
        // stopped.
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
    // Only the insert line uses this time; the other modes took their own clocks, which leave out
    // the filling.
    const double s
            = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (std::strcmp(mode, "insert") == 0)
        std::printf("insert: %zu entries, %.1f ns per entry\n", count, s * 1e9 / double(ops));
    KvEngine::destroyTree(tree);
    return 0;
}
