// Queries from several threads at once. Readers of one index share no scratch state, so
// their answers equal those of one thread, and ThreadSanitizer (the build with KV_TSAN)
// finds no race; distinct indexes changed on threads of their own share nothing either,
// and threads that make and destroy indexes, in C++ and in script engines of their own,
// find each index under its own serial while the others change the tables of live ones.
// The threads are std::thread, whose start and join ThreadSanitizer sees; it cannot see
// QThread's, which orders them with a QMutex inside the uninstrumented QtCore.
#include "kvbruteforce.h"

#include <kvdebug.h>
#include <kvecmahost.h>
#include <kvecmaspatialindexpro_p.h>
#include <kvliveindexes_p.h>
#include <kvspatialindexpro.h>
#include <spatial_tree.h>

#include <QScriptEngine>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <set>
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
        list.push_back(
                {Query::Kind(i % 4), x, y, x + size(rng), y + size(rng), unsigned(1 + rng() % 40)});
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
    void initTestCase();
    void readersShareOneIndex_data();
    void readersShareOneIndex();
    void writersOnDistinctIndexes();
    void ownIndexesOnEveryThread_data();
    void ownIndexesOnEveryThread();
    void debugCountersAcrossThreads_data();
    void debugCountersAcrossThreads();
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
        writers.emplace_back(
                [&, t] { together[size_t(t)] = work(*indexes[size_t(t)], unsigned(100 + t)); });
    }
    for (std::thread &writer : writers)
        writer.join();
    indexes.clear();

    for (int t = 0; t < threads; ++t)
        QCOMPARE(together[size_t(t)], alone[size_t(t)]);
}

namespace {

// What one thread of ownIndexesOnEveryThread saw; checked on the main thread after the join.
struct Seen
{
    std::vector<quint64> serials; // of every index it made
    QStringList faults;

