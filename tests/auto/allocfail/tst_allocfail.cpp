// Failed allocations: the n-th allocation of a call throws std::bad_alloc, for every n the
// call makes. Afterwards the index must hold exactly what it held before, pass the
// invariant check, answer as before, leak nothing and keep the debug counter balanced;
// the same call then succeeds and gives what it gives without any failure.
//
// This executable replaces the global operator new and delete to count and to fail.
// Qt's containers allocate with malloc, so the result maps are outside its reach; the
// tree's nodes, its reinsert list and every hit list are inside it.
#include "kvcallbuffers.h"
#include "kvfailingallocator.h"
#include "kvtreepicture.h"

#include <kvdebug.h>
#include <kvspatialindexpro.h>
#include <spatial_tree.h>

#include <QtTest>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <vector>

using KvFailingAllocator::Armed;
using KvFailingAllocator::liveAllocations;
using namespace KvEngine;
using KvTreePicture::EntryKey;

namespace {

const double Inf = std::numeric_limits<double>::infinity();
const double NaN = std::numeric_limits<double>::quiet_NaN();

int warnings = 0;

// Swallows and counts: the test's own handler would allocate, and differently from call to call.
void countWarning(QtMsgType type, const QMessageLogContext &, const QString &)
{
    if (type == QtWarningMsg)
        ++warnings;
}

int liveIndexes()
{
    return KvDebug::counter(QStringLiteral("KvSpatialIndexPro"));
}

struct Box
{
    double x1, y1, x2, y2;
};

struct Entry
{
    int id, pos;
    Box box;
};

// A fixed drawing: small boxes and points over a square, some inverted, some keys repeated.
std::vector<Entry> drawing(unsigned seed, int count)
{
    std::mt19937 rng(seed);
    auto uniform = [&](double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(rng);
    };
    std::vector<Entry> entries;
    for (int i = 0; i < count; ++i) {
        const double x = uniform(0, 1000), y = uniform(0, 1000);
        const double w = rng() % 4 == 0 ? 0.0 : uniform(0, 20);
        const double h = rng() % 4 == 0 ? 0.0 : uniform(0, 20);
        Box box{x, y, x + w, y + h};
        if (rng() % 5 == 0)
            std::swap(box.x1, box.x2);
        const int id = int(rng() % 97);
        entries.push_back({id, rng() % 8 == 0 ? 0 : i, box});
    }
    return entries;
}

void add(KvSpatialIndexPro &index, const Entry &e)
{
    index.addToIndex(e.id, e.pos, e.box.x1, e.box.y1, 0, e.box.x2, e.box.y2, 0);
}

std::unique_ptr<KvSpatialIndexPro> filled(unsigned seed, int count)
{
    std::unique_ptr<KvSpatialIndexPro> index(new KvSpatialIndexPro());
    for (const Entry &e : drawing(seed, count))
        add(*index, e);
    return index;
}

// The whole structure without node addresses, and the stored entries.
QByteArray imageOf(const KvSpatialIndexPro &index)
{
    return KvTreePicture::shapeOf(index.tree());
}

std::vector<EntryKey> entriesOf(const KvSpatialIndexPro &index)
{
    return KvTreePicture::sortedEntries(index.tree());
}

QByteArray serialised(const QMap<int, QSet<int>> &result)
{
    QByteArray out;
    for (auto it = result.cbegin(); it != result.cend(); ++it) {
        QList<int> positions = it.value().values();
        std::sort(positions.begin(), positions.end());
        out += QByteArray::number(it.key()) + ':';
        for (int pos : positions)
            out += QByteArray::number(pos) + ',';
        out += ';';
    }
    return out;
}

// A few queries whose answers must survive any failed call unchanged.
QByteArray probe(KvSpatialIndexPro &index)
{
    return serialised(index.queryIntersected(100, 100, 0, 600, 500, 0))
            + serialised(index.queryContained(-Inf, -Inf, 0, 400, Inf, 0))
            + serialised(index.queryNearestNeighbor(7, 500, 500, 0));
}

// One scenario: how to build the index, and the call whose allocations are failed. The
// call returns what it answered, serialised, so that a late success can be checked.
struct Scenario
{
    std::function<std::unique_ptr<KvSpatialIndexPro>()> setup;
    std::function<QByteArray(KvSpatialIndexPro &)> call;
    int leastAllocations; // a success without failure must make at least these
};

// The insertion of the drawing that adds the most nodes: a cascade of splits through
// every full level, ending in a new root.
int deepestCascade(unsigned seed, int count, int *added)
{
    KvSpatialIndexPro index;
    const std::vector<Entry> entries = drawing(seed, count);
    int best = 0;
    std::uint64_t bestAdded = 0;
    for (int i = 0; i < count; ++i) {
        const std::uint64_t before = treeStats(index.tree()).nodes;
        add(index, entries[i]);
        const std::uint64_t grown = treeStats(index.tree()).nodes - before;
        if (grown > bestAdded) {
            bestAdded = grown;
            best = i;
        }
    }
    *added = int(bestAdded);
    return best;
}

// How many nodes the removal of the key under box dissolves: the unbroken run, from the
// leaf upward, of non-root nodes with 2 slots on the depth-first path to the entry.
bool dissolvedOnPath(const TreeNode *node, bool isRoot, const Rect &rect, const Entry &e, int run,
                     int *dissolved)
{
    run = !isRoot && node->count <= 2 ? run + 1 : 0;
    if (node->level > 0) {
        for (std::uint32_t i = 0; i < node->count; ++i) {
            if (overlaps(rect, node->rects[i])
                && dissolvedOnPath(node->children[i], false, rect, e, run, dissolved))
                return true;
        }
        return false;
    }
    for (std::uint32_t i = 0; i < node->count; ++i) {
        if (node->items[i].id == e.id && node->items[i].pos == e.pos) {
            *dissolved = run;
            return true;
        }
    }
    return false;
}

Rect rectOf(const Box &b)
{
    Rect r;
    r.min[0] = std::min(b.x1, b.x2);
    r.max[0] = std::max(b.x1, b.x2);
    r.min[1] = std::min(b.y1, b.y2);
    r.max[1] = std::max(b.y1, b.y2);
    return r;
}

// The removal from the drawing that dissolves the most nodes and, among those, whose
// reinsertion splits the most: nodes after = before - dissolved - shrink + splits.
int hardestRemoval(unsigned seed, int count, int *dissolved, int *splits)
{
    const std::vector<Entry> entries = drawing(seed, count);
    std::unique_ptr<KvSpatialIndexPro> index = filled(seed, count);
    int best = -1;
    int bestScore = -1;
    for (int i = 0; i < count; ++i) {
        const Entry &e = entries[i];
        int run = 0;
        if (!dissolvedOnPath(index->tree()->root, true, rectOf(e.box), e, 0, &run))
            continue;
        KvSpatialIndexPro copy(*index);
        const TreeStats before = treeStats(copy.tree());
        copy.removeFromIndex(e.id, e.pos, e.box.x1, e.box.y1, 0, e.box.x2, e.box.y2, 0);
        const TreeStats after = treeStats(copy.tree());
        const int shrink = after.height < before.height ? 1 : 0;
        const int split = int(after.nodes) - int(before.nodes) + run + shrink;
        const int score = run * 100 + split;
        if (score > bestScore) {
            bestScore = score;
            best = i;
            *dissolved = run;
            *splits = split;
        }
    }
    return best;
}

} // namespace

