// Queries from several threads at once. Readers of one index share no scratch state, so
// their answers equal those of one thread, and ThreadSanitizer (the build with KV_TSAN)
// finds no race; distinct indexes changed on threads of their own share nothing either.
// The threads are std::thread, whose start and join ThreadSanitizer sees; it cannot see
// QThread's, which orders them with a QMutex inside the uninstrumented QtCore.
#include <kvspatialindexpro.h>
#include <spatial_tree.h>

#include <QtTest>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <random>
#include <thread>
#include <vector>

using Result = QMap<int, QSet<int>>;

namespace {

const double Inf = std::numeric_limits<double>::infinity();

struct Query
{
    enum Kind { Intersected, Contained, Nearest, Single } kind;
    double x1, y1, x2, y2;
    unsigned int k;
};

void fill(KvSpatialIndexPro &index, unsigned seed, int count)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> place(0, 1000), size(0, 25);
    for (int i = 0; i < count; ++i) {
        const double x = place(rng), y = place(rng);
        // A few boxes reach to infinity, so that those paths of the searches run too.
        const double w = i % 97 == 0 ? Inf : size(rng);
        index.addToIndex(i % 300, i, x, y, 0, x + w, y + size(rng), 0);
    }
}

std::vector<Query> queries(unsigned seed, int count)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> place(-50, 1050), size(0, 200);
    std::vector<Query> list;
    for (int i = 0; i < count; ++i) {
        const double x = place(rng), y = place(rng);
        list.push_back({Query::Kind(i % 4), x, y, x + size(rng), y + size(rng),
                        unsigned(1 + rng() % 40)});
    }
    return list;
}

// One query's answer as text, so that every kind compares the same way.
QByteArray answer(KvSpatialIndex &index, const Query &q)
{
    Result result;
    switch (q.kind) {
    case Query::Intersected:
        result = index.queryIntersected(q.x1, q.y1, 0, q.x2, q.y2, 0);
        break;
    case Query::Contained:
        result = index.queryContained(q.x2, q.y2, 0, q.x1, q.y1, 0);
        break;
    case Query::Nearest:
        result = index.queryNearestNeighbor(q.k, q.x1, q.y1, 0);
        break;
    case Query::Single: {
        const QPair<int, int> nearest = index.queryNearestNeighbor(q.x1, q.y1, 0);
        return QByteArray::number(nearest.first) + ',' + QByteArray::number(nearest.second);
    }
    }
    QByteArray text;
    for (auto it = result.cbegin(); it != result.cend(); ++it) {
        QList<int> positions = it.value().values();
        std::sort(positions.begin(), positions.end());
        text += QByteArray::number(it.key()) + ':';
        for (int pos : positions)
            text += QByteArray::number(pos) + ',';
    }
    return text;
}

} // namespace

class tst_Concurrency : public QObject
{
    Q_OBJECT

private slots:
    void readersShareOneIndex_data();
    void readersShareOneIndex();
    void writersOnDistinctIndexes();
};

void tst_Concurrency::readersShareOneIndex_data()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("entries");
    QTest::newRow("2 threads, leaf root") << 2 << 3;
    QTest::newRow("4 threads, 3000 entries") << 4 << 3000;
    QTest::newRow("8 threads, 600 entries") << 8 << 600;
}

void tst_Concurrency::readersShareOneIndex()
{
    QFETCH(int, threads);
    QFETCH(int, entries);

    KvSpatialIndexPro index;
    fill(index, 20260105, entries);
    const std::vector<Query> list = queries(77, 240);
    std::vector<QByteArray> expected;
    for (const Query &q : list)
        expected.push_back(answer(index, q));

    // Each thread starts at another query, so that different searches overlap in time.
    std::atomic<int> ready{0};
    std::atomic<int> mismatches{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < threads; ++t) {
        readers.emplace_back([&, t] {
            ++ready;
            while (ready.load() < threads)
                std::this_thread::yield();
            for (size_t i = 0; i < list.size(); ++i) {
                const size_t n = (i + size_t(t) * 37) % list.size();
                if (answer(index, list[n]) != expected[n])
                    ++mismatches;
                ++answered;
            }
        });
    }
    for (std::thread &reader : readers)
        reader.join();

    QCOMPARE(mismatches.load(), 0);
    QCOMPARE(answered.load(), threads * int(list.size()));
    QVERIFY(KvEngine::checkTree(index.tree()));
}

// Each thread changes an index of its own and checks it against the same change made
// alone: no state of the library is shared between objects. The indexes are made and
// destroyed on this thread: the host's debug counter, which their constructor and
// destructor call, is the host's to make safe.
void tst_Concurrency::writersOnDistinctIndexes()
{
    const int threads = 4;
    const std::vector<Query> list = queries(5, 60);

    auto work = [&list](KvSpatialIndexPro &index, unsigned seed) {
        fill(index, seed, 1500);
        for (int i = 0; i < 1500; i += 3)
            index.removeFromIndex(i % 300, i, 0, 0, 0, 1000, 1000, 0);
        index.clear();
        fill(index, seed + 1, 800);
        QByteArray all;
        for (const Query &q : list)
            all += answer(index, q) + ';';
        return all + QByteArray::number(KvEngine::checkTree(index.tree()));
    };

    std::vector<QByteArray> alone;
    for (int t = 0; t < threads; ++t) {
        KvSpatialIndexPro index;
        alone.push_back(work(index, unsigned(100 + t)));
    }

    std::vector<std::unique_ptr<KvSpatialIndexPro>> indexes;
    for (int t = 0; t < threads; ++t)
        indexes.emplace_back(new KvSpatialIndexPro());
    std::vector<QByteArray> together(threads);
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            together[size_t(t)] = work(*indexes[size_t(t)], unsigned(100 + t));
        });
    }
    for (std::thread &writer : writers)
        writer.join();
    indexes.clear();

    for (int t = 0; t < threads; ++t)
        QCOMPARE(together[size_t(t)], alone[size_t(t)]);
}

QTEST_GUILESS_MAIN(tst_Concurrency)
#include "tst_concurrency.moc"