    void check(bool ok, const QString &what)
    {
        if (!ok)
            faults << what;
    }
};

// The entries of one round: ids from 0, two positions each, in a 100 x 100 square.
struct Round
{
    std::vector<KvEngine::Rect> boxes;
    std::vector<KvEngine::Rect> windows;
};

Round makeRound(std::mt19937 &rng, int entries)
{
    std::uniform_real_distribution<double> place(0, 100), size(0, 8), window(0, 30);
    Round round;
    for (int i = 0; i < entries; ++i) {
        const double x = place(rng), y = place(rng);
        round.boxes.push_back({{x, y}, {x + size(rng), y + size(rng)}});
    }
    for (int i = 0; i < 12; ++i) {
        const double x = place(rng), y = place(rng);
        round.windows.push_back({{x, y}, {x + window(rng), y + window(rng)}});
    }
    return round;
}

// The answer to every window, as text: "id:pos,pos;" for each id hit, ascending.
QString bruteForce(const Round &round, int removedBelow)
{
    QString text;
    KvEngine::HitList model;
    for (int i = removedBelow; i < int(round.boxes.size()); ++i)
        model.push_back({round.boxes[size_t(i)], i / 2, i % 2});
    for (const KvEngine::Rect &w : round.windows) {
        QMap<int, QList<int>> hits;
        for (const KvEngine::IndexItem &hit : KvBruteForce::intersected(model, w))
            hits[hit.id].append(hit.pos);
        for (auto it = hits.cbegin(); it != hits.cend(); ++it) {
            text += QString::number(it.key()) + QLatin1Char(':');
            for (int k = 0; k < it.value().size(); ++k)
                text += (k ? QStringLiteral(",") : QString()) + QString::number(it.value()[k]);
            text += QLatin1Char(';');
        }
        text += QLatin1Char('|');
    }
    return text;
}

QString answers(KvSpatialIndex &index, const Round &round)
{
    QString text;
    for (const KvEngine::Rect &w : round.windows) {
        const Result result = index.queryIntersected(w.min[0], w.min[1], 0, w.max[0], w.max[1], 0);
        for (auto it = result.cbegin(); it != result.cend(); ++it) {
            QList<int> positions = it.value().values();
            std::sort(positions.begin(), positions.end());
            text += QString::number(it.key()) + QLatin1Char(':');
            for (int k = 0; k < positions.size(); ++k)
                text += (k ? QStringLiteral(",") : QString()) + QString::number(positions[k]);
            text += QLatin1Char(';');
        }
        text += QLatin1Char('|');
    }
    return text;
}

void fillFrom(KvSpatialIndex &index, const Round &round)
{
    for (size_t i = 0; i < round.boxes.size(); ++i) {
        const KvEngine::Rect &b = round.boxes[i];
        index.addToIndex(int(i / 2), int(i % 2), b.min[0], b.min[1], 0, b.max[0], b.max[1], 0);
    }
}

// An index made, used and destroyed in C++, three ways, and one rebuilt in its own storage:
// each is found under its serial while it lives and never after.
void cppRounds(unsigned seed, int rounds, Seen &seen)
{
    std::mt19937 rng(seed);
    for (int r = 0; r < rounds; ++r) {
        const Round round = makeRound(rng, 120);
        std::unique_ptr<KvSpatialIndexPro> made(new KvSpatialIndexPro());
        std::unique_ptr<KvSpatialIndex> created(made->create());
        fillFrom(*made, round);
        std::unique_ptr<KvSpatialIndexPro> copy(new KvSpatialIndexPro(*made));
        auto *pro = static_cast<KvSpatialIndexPro *>(created.get());
        fillFrom(*pro, round);
        for (int i = 0; i < 20; ++i) {
            const KvEngine::Rect &b = round.boxes[size_t(i)];
            seen.check(pro->removeFromIndex(i / 2, i % 2, b.min[0], b.min[1], 0, b.max[0], b.max[1],
                                            0),
                       QStringLiteral("C++ removal"));
        }
        const QString expected = bruteForce(round, 0);
        seen.check(answers(*made, round) == expected, QStringLiteral("C++ answers"));
        seen.check(answers(*copy, round) == expected, QStringLiteral("C++ copy's answers"));
        seen.check(answers(*pro, round) == bruteForce(round, 20),
                   QStringLiteral("C++ answers after removal"));

        for (KvSpatialIndexPro *index : {made.get(), copy.get(), pro}) {
            const quint64 serial = KvLiveIndexes::serial(index);
            seen.serials.push_back(serial);
            seen.check(serial != 0 && KvLiveIndexes::index(serial) == index,
                       QStringLiteral("live index under its serial"));
            const quint64 heap = KvRequireHeap::liveSerial(index);
            seen.check(heap != 0 && KvRequireHeap::liveObject(heap) == index,
                       QStringLiteral("live object under its serial"));
        }
        const quint64 madeSerial = KvLiveIndexes::serial(made.get());
        const quint64 madeHeap = KvRequireHeap::liveSerial(made.get());
        KvSpatialIndexPro *storage = made.get();
        storage->~KvSpatialIndexPro();
        seen.check(!KvLiveIndexes::index(madeSerial), QStringLiteral("destroyed index gone"));
        seen.check(!KvRequireHeap::liveObject(madeHeap), QStringLiteral("destroyed object gone"));
        new (storage) KvSpatialIndexPro();
        const quint64 later = KvLiveIndexes::serial(storage);
        seen.serials.push_back(later);
        seen.check(later != madeSerial && KvLiveIndexes::index(later) == storage
                           && !KvLiveIndexes::index(madeSerial),
                   QStringLiteral("later index at the same address"));
        seen.check(!KvRequireHeap::liveObject(madeHeap),
                   QStringLiteral("later object at the same address"));
        const quint64 copySerial = KvLiveIndexes::serial(copy.get());
        copy.reset();
        seen.check(!KvLiveIndexes::index(copySerial), QStringLiteral("deleted copy gone"));
    }
}

// Rebuilds the index behind a KvSpatialIndex* value in its own storage: every value of the
// old index is stale from now on, and its address holds a later, empty index.
QScriptValue rebuild(QScriptContext *context, QScriptEngine *engine)
{
    auto *seen = static_cast<Seen *>(engine->property("seen").value<void *>());
    KvSpatialIndex *base = context->argument(0).toVariant().value<KvSpatialIndex *>();
    auto *index = static_cast<KvSpatialIndexPro *>(base);
    const quint64 old = KvLiveIndexes::serial(index);
    index->~KvSpatialIndexPro();
    new (index) KvSpatialIndexPro();
    seen->serials.push_back(KvLiveIndexes::serial(index));
    seen->check(!KvLiveIndexes::index(old), QStringLiteral("rebuilt index's serial gone"));
    return engine->undefinedValue();
}

// A thread's own engine: the host's script layer, the class, and rebuild().
const char scriptRound[] = R"(
(function (boxes, windows) {
    function answers(index, windows) {
        var text = '';
        for (var w = 0; w < windows.length; w += 4) {
            var result = index.queryIntersected(windows[w], windows[w + 1], 0, windows[w + 2],
                                                windows[w + 3], 0);
            for (var id in result)
                text += id + ':' + result[id].join(',') + ';';
            text += '|';
        }
        return text;
    }
    function raises(call, message) {
        try {
            call();
        } catch (e) {
            return String(e).indexOf(message) >= 0;
        }
        return false;
    }
    var index = new KvSpatialIndexPro();
    for (var i = 0; i < boxes.length; i += 4)
        index.addToIndex(i / 8, (i / 4) % 2, boxes[i], boxes[i + 1], 0, boxes[i + 2],
                         boxes[i + 3], 0);
    var made = index.create();
    for (var i = 0; i < boxes.length; i += 4)
        made.addToIndex(i / 8, (i / 4) % 2, boxes[i], boxes[i + 1], 0, boxes[i + 2],
                        boxes[i + 3], 0);
    var result = { first: answers(index, windows), made: answers(made, windows) };
    made.destroy();

    // Stale values of an index whose address now holds a later one act on nothing.
    var base = index.getKvSpatialIndex();
    var address = index.toString();
    rebuild(base);
    result.stale = [
        raises(function () { index.addToIndex(1, 0, 0, 0, 0, 100, 100, 0); }, 'self is NULL'),
        raises(function () { index.clear(); }, 'self is NULL'),
        raises(function () { base.addToIndex(1, 0, 0, 0, 0, 100, 100, 0); },
               'This object is not a KvSpatialIndex'),
        index.toString() == 'KvSpatialIndexPro(0x0)',
        base.toString() == 'KvSpatialIndex(0x0)',
        address != 'KvSpatialIndexPro(0x0)'
    ].join(',');

    var later = new KvSpatialIndexPro();
    later.addToIndex(3, 1, 1, 1, 0, 2, 2, 0);
    result.later = answers(later, [0, 0, 100, 100]);
    later.destroy();
    return result;
})
)";