Q_DECLARE_METATYPE(Scenario)

class tst_AllocFail : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void everyAllocationFails_data();
    void everyAllocationFails();
    void failedConstructionKeepsCounter();
    void interleavedFailuresAgainstModel();

private:
    // Made before any count of live allocations, kept until the end.
    std::unique_ptr<KvTest::CallBufferDrain> m_drain;
};

void tst_AllocFail::initTestCase()
{
    qInstallMessageHandler(countWarning);

    // The replacement is in force: a plain new is counted.
    Armed counting(0);
    std::unique_ptr<int> p(new int(1));
    QCOMPARE(counting.count(), 1LL);
    m_drain = std::make_unique<KvTest::CallBufferDrain>(new KvSpatialIndexPro());
}

void tst_AllocFail::cleanupTestCase()
{
    m_drain.reset();
    qInstallMessageHandler(nullptr);
}

void tst_AllocFail::everyAllocationFails_data()
{
    QTest::addColumn<Scenario>("scenario");

    auto fill = [](unsigned seed, int count) {
        return [seed, count] { return filled(seed, count); };
    };
    auto addEntry = [](const Entry &e) {
        return [e](KvSpatialIndexPro &index) {
            add(index, e);
            return QByteArray();
        };
    };
    auto removeEntry = [](const Entry &e) {
        return [e](KvSpatialIndexPro &index) {
            const bool removed = index.removeFromIndex(e.id, e.pos, e.box.x1, e.box.y1, 0, e.box.x2,
                                                       e.box.y2, 0);
            return QByteArray(removed ? "removed" : "kept");
        };
    };

    const Entry point{5, 1, {10, 10, 10, 10}};
    QTest::newRow("add to empty index") << Scenario{fill(1, 0), addEntry(point), 0};
    QTest::newRow("add to leaf root") << Scenario{fill(1, 3), addEntry(point), 0};
    QTest::newRow("add splitting leaf root") << Scenario{fill(1, 4), addEntry(point), 2};
    QTest::newRow("add NaN") << Scenario{fill(1, 40),
                                         [](KvSpatialIndexPro &index) {
                                             const int before = warnings;
                                             index.addToIndex(1, 1, NaN, 0, 0, 1, 1, 0);
                                             return QByteArray::number(warnings - before);
                                         },
                                         1};

    for (unsigned seed : {7u, 31u}) {
        const int count = 3000;
        int added = 0;
        const int i = deepestCascade(seed, count, &added);
        const Entry e = drawing(seed, count)[i];
        QVERIFY2(added >= 3, "a cascade through at least two levels and a new root");
        QTest::addRow("add with a cascade of %d new nodes, seed %u", added, seed)
                << Scenario{fill(seed, i), addEntry(e), 0};
    }

    for (unsigned seed : {3u, 11u, 12u}) {
        const int count = 600;
        int dissolved = 0, splits = 0;
        const int i = hardestRemoval(seed, count, &dissolved, &splits);
        QVERIFY(i >= 0);
        QVERIFY2(dissolved >= 1, "a removal that dissolves a leaf");
        const Entry e = drawing(seed, count)[i];
        QTest::addRow("remove dissolving %d nodes, %d split(s) on reinsertion, seed %u", dissolved,
                      splits, seed)
                << Scenario{fill(seed, count), removeEntry(e), dissolved > 0 ? 1 : 0};
    }
    const Entry stored = drawing(5, 200)[17];
    QTest::newRow("remove from a full leaf") << Scenario{fill(5, 200), removeEntry(stored), 0};
    QTest::newRow("remove a missing key")
            << Scenario{fill(5, 200), removeEntry({1000, 1000, {0, 0, 1000, 1000}}), 0};
    QTest::newRow("remove NaN") << Scenario{
            fill(5, 200),
            [stored](KvSpatialIndexPro &index) {
                const int before = warnings;
                const bool removed
                        = index.removeFromIndex(stored.id, stored.pos, 0, 0, NaN, 1, 1, 0);
                return QByteArray::number(removed) + ',' + QByteArray::number(warnings - before);
            },
            1};
    QTest::newRow("remove through the box form") << Scenario{
            fill(5, 200),
            [stored](KvSpatialIndexPro &index) {
                const KvBox box(stored.box.x1, stored.box.y1, 0, stored.box.x2, stored.box.y2, 0);
                return QByteArray::number(index.removeFromIndex(stored.id, stored.pos, box));
            },
            0};

    auto clearIndex = [](KvSpatialIndexPro &index) {
        index.clear();
        return QByteArray();
    };
    // A small index keeps no spare node, so its clear must allocate the new root.
    QTest::newRow("clear leaf root") << Scenario{fill(2, 3), clearIndex, 1};
    QTest::newRow("clear empty") << Scenario{fill(2, 0), clearIndex, 1};
    QTest::newRow("clear large") << Scenario{fill(2, 2000), clearIndex, 0};

    QTest::newRow("query intersected")
            << Scenario{fill(4, 800),
                        [](KvSpatialIndexPro &index) {
                            return serialised(index.queryIntersected(0, 0, 0, 700, 900, 0));
                        },
                        1};
    QTest::newRow("query contained")
            << Scenario{fill(4, 800),
                        [](KvSpatialIndexPro &index) {
                            return serialised(index.queryContained(900, 900, 0, 50, 50, 0));
                        },
                        1};
    QTest::newRow("query nearest")
            << Scenario{fill(4, 800),
                        [](KvSpatialIndexPro &index) {
                            return serialised(index.queryNearestNeighbor(40, 300, 300, 0));
                        },
                        1};
    QTest::newRow("query single nearest")
            << Scenario{fill(4, 800),
                        [](KvSpatialIndexPro &index) {
                            const QPair<int, int> n = index.queryNearestNeighbor(300, 300, 0);
                            return QByteArray::number(n.first) + ',' + QByteArray::number(n.second);
                        },
                        1};

    auto copyImage = [](KvSpatialIndexPro &index) {
        KvSpatialIndexPro copy(index);
        return imageOf(copy) + QByteArray::number(checkTree(copy.tree()));
    };
    QTest::newRow("copy construct") << Scenario{fill(6, 500), copyImage, 2};
    QTest::newRow("copy construct empty") << Scenario{fill(6, 0), copyImage, 2};
    // The source is built once, outside the calls whose allocations are failed.
    const std::shared_ptr<KvSpatialIndexPro> source(filled(9, 700).release());
    QTest::newRow("copy assign") << Scenario{fill(6, 300),
                                             [source](KvSpatialIndexPro &index) {
                                                 index = *source;
                                                 return QByteArray::number(checkTree(index.tree()));
                                             },
                                             2};
    const std::shared_ptr<KvSpatialIndexPro> empty(new KvSpatialIndexPro());
    QTest::newRow("copy assign from empty")
            << Scenario{fill(6, 300),
                        [empty](KvSpatialIndexPro &index) {
                            index = *empty;
                            return QByteArray::number(checkTree(index.tree()));
                        },
                        2};
    QTest::newRow("create") << Scenario{
            fill(6, 50),
            [](KvSpatialIndexPro &index) {
                std::unique_ptr<KvSpatialIndex> made(index.create());
                return QByteArray::number(
                        made->queryIntersected(-Inf, -Inf, 0, Inf, Inf, 0).size());
            },
            3};
}

