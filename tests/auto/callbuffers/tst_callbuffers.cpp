// The exported calls keep their hit list and key buffer from one call to the next: what a
// call leaves there must never reach the next call's result, whatever their sizes, and
// after a result above the kept bound the calls still answer.
#include <kvcallscratch_p.h>
#include <kvspatialindexpro.h>

#include <QtTest>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

using Result = QMap<int, QSet<int>>;

namespace {

struct Entry
{
    int id;
    int pos;
    double x1, y1, x2, y2;
};

// Every entry in the window, as the call gives it: ids to their positions.
Result intersectedModel(const std::vector<Entry> &entries, double x1, double y1, double x2,
                        double y2)
{
    Result r;
    for (const Entry &e : entries) {
        if (e.x1 <= x2 && x1 <= e.x2 && e.y1 <= y2 && y1 <= e.y2)
            r[e.id].insert(e.pos);
    }
    return r;
}

double axisGap(double lo, double hi, double p)
{
    return p < lo ? lo - p : p > hi ? p - hi : 0.0;
}

// The k entries nearest to the point and every entry tied with the k-th; coordinates are
// whole numbers, so the squared distances are exact.
Result nearestModel(const std::vector<Entry> &entries, unsigned k, double x, double y)
{
    std::vector<double> distances;
    for (const Entry &e : entries) {
        const double dx = axisGap(e.x1, e.x2, x), dy = axisGap(e.y1, e.y2, y);
        distances.push_back(dx * dx + dy * dy);
    }
    std::vector<double> sorted = distances;
    std::sort(sorted.begin(), sorted.end());
    const double kth = sorted[std::min<std::size_t>(k, sorted.size()) - 1];
    Result r;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (distances[i] <= kth)
            r[entries[i].id].insert(entries[i].pos);
    }
    return r;
}

// Ids spread at random over a wide range, one in four with several positions, some keys
// stored twice; more entries than the calls keep room for.
std::vector<Entry> entriesOfManyIds(std::uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<Entry> entries;
    const int count = int(KvCallScratch::KeptHits) + 3000;
    while (int(entries.size()) < count) {
        // Most ids anywhere in 32 bits, some of a few small ones: the sort takes both ways.
        const int id = random() % 7 == 0 ? int(random() % 64) : std::int32_t(random());
        const int positions = random() % 4 == 0 ? 1 + int(random() % 9) : 1;
        for (int pos = 0; pos < positions; ++pos) {
            const double x = random() % 1000, y = random() % 1000;
            const Entry e{id, pos - int(random() % 3), x, y, x + random() % 20, y + random() % 20};
            entries.push_back(e);
            if (random() % 50 == 0)
                entries.push_back(e);
        }
    }
    return entries;
}

} // namespace

class tst_CallBuffers : public QObject
{
    Q_OBJECT

private slots:
    void resultsAcrossCallSizes_data();
    void resultsAcrossCallSizes();
    void threadsAcrossCallSizes();
};

void tst_CallBuffers::resultsAcrossCallSizes_data()
{
    QTest::addColumn<quint32>("seed");
    QTest::newRow("seed 1") << quint32(1);
    QTest::newRow("seed 29") << quint32(29);
}

// Windows from everything down to nothing and back, in an order that has each buffer grow,
// be reused by a smaller result and be freed by a result above the bound.
void tst_CallBuffers::resultsAcrossCallSizes()
{
    QFETCH(quint32, seed);
    const std::vector<Entry> entries = entriesOfManyIds(seed);
    KvSpatialIndexPro index;
    for (const Entry &e : entries)
        index.addToIndex(e.id, e.pos, e.x1, e.y1, 0, e.x2, e.y2, 0);

    std::mt19937 random(seed);
    for (int q = 0; q < 60; ++q) {
        const double side = q % 10 == 0 ? 2000 : q % 3 == 0 ? 300 : q % 3 == 1 ? 40 : 2;
        const double x = double(random() % 1000) - side / 2, y = double(random() % 1000) - side / 2;
        const Result expected = intersectedModel(entries, x, y, x + side, y + side);
        QCOMPARE(index.queryIntersected(x, y, 0, x + side, y + side, 0), expected);
        const unsigned k = q % 7 == 0 ? 5000u : 1u + q % 12;
        QCOMPARE(index.queryNearestNeighbor(k, x, y, 0), nearestModel(entries, k, x, y));
    }
    // No entry at all, after a full buffer.
    QCOMPARE(index.queryIntersected(5000, 5000, 0, 5001, 5001, 0), Result());
}

// Readers on their threads, each with its own sequence of sizes, against the model: a
// buffer is never shared by two calls at once.
void tst_CallBuffers::threadsAcrossCallSizes()
{
    const std::vector<Entry> entries = entriesOfManyIds(7);
    KvSpatialIndexPro index;
    for (const Entry &e : entries)
        index.addToIndex(e.id, e.pos, e.x1, e.y1, 0, e.x2, e.y2, 0);
    struct Window
    {
        double x, y, side;
        Result expected;
    };
    std::vector<Window> windows;
    std::mt19937 random(11);
    for (int q = 0; q < 24; ++q) {
        const double side = q % 8 == 0 ? 2000 : q % 2 == 0 ? 200 : 10;
        const double x = double(random() % 1000) - side / 2, y = double(random() % 1000) - side / 2;
        windows.push_back({x, y, side, intersectedModel(entries, x, y, x + side, y + side)});
    }
    constexpr int Threads = 12; // more than the buffers kept
    std::vector<int> mismatches(Threads, 0);
    std::vector<std::thread> readers;
    for (int t = 0; t < Threads; ++t) {
        readers.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                for (std::size_t i = 0; i < windows.size(); ++i) {
                    const Window &w = windows[(i * (t + 1) + round) % windows.size()];
                    if (index.queryIntersected(w.x, w.y, 0, w.x + w.side, w.y + w.side, 0)
                        != w.expected)
                        ++mismatches[t];
                }
            }
        });
    }
    for (std::thread &reader : readers)
        reader.join();
    QCOMPARE(mismatches, std::vector<int>(Threads, 0));
}

QTEST_GUILESS_MAIN(tst_CallBuffers)
#include "tst_callbuffers.moc"