void scriptRounds(unsigned seed, int rounds, Seen &seen)
{
    QScriptEngine engine;
    KvEcmaHost::setUpEngine(&engine);
    KvEcmaSpatialIndexPro::registerScriptClass(&engine, nullptr);
    engine.setProperty("seen", QVariant::fromValue<void *>(&seen));
    engine.globalObject().setProperty(QStringLiteral("rebuild"), engine.newFunction(rebuild));
    QScriptValue round = engine.evaluate(QString::fromLatin1(scriptRound));
    std::vector<KvSpatialIndexPro *> rebuilt;
    std::mt19937 rng(seed);
    for (int r = 0; r < rounds; ++r) {
        const Round data = makeRound(rng, 120);
        QScriptValue boxes = engine.newArray();
        QScriptValue windows = engine.newArray();
        quint32 n = 0;
        for (const KvEngine::Rect &b : data.boxes) {
            for (double v : {b.min[0], b.min[1], b.max[0], b.max[1]})
                boxes.setProperty(n++, v);
        }
        n = 0;
        for (const KvEngine::Rect &w : data.windows) {
            for (double v : {w.min[0], w.min[1], w.max[0], w.max[1]})
                windows.setProperty(n++, v);
        }
        const QScriptValue result = round.call(QScriptValue(), QScriptValueList{boxes, windows});
        if (engine.hasUncaughtException()) {
            seen.check(false, engine.uncaughtException().toString());
            engine.clearExceptions();
            continue;
        }
        const QString expected = bruteForce(data, 0);
        seen.check(result.property(QStringLiteral("first")).toString() == expected,
                   QStringLiteral("script answers"));
        seen.check(result.property(QStringLiteral("made")).toString() == expected,
                   QStringLiteral("host layer's answers"));
        seen.check(result.property(QStringLiteral("stale")).toString()
                           == QStringLiteral("true,true,true,true,true,true"),
                   QStringLiteral("stale values: ")
                           + result.property(QStringLiteral("stale")).toString());
        seen.check(result.property(QStringLiteral("later")).toString() == QStringLiteral("3:1;|"),
                   QStringLiteral("later index: ")
                           + result.property(QStringLiteral("later")).toString());
    }
    engine.collectGarbage();
}

} // namespace