void tst_AllocFail::everyAllocationFails()
{
    QFETCH(Scenario, scenario);

    // Two reference runs without failure; the first also makes Qt's one-time allocations
    // (codecs, locale), the second counts what every later run makes.
    QByteArray expectedAnswer, expectedImage;
    long long allocations = 0;
    for (int run = 0; run < 2; ++run) {
        std::unique_ptr<KvSpatialIndexPro> index = scenario.setup();
        m_drain->drain();
        Armed counting(0);
        const QByteArray answer = scenario.call(*index);
        allocations = counting.count();
        const QByteArray image = imageOf(*index);
        QVERIFY(run == 0 || (answer == expectedAnswer && image == expectedImage));
        expectedAnswer = answer;
        expectedImage = image;
    }
    QVERIFY2(allocations >= scenario.leastAllocations,
             qPrintable(QStringLiteral("%1 allocations").arg(allocations)));

    m_drain->drain();
    const long long liveBefore = liveAllocations;
    const int countedBefore = liveIndexes();
    for (long long n = 1;; ++n) {
        const QString at = QStringLiteral("allocation %1 of %2").arg(n).arg(allocations);
        bool done = false;
        {
            std::unique_ptr<KvSpatialIndexPro> index = scenario.setup();
            const QByteArray imageBefore = imageOf(*index);
            const std::vector<EntryKey> entriesBefore = entriesOf(*index);
            const QByteArray answersBefore = probe(*index);

            bool failed = false;
            QByteArray answer;
            m_drain->drain();
            try {
                Armed failing(n);
                answer = scenario.call(*index);
            } catch (const std::bad_alloc &) {
                failed = true;
            }

            if (failed) {
                QVERIFY2(checkTree(index->tree()), qPrintable(at));
                QVERIFY2(entriesOf(*index) == entriesBefore, qPrintable(at));
                // Nothing changed at all, not only the set of entries.
                QVERIFY2(imageOf(*index) == imageBefore, qPrintable(at));
                QVERIFY2(probe(*index) == answersBefore, qPrintable(at));
                // The same call now succeeds and gives what it gives on an untouched index.
                answer = scenario.call(*index);
                QVERIFY2(checkTree(index->tree()), qPrintable(at));
            } else {
                // Every allocation has been failed once; this run made them all.
                QVERIFY2(n > allocations, qPrintable(at));
                done = true;
            }
            QVERIFY2(answer == expectedAnswer, qPrintable(at));
            QVERIFY2(imageOf(*index) == expectedImage, qPrintable(at));
        }
        // With the index gone every allocation of the trial must be released, once the
        // buffers that the calls keep are freed too.
        m_drain->drain();
        QVERIFY2(liveAllocations == liveBefore, qPrintable(at));
        QVERIFY2(liveIndexes() == countedBefore, qPrintable(at));
        if (done)
            break;
    }
}