// Qt Script's first engine sets up tables that every later engine shares (its converters
// among them) without a lock: engines on several threads at once must come after it. And
// Qt's registry of meta-types guards itself with a QReadWriteLock inside the uninstrumented
// QtCore, so the types that the script calls register on first use are registered here
// first, by one round on this thread, lest ThreadSanitizer take their lookups for races.
void tst_Concurrency::initTestCase()
{
    QScriptEngine first;
    QCOMPARE(first.evaluate(QStringLiteral("[0, 1].join()")).toString(), QStringLiteral("0,1"));
    Seen seen;
    scriptRounds(1, 1, seen);
    QVERIFY2(seen.faults.isEmpty(), qPrintable(seen.faults.join(QStringLiteral("; "))));
}

void tst_Concurrency::ownIndexesOnEveryThread_data()
{
    QTest::addColumn<int>("cppThreads");
    QTest::addColumn<int>("scriptThreads");
    QTest::addColumn<int>("rounds");
    QTest::newRow("C++ threads") << 4 << 0 << 40;
    QTest::newRow("script threads") << 0 << 4 << 15;
    QTest::newRow("C++ and script threads") << 3 << 3 << 15;
}

// Every thread makes, uses and destroys indexes of its own, while the others do the same;
// the indexes rebuilt in their own storage (see rebuild()) leak here and are left alone.
void tst_Concurrency::ownIndexesOnEveryThread()
{
    QFETCH(int, cppThreads);
    QFETCH(int, scriptThreads);
    QFETCH(int, rounds);
    const int threads = cppThreads + scriptThreads;
    std::vector<Seen> seen(static_cast<size_t>(threads));
    std::atomic<int> ready{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            ++ready;
            while (ready.load() < threads)
                std::this_thread::yield();
            if (t < cppThreads)
                cppRounds(unsigned(1000 + t), rounds, seen[size_t(t)]);
            else
                scriptRounds(unsigned(2000 + t), rounds, seen[size_t(t)]);
        });
    }
    for (std::thread &worker : workers)
        worker.join();

    std::set<quint64> distinct;
    size_t total = 0;
    for (const Seen &s : seen) {
        QVERIFY2(s.faults.isEmpty(), qPrintable(s.faults.join(QStringLiteral("; "))));
        distinct.insert(s.serials.cbegin(), s.serials.cend());
        total += s.serials.size();
    }
    QCOMPARE(distinct.size(), total);
    QVERIFY(!distinct.count(0));
}

void tst_Concurrency::debugCountersAcrossThreads_data()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("made");
    QTest::addColumn<int>("destroyed");
    QTest::addColumn<bool>("swapped");
    QTest::newRow("each thread its own") << 4 << 3000 << 3000 << false;
    QTest::newRow("some left alive") << 4 << 3000 << 2000 << false;
    QTest::newRow("made on one thread, destroyed on another") << 6 << 2500 << 2500 << true;
    QTest::newRow("one thread") << 1 << 1000 << 400 << false;
}

// The host's debug counters, raised and lowered on many threads at once and read meanwhile
// on this one: what ended threads counted stays counted, a count may go below zero on one
// thread and up on another, and names counted in turn on one thread stay apart.
void tst_Concurrency::debugCountersAcrossThreads()
{
    QFETCH(int, threads);
    QFETCH(int, made);
    QFETCH(int, destroyed);
    QFETCH(bool, swapped);
    const QString name
            = QStringLiteral("tst_Concurrency ") + QLatin1String(QTest::currentDataTag());
    const QString other = name + QStringLiteral(" other");
    const int before = KvDebug::counter(name);
    QCOMPARE(KvDebug::counter(other), 0);

    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load())
            KvDebug::counter(name);
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // With swapped, odd threads only lower what even threads only raise.
        const bool raises = !swapped || t % 2 == 0;
        const bool lowers = !swapped || t % 2 == 1;
        workers.emplace_back([&, raises, lowers] {
            for (int i = 0; i < std::max(made, destroyed); ++i) {
                if (raises && i < made)
                    KvDebug::incCounter(name);
                KvDebug::incCounter(other);
                if (lowers && i < destroyed)
                    KvDebug::decCounter(name);
                KvDebug::decCounter(other);
            }
        });
    }
    for (std::thread &worker : workers)
        worker.join();
    done = true;
    reader.join();

    const int pairs = swapped ? threads / 2 : threads;
    QCOMPARE(KvDebug::counter(name), before + pairs * (made - destroyed));
    QCOMPARE(KvDebug::counter(other), 0);
    // This thread counts on top of what the others left.
    KvDebug::decCounter(name);
    QCOMPARE(KvDebug::counter(name), before + pairs * (made - destroyed) - 1);
}

QTEST_GUILESS_MAIN(tst_Concurrency)
#include "tst_concurrency.moc"