void tst_AllocFail::failedConstructionKeepsCounter()
{
    const int countedBefore = liveIndexes();
    const long long liveBefore = liveAllocations;
    long long allocations = 0;
    {
        Armed counting(0);
        std::unique_ptr<KvSpatialIndexPro> index(new KvSpatialIndexPro());
        allocations = counting.count();
    }
    QVERIFY(allocations >= 3); // the object, its tree and the root
    for (long long n = 1; n <= allocations; ++n) {
        bool failed = false;
        try {
            Armed failing(n);
            std::unique_ptr<KvSpatialIndexPro> index(new KvSpatialIndexPro());
        } catch (const std::bad_alloc &) {
            failed = true;
        }
        QVERIFY(failed);
        QCOMPARE(liveIndexes(), countedBefore);
        QCOMPARE(liveAllocations.load(), liveBefore);
    }
}

// Many changes in a row, each with its allocations failed at a pseudo-random point
// before it is retried: failures must not accumulate damage.
void tst_AllocFail::interleavedFailuresAgainstModel()
{
    std::mt19937 rng(20260117);
    const std::vector<Entry> entries = drawing(77, 1500);
    std::vector<Entry> model;
    KvSpatialIndexPro index;
    size_t next = 0;
    for (int step = 0; step < 2500; ++step) {
        const bool adding = model.empty() || (next < entries.size() && rng() % 3 != 0);
        Entry e;
        size_t victim = 0;
        if (adding) {
            e = entries[next++];
        } else {
            victim = rng() % model.size();
            e = model[victim];
        }
        auto call = [&] {
            if (adding)
                add(index, e);
            else
                index.removeFromIndex(e.id, e.pos, e.box.x1, e.box.y1, 0, e.box.x2, e.box.y2, 0);
        };
        const std::vector<EntryKey> before = entriesOf(index);
        bool failed = false;
        try {
            Armed failing(1 + rng() % 4);
            call();
        } catch (const std::bad_alloc &) {
            failed = true;
        }
        QVERIFY(checkTree(index.tree()));
        if (failed) {
            QVERIFY(entriesOf(index) == before);
            call();
        }
        if (adding) {
            model.push_back(e);
        } else {
            // Which of two entries with one key went is the tree's business: take it out of
            // the model by the entry that has left the tree.
            std::vector<EntryKey> after = entriesOf(index);
            std::vector<EntryKey> gone;
            std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                                std::back_inserter(gone));
            QCOMPARE(int(gone.size()), 1);
            const auto it = std::find_if(model.begin(), model.end(), [&](const Entry &m) {
                Rect r = rectOf(m.box);
                return std::uint32_t(m.id) == gone[0][0] && std::uint32_t(m.pos) == gone[0][1]
                        && std::memcmp(&r, &gone[0][2], sizeof r) == 0;
            });
            QVERIFY(it != model.end());
            model.erase(it);
        }
        QCOMPARE(treeStats(index.tree()).entries, quint64(model.size()));
    }
}

QTEST_GUILESS_MAIN(tst_AllocFail)
#include "tst_allocfail.moc"
