/*
 * Checks a spatial index from its public calls down to the tree behind it. A test fills an index,
 * asks for regions or nearest entries, and compares the returned map of ids to position sets with
 * one written by result() or worked out by brute force over a plain list. Where structure matters,
 * checkTree() and treeStats() look at index.tree(), since the map merges duplicates and cannot
 * tell how many entries are stored. The captured messages and the live-index counter are shared by
 * the whole process, so a test clears the one and compares differences of the other.
 */
#include <kvdebug.h>
#include <kvliveindexes_p.h>
#include <kvspatialindexpro.h>
#include <spatial_tree_p.h>

#include <QtTest>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

using Result = QMap<int, QSet<int>>;

namespace {

const double Inf = std::numeric_limits<double>::infinity();
const double NaN = std::numeric_limits<double>::quiet_NaN();

// The count covers the whole process, so a test must take it before it makes an index and compare
// against that, not against 0.
int liveIndexes()
{
    return KvDebug::counter(QStringLiteral("KvSpatialIndexPro"));
}

// The distance from p to the interval between a and b, which may come in either order: for a = 10,
// b = 0 and p = 13 it is 3, and for a p inside or on an end it is 0.
double axisGap(double a, double b, double p)
{
    const double lo = std::min(a, b), hi = std::max(a, b);
    return p < lo ? lo - p : p > hi ? p - hi : 0.0;
}

// The model's own measure for nearest(): for the box (0, 0, 10, 10) and the point (13, 14) the
// gaps are 3 and 4, so it gives 25. Squares rank like distances and need no root; the model's
// coordinates are far too small for them to overflow.
double distanceSquared(double x1, double y1, double x2, double y2, double px, double py)
{
    const double dx = axisGap(x1, x2, px), dy = axisGap(y1, y2, py);
    return dx * dx + dy * dy;
}

// Writes an expected answer as {{id, {positions}}, ...}. An id listed twice keeps just the later
// set, because the entry is assigned and not merged.
Result result(std::initializer_list<std::pair<int, std::initializer_list<int>>> entries)
{
    Result r;
    for (const auto &entry : entries)
        r[entry.first] = QSet<int>(entry.second.begin(), entry.second.end());
    return r;
}

class CountingVisitor : public KvSpatialIndexVisitor
{
public:
    void visit(int, int) override { ++calls; }
    int calls = 0;
};

// A message with its context reduced to plain values. The pointers of a QMessageLogContext are
// turned into flags inside the handler, so nothing here depends on how long the strings behind
// them last.
struct CapturedMessage
{
    QtMsgType type;
    QString text;
    bool hasFile;
    int line;
    bool hasFunction;
};

// Global because a message handler is a plain function and can carry no state of its own. A test
// clears it before it installs the handler.
QList<CapturedMessage> captured;

void captureHandler(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    captured.append(
            {type, text, context.file != nullptr, context.line, context.function != nullptr});
}

} // namespace

class tst_Index : public QObject
{
    Q_OBJECT

private slots:
    void emptyIndexAnswersNothing();
    void regionQueries_data();
    void regionQueries();
    void cornersInEitherOrder();
    void zIsIgnored();
    void duplicatesAreSeparateEntries();
    void resultMapForm();
    void nanIsRefused_data();
    void nanIsRefused();
    void nanWarningHasNoContext();
    void infinitiesAreStored();
    void boxFormsGoThroughBase();
    void visitorsAreNeverCalled();
    void counterBalances();
    void liveSerials();
    void copiesAreDeep();
    void createGivesEmptyIndex();
    void removal_data();
    void removal();
    void removeKeyStoredTwice();
    void nearest_data();
    void nearest();
    void singleNearestPicksLowestKey();
    void randomisedAgainstModel_data();
    void randomisedAgainstModel();
};

void tst_Index::emptyIndexAnswersNothing()
{
    KvSpatialIndexPro index;
    // Infinite bounds take in the whole plane, so an empty answer means an empty index and not a
    // query that missed.
    QVERIFY(index.queryIntersected(-Inf, -Inf, 0, Inf, Inf, 0).isEmpty());
    QVERIFY(index.queryContained(-Inf, -Inf, 0, Inf, Inf, 0).isEmpty());
    QVERIFY(index.queryNearestNeighbor(5, 0, 0, 0).isEmpty());
    // The form without a count returns one (id, pos) pair and has no empty map to give; (-1, -1)
    // stands for no entry.
    QCOMPARE(index.queryNearestNeighbor(0.0, 0.0, 0.0), qMakePair(-1, -1));

    index.addToIndex(1, 0, 0, 0, 0, 1, 1, 0);
    index.clear();
    QVERIFY(index.queryIntersected(-Inf, -Inf, 0, Inf, Inf, 0).isEmpty());
    QVERIFY(index.queryNearestNeighbor(5, 0, 0, 0).isEmpty());
    index.addToIndex(2, 0, 0, 0, 0, 1, 1, 0);
    QCOMPARE(index.queryIntersected(0, 0, 0, 1, 1, 0), result({{2, {0}}}));
}

// One fixture: a 10 x 10 box at the origin under (1, 0).
void tst_Index::regionQueries_data()
{
    QTest::addColumn<QVector<double>>("query");
    QTest::addColumn<bool>("intersected");
    QTest::addColumn<bool>("contained");

    QTest::newRow("equal") << QVector<double>{0, 0, 10, 10} << true << true;
    QTest::newRow("inside touching border") << QVector<double>{0, 2, 10, 8} << true << false;
    QTest::newRow("holds it") << QVector<double>{-1, -1, 11, 11} << true << true;
    QTest::newRow("shares right edge") << QVector<double>{10, 0, 20, 10} << true << false;
    QTest::newRow("shares corner") << QVector<double>{10, 10, 20, 20} << true << false;
    // The query's top edge is the double just below 10. The box still meets it, but its own top at
    // 10 sticks out by that one step, so it is no longer contained.
    QTest::newRow("past by a hair")
            << QVector<double>{0, 0, 10, std::nextafter(10.0, 0.0)} << true << false;
    QTest::newRow("apart by a hair")
            << QVector<double>{std::nextafter(10.0, 11.0), 0, 20, 10} << false << false;
    QTest::newRow("inverted corners") << QVector<double>{11, 11, -1, -1} << true << true;
    QTest::newRow("everything") << QVector<double>{-Inf, -Inf, Inf, Inf} << true << true;
}

void tst_Index::regionQueries()
{
    QFETCH(QVector<double>, query);
    QFETCH(bool, intersected);
    QFETCH(bool, contained);

    KvSpatialIndexPro index;
    index.addToIndex(1, 0, 0, 0, 0, 10, 10, 0);
    const Result hit = result({{1, {0}}});
    QCOMPARE(index.queryIntersected(query[0], query[1], 0, query[2], query[3], 0),
             intersected ? hit : Result());
    QCOMPARE(index.queryContained(query[0], query[1], 0, query[2], query[3], 0),
             contained ? hit : Result());
}

void tst_Index::cornersInEitherOrder()
{
    KvSpatialIndexPro index;
    // Boxes are given by two opposite corners in no fixed order, and both of these stand for (0,
    // 0, 10, 5). The removals below name the same boxes by other corner pairs than those used to
    // add them.
    index.addToIndex(1, 0, 10, 5, 0, 0, 0, 0); // both axes inverted
    index.addToIndex(2, 0, 0, 5, 0, 10, 0, 0); // y inverted
    QCOMPARE(index.queryContained(0, 0, 0, 10, 5, 0), result({{1, {0}}, {2, {0}}}));
    QVERIFY(index.queryContained(0, 0, 0, 10, 4.9, 0).isEmpty());
    QVERIFY(index.removeFromIndex(1, 0, 0, 0, 0, 10, 5, 0));
    QVERIFY(index.removeFromIndex(2, 0, 10, 5, 0, 0, 0, 0));
    QVERIFY(index.queryIntersected(-Inf, -Inf, 0, Inf, Inf, 0).isEmpty());
    QVERIFY(checkTree(index.tree()));
}

void tst_Index::zIsIgnored()
{
    KvSpatialIndexPro index;
    index.addToIndex(1, 0, 0, 0, -100, 1, 1, 100);
    index.addToIndex(1, 1, 0, 0, 5, 1, 1, 5);
    QCOMPARE(index.queryContained(0, 0, 1e9, 1, 1, 1e9), result({{1, {0, 1}}}));
    // The z values differ from those stored and are themselves inverted, yet the entry is found.
    // Only x, y and the key (1, 1) take part.
    QVERIFY(index.removeFromIndex(1, 1, 0, 0, 42, 1, 1, -42));
    QCOMPARE(index.queryIntersected(0, 0, 0, 1, 1, 0), result({{1, {0}}}));
}

void tst_Index::duplicatesAreSeparateEntries()
{
    KvSpatialIndexPro index;
    index.addToIndex(3, 1, 0, 0, 0, 1, 1, 0);
    index.addToIndex(3, 1, 0, 0, 0, 1, 1, 0);
    // Positions come back as a set, so the two equal entries show up as one. The count from the
    // tree tells them apart.
    QCOMPARE(index.queryIntersected(0, 0, 0, 1, 1, 0), result({{3, {1}}}));
    QCOMPARE(treeStats(index.tree()).entries, quint64(2));
}

void tst_Index::resultMapForm()
{
    KvSpatialIndexPro index;
    // Repeated and negative ids in no order, each entry with its index as position: 9 is stored at
    // 0, 2 and 5, and -4 at 1 and 4. The positions of an id must be gathered into one set.
    const int ids[] = {9, -4, 9, 0, -4, 9};
    for (int i = 0; i < 6; ++i)
        index.addToIndex(ids[i], i, i, 0, 0, i + 0.5, 1, 0);
    index.addToIndex(100, 0, 50, 50, 0, 60, 60, 0);
    const Result hits = index.queryIntersected(0, 0, 0, 10, 1, 0);
    QCOMPARE(hits, result({{-4, {1, 4}}, {0, {3}}, {9, {0, 2, 5}}}));
    QCOMPARE(hits.keys(), (QList<int>{-4, 0, 9}));
}

void tst_Index::nanIsRefused_data()
{
    QTest::addColumn<int>("coordinate");
    // One row for each of the six coordinates, z1 and z2 (2 and 5) among them: z plays no part in
    // a search, but a NaN there is refused as well.
    for (int i = 0; i < 6; ++i)
        QTest::newRow(qPrintable(QStringLiteral("coordinate %1").arg(i))) << i;
}

void tst_Index::nanIsRefused()
{
    QFETCH(int, coordinate);
    double c[6] = {1, 2, 3, 4, 5, 6};
    c[coordinate] = NaN;
    // The warning lists the six values in argument order, so for coordinate 2 the text ends in "1
    // 2 nan 4 5 6". It is built here the same way to match exactly.
    QStringList shown;
    for (double v : c)
        shown << (std::isnan(v) ? QStringLiteral("nan") : QString::number(v));

    KvSpatialIndexPro index;
    index.addToIndex(7, 0, 1, 2, 3, 4, 5, 6);
    // The expected warning has to be announced before the call that raises it. Qt Test then
    // swallows it, and fails the test if it does not come.
    QTest::ignoreMessage(QtWarningMsg,
                         qPrintable(QStringLiteral("trying to add NaN values to spatial index ")
                                    + shown.join(QLatin1Char(' '))));
    index.addToIndex(8, 0, c[0], c[1], c[2], c[3], c[4], c[5]);
    QCOMPARE(treeStats(index.tree()).entries, quint64(1));

    QTest::ignoreMessage(QtWarningMsg,
                         qPrintable(QStringLiteral("trying to remove NaN values to spatial index ")
                                    + shown.join(QLatin1Char(' '))));
    // Entry 7 exists with these very values apart from the NaN. The removal must fail and leave it
    // alone, which the query after it confirms.
    QVERIFY(!index.removeFromIndex(7, 0, c[0], c[1], c[2], c[3], c[4], c[5]));
    QCOMPARE(index.queryIntersected(-Inf, -Inf, 0, Inf, Inf, 0), result({{7, {0}}}));
}

void tst_Index::nanWarningHasNoContext()
{
    KvSpatialIndexPro index;
    captured.clear();
    const QtMessageHandler previous = qInstallMessageHandler(captureHandler);
    index.addToIndex(1, 0, NaN, 0, 0, 1, 1, 0);
    index.removeFromIndex(1, 0, 0, 0, 0, 1, 1, NaN);
    // The handler is put back before the checks start, so that a failing check is reported by Qt
    // Test and does not end up in the captured list.
    qInstallMessageHandler(previous);

    QCOMPARE(captured.size(), 2);
    for (const CapturedMessage &m : qAsConst(captured)) {
        QCOMPARE(m.type, QtWarningMsg);
        QVERIFY(!m.hasFile);
        QCOMPARE(m.line, 0);
        QVERIFY(!m.hasFunction);
    }
    QCOMPARE(captured[0].text,
             QStringLiteral("trying to add NaN values to spatial index nan 0 0 1 1 0"));
    QCOMPARE(captured[1].text,
             QStringLiteral("trying to remove NaN values to spatial index 0 0 0 1 1 nan"));
}

void tst_Index::infinitiesAreStored()
{
    KvSpatialIndexPro index;
    // A strip without ends in x. The covers of the nodes above it become infinite too, and the
    // ordinary boxes added next make the tree work with such covers while it grows.
    index.addToIndex(1, 0, -Inf, 0, 0, Inf, 1, 0);
    index.addToIndex(2, 0, 5, 5, -Inf, 6, 6, Inf);
    for (int i = 0; i < 20; ++i)
        index.addToIndex(10 + i, 0, i, i, 0, i + 1, i + 1, 0);
    QVERIFY(checkTree(index.tree()));
    QVERIFY(index.queryIntersected(1e300, 0.5, 0, 1e300, 0.5, 0).contains(1));
    QVERIFY(index.queryContained(5, 5, 0, 6, 6, 0).contains(2));
    // The same strip named from its other corner: ordering the corners has to work for infinities
    // as well.
    QVERIFY(index.removeFromIndex(1, 0, Inf, 1, 0, -Inf, 0, 0));
    QVERIFY(!index.queryIntersected(-Inf, -Inf, 0, Inf, Inf, 0).contains(1));
    QVERIFY(checkTree(index.tree()));
}

void tst_Index::boxFormsGoThroughBase()
{
    KvSpatialIndexPro index;
    // The calls go through the base class, so they use the forms that take a KvBox or lists of
    // them. In a list, the place of a box becomes its position: id 2 gets positions 0 and 1.
    KvSpatialIndex &base = index;
    base.addToIndex(1, 0, KvBox(0, 0, 0, 2, 2, 0));
    base.addToIndex(2, QList<KvBox>{KvBox(10, 10, 0, 11, 11, 0), KvBox(12, 12, 0, 13, 13, 0)});
    base.bulkLoadSimple({3, 4}, {KvBox(20, 20, 0, 21, 21, 0), KvBox(30, 30, 0, 31, 31, 0)});
    base.bulkLoad({5}, {{KvBox(40, 40, 0, 41, 41, 0), KvBox(40, 40, 0, 42, 42, 0)}});

    QCOMPARE(base.queryIntersected(KvBox(-1, -1, 0, 100, 100, 0)),
             result({{1, {0}}, {2, {0, 1}}, {3, {0}}, {4, {0}}, {5, {0, 1}}}));
    // Both boxes of id 5 start at (40, 40), but one ends at 41 and the other at 42. The query ends
    // at 41.5, so just position 0 is contained.
    QCOMPARE(base.queryContained(KvBox(39, 39, 0, 41.5, 41.5, 0)), result({{5, {0}}}));

    QVERIFY(base.removeFromIndex(
            2, QList<KvBox>{KvBox(10, 10, 0, 11, 11, 0), KvBox(12, 12, 0, 13, 13, 0)}));
    QVERIFY(base.removeFromIndex(1, 0, KvBox(2, 2, 0, 0, 0, 0)));
    QVERIFY(!base.removeFromIndex(1, 0, KvBox(2, 2, 0, 0, 0, 0)));
    QCOMPARE(base.queryIntersected(KvBox(-1, -1, 0, 100, 100, 0)),
             result({{3, {0}}, {4, {0}}, {5, {0, 1}}}));
    // From (29, 29) the box of id 4 is 1 away on each axis and that of id 3 is 8 away.
    QCOMPARE(base.queryNearestNeighbor(29.0, 29.0, 0.0), qMakePair(4, 0));
}

void tst_Index::visitorsAreNeverCalled()
{
    KvSpatialIndexPro index;
    for (int i = 0; i < 10; ++i)
        index.addToIndex(i, 0, i, i, 0, i + 1, i + 1, 0);
    CountingVisitor visitor;
    QCOMPARE(index.queryIntersected(0, 0, 0, 100, 100, 0, &visitor).size(), 10);
    QCOMPARE(index.queryContained(0, 0, 0, 100, 100, 0, &visitor).size(), 10);
    // The boxes run along the diagonal, so the distances from the origin all differ and three
    // asked for are exactly three returned. A tie at the third place would give more.
    QCOMPARE(index.queryNearestNeighbor(3, 0, 0, 0, &visitor).size(), 3);
    QCOMPARE(index.queryIntersected(KvBox(0, 0, 0, 100, 100, 0), &visitor).size(), 10);
    QCOMPARE(visitor.calls, 0);
}

void tst_Index::counterBalances()
{
    const int before = liveIndexes();
    {
        KvSpatialIndexPro a;
        QCOMPARE(liveIndexes(), before + 1);
        KvSpatialIndex *made = a.create();
        QCOMPARE(liveIndexes(), before + 2);
        KvSpatialIndexPro copy(a);
        QCOMPARE(liveIndexes(), before + 3);
        // Assignment changes the content of an index that is already counted, so the count must
        // stay where it was, as it does for clear() further down.
        copy = a;
        QCOMPARE(liveIndexes(), before + 3);
        delete made;
        QCOMPARE(liveIndexes(), before + 2);
        a.clear();
        QCOMPARE(liveIndexes(), before + 2);
    }
    QCOMPARE(liveIndexes(), before);
}

// Every index is among the live ones, under a serial no other index gets, from its
// construction to its destruction, however it was made; an assigned one keeps its own.
void tst_Index::liveSerials()
{
    QSet<quint64> serials;
    const auto serialOf = [&serials](const KvSpatialIndexPro *index) {
        const quint64 serial = KvLiveIndexes::serial(index);
        serials.insert(serial);
        return serial;
    };
    auto a = std::make_unique<KvSpatialIndexPro>();
    const quint64 first = serialOf(a.get());
    // Serial 0 is the answer for an address at which no index lives, so a live one must not have
    // it.
    QVERIFY(first != 0);
    KvSpatialIndexPro copy(*a);
    std::unique_ptr<KvSpatialIndex> made(a->create());
    KvSpatialIndexPro assigned;
    const quint64 own = serialOf(&assigned);
    serialOf(&copy);
    serialOf(static_cast<KvSpatialIndexPro *>(made.get()));
    QCOMPARE(serials.size(), 4);
    QVERIFY(!serials.contains(0));
    assigned = copy;
    QCOMPARE(KvLiveIndexes::serial(&assigned), own);

    // A later index at a freed address is another index.
    const quintptr address = quintptr(a.get());
    a.reset();
    // The address of a destroyed index is used here just as a key to look up. The pointer is not
    // followed by the test.
    const auto *freed = reinterpret_cast<const KvSpatialIndexPro *>(address);
    QCOMPARE(KvLiveIndexes::serial(freed), quint64(0));
    std::vector<std::unique_ptr<KvSpatialIndexPro>> later;
    // Tries to get the freed address back from the allocator. The indexes made on the way are kept
    // alive, so that each attempt gets another address. If none of 100 lands there, the check
    // below is left out, since reuse cannot be forced.
    while (later.size() < 100 && (later.empty() || quintptr(later.back().get()) != address))
        later.push_back(std::make_unique<KvSpatialIndexPro>());
    if (quintptr(later.back().get()) == address) {
        const quint64 again = KvLiveIndexes::serial(freed);
        QVERIFY(again != 0);
        QVERIFY(!serials.contains(again));
    }
}

void tst_Index::copiesAreDeep()
{
    KvSpatialIndexPro original;
    // Fifty entries give trees with something to share by mistake: the copy must have the same
    // height and count, but a root of its own.
    for (int i = 0; i < 50; ++i)
        original.addToIndex(i, i % 3, i, 0, 0, i + 1, 1, 0);

    KvSpatialIndexPro copy(original);
    QVERIFY(checkTree(copy.tree()));
    QCOMPARE(treeStats(copy.tree()).entries, quint64(50));
    QCOMPARE(treeStats(copy.tree()).height, treeStats(original.tree()).height);
    QVERIFY(copy.tree()->root != original.tree()->root);

    copy.clear();
    copy.addToIndex(1000, 0, 0, 0, 0, 1, 1, 0);
    QCOMPARE(original.queryIntersected(0, 0, 0, 100, 1, 0).size(), 50);

    KvSpatialIndexPro assigned;
    assigned.addToIndex(5000, 0, 0, 0, 0, 1, 1, 0);
    // The target already holds id 5000. Assignment has to drop the old content and not add to it,
    // which the query for 5000 checks.
    assigned = original;
    QCOMPARE(assigned.queryIntersected(0, 0, 0, 100, 1, 0),
             original.queryIntersected(0, 0, 0, 100, 1, 0));
    QVERIFY(!assigned.queryIntersected(0, 0, 0, 1, 1, 0).contains(5000));
    // Assigning an index to itself must not free the tree before it has been copied. All 50
    // entries are still there afterwards.
    assigned = assigned;
    QCOMPARE(treeStats(assigned.tree()).entries, quint64(50));
    original.clear();
    QCOMPARE(assigned.queryIntersected(0, 0, 0, 100, 1, 0).size(), 50);
    QVERIFY(checkTree(assigned.tree()));
}

void tst_Index::createGivesEmptyIndex()
{
    KvSpatialIndexPro index;
    index.addToIndex(1, 0, 0, 0, 0, 1, 1, 0);
    QScopedPointer<KvSpatialIndex> made(index.create());
    QVERIFY(dynamic_cast<KvSpatialIndexPro *>(made.data()));
    QVERIFY(made->queryIntersected(-Inf, -Inf, 0, Inf, Inf, 0).isEmpty());
    made->addToIndex(2, 0, 0, 0, 0, 1, 1, 0);
    QCOMPARE(index.queryIntersected(0, 0, 0, 1, 1, 0), result({{1, {0}}}));
    QCOMPARE(made->queryIntersected(0, 0, 0, 1, 1, 0), result({{2, {0}}}));
}

// Fixture: a row of 30 unit boxes, (i, 0) at x = 2i, so the tree has inner levels.
void tst_Index::removal_data()
{
    QTest::addColumn<int>("id");
    QTest::addColumn<int>("pos");
    QTest::addColumn<QVector<double>>("box");
    QTest::addColumn<bool>("removed");

    QTest::newRow("own box") << 7 << 0 << QVector<double>{14, 0, 15, 1} << true;
    // Entry 7 covers x from 14 to 15, so this box meets it in the single corner (15, 1). The box
    // of a removal needs to touch the entry, not to equal it.
    QTest::newRow("box touching the entry") << 7 << 0 << QVector<double>{15, 1, 15, 1} << true;
    QTest::newRow("key not stored") << 7 << 1 << QVector<double>{14, 0, 15, 1} << false;
    // The key is stored, but the box is far from all entries, so the search for it goes down no
    // branch and the removal reports false.
    QTest::newRow("box that misses every cover")
            << 7 << 0 << QVector<double>{500, 500, 501, 501} << false;
}

void tst_Index::removal()
{
    QFETCH(int, id);
    QFETCH(int, pos);
    QFETCH(QVector<double>, box);
    QFETCH(bool, removed);

    KvSpatialIndexPro index;
    for (int i = 0; i < 30; ++i)
        index.addToIndex(i, 0, 2 * i, 0, 0, 2 * i + 1, 1, 0);
    QVERIFY(treeStats(index.tree()).height > 1);

    QCOMPARE(index.removeFromIndex(id, pos, box[0], box[1], 0, box[2], box[3], 0), removed);
    // The neighbours end at x = 13 and start at x = 16, so this query can find nothing but entry
    // 7. Its absence is tied to the result of the removal.
    QCOMPARE(index.queryIntersected(14, 0, 0, 15, 1, 0).contains(7), !removed);
    QCOMPARE(treeStats(index.tree()).entries, quint64(removed ? 29 : 30));
    QVERIFY(checkTree(index.tree()));
}

void tst_Index::removeKeyStoredTwice()
{
    KvSpatialIndexPro index;
    index.addToIndex(1, 0, 0, 0, 0, 1, 1, 0);
    index.addToIndex(1, 0, 5, 5, 0, 6, 6, 0);
    // Both entries have the key (1, 0). The box decides which of them goes: the one at (5, 5) is
    // removed and the one at the origin stays.
    QVERIFY(index.removeFromIndex(1, 0, 5, 5, 0, 6, 6, 0));
    QCOMPARE(treeStats(index.tree()).entries, quint64(1));
    QCOMPARE(index.queryIntersected(-10, -10, 0, 10, 10, 0), result({{1, {0}}}));
    QVERIFY(index.removeFromIndex(1, 0, 0, 0, 0, 1, 1, 0));
    QVERIFY(index.queryIntersected(-10, -10, 0, 10, 10, 0).isEmpty());
    QVERIFY(!index.removeFromIndex(1, 0, 0, 0, 0, 1, 1, 0));
}

// Fixture: two overlapping boxes holding (5, 5), (1, 0) and (2, 0); a far box (3, 0);
// a row (10 + i, 0) farther out.
void tst_Index::nearest_data()
{
    QTest::addColumn<uint>("k");
    QTest::addColumn<QVector<double>>("point");
    QTest::addColumn<Result>("expected");

    QTest::newRow("k = 0") << 0u << QVector<double>{5, 5} << Result();
    // The point lies in both boxes, so both are at distance 0. Ties with the k-th entry are all
    // returned, and k = 1 gives two.
    QTest::newRow("inside two boxes, k = 1 gives both")
            << 1u << QVector<double>{5, 5} << result({{1, {0}}, {2, {0}}});
    QTest::newRow("k = 3") << 3u << QVector<double>{5, 5} << result({{1, {0}}, {2, {0}}, {3, {0}}});
    // Entry 3 ends at x = 22 and entry 10 stands at x = 28. Both are 3 away in x and 2 in y, so
    // both have the squared distance 13 and tie for first place.
    QTest::newRow("tie at the k-th distance")
            << 1u << QVector<double>{25, 3} << result({{3, {0}}, {10, {0}}});
    QTest::newRow("k past the count")
            << 1000u << QVector<double>{0, 0}
            << result({{1, {0}}, {2, {0}}, {3, {0}}, {10, {0}}, {11, {0}}, {12, {0}}});
    QTest::newRow("NaN point") << 5u << QVector<double>{NaN, 0} << Result();
    QTest::newRow("far point") << 1u << QVector<double>{1e6, 1e6} << result({{12, {0}}});
    // Squared distances overflow from here; the distances still rank.
    QTest::newRow("point at 1e200") << 1u << QVector<double>{1e200, 0} << result({{12, {0}}});
    QTest::newRow("point at -1e200, k = 2")
            << 2u << QVector<double>{-1e200, 0} << result({{1, {0}}, {2, {0}}});
    QTest::newRow("point at -DBL_MAX, -DBL_MAX")
            << 1u << QVector<double>{-DBL_MAX, -DBL_MAX} << result({{1, {0}}});
    // Every entry is infinitely far, so all tie with the first.
    QTest::newRow("infinite point")
            << 1u << QVector<double>{Inf, 0}
            << result({{1, {0}}, {2, {0}}, {3, {0}}, {10, {0}}, {11, {0}}, {12, {0}}});
}

void tst_Index::nearest()
{
    QFETCH(uint, k);
    QFETCH(QVector<double>, point);
    QFETCH(Result, expected);

    KvSpatialIndexPro index;
    index.addToIndex(1, 0, 0, 0, 0, 10, 10, 0);
    index.addToIndex(2, 0, 4, 4, 0, 6, 6, 0);
    index.addToIndex(3, 0, 20, 0, 0, 22, 1, 0);
    for (int i = 0; i < 3; ++i)
        index.addToIndex(10 + i, 0, 28 + 10 * i, 0, 0, 28 + 10 * i, 1, 0);
    QCOMPARE(index.queryNearestNeighbor(k, point[0], point[1], 0), expected);
}

void tst_Index::singleNearestPicksLowestKey()
{
    KvSpatialIndexPro index;
    index.addToIndex(9, 3, 0, 0, 0, 10, 10, 0);
    index.addToIndex(4, 7, 2, 2, 0, 3, 3, 0);
    index.addToIndex(4, 2, 0, 0, 0, 20, 20, 0);
    index.addToIndex(1, 0, 50, 50, 0, 51, 51, 0);
    // The point is inside three boxes at distance 0: (9, 3), (4, 7) and (4, 2). The lowest id wins
    // first, then the lowest position of that id.
    QCOMPARE(index.queryNearestNeighbor(2.5, 2.5, 0.0), qMakePair(4, 2));
    QCOMPARE(index.queryNearestNeighbor(49.0, 49.0, 99.0), qMakePair(1, 0));
    QCOMPARE(index.queryNearestNeighbor(NaN, 0.0, 0.0), qMakePair(-1, -1));
    // From afar the squares overflow: the nearest is still the nearest, not the lowest key.
    QCOMPARE(index.queryNearestNeighbor(1e200, 0.0, 0.0), qMakePair(1, 0));
    // Seen from the far left the boxes starting at x = 0 are (9, 3) and (4, 2), and of these the
    // lower id is taken. The box (4, 7) starts further right, at x = 2.
    QCOMPARE(index.queryNearestNeighbor(-1e200, 1.0, 0.0), qMakePair(4, 2));
    QCOMPARE(index.queryNearestNeighbor(DBL_MAX, DBL_MAX, 0.0), qMakePair(1, 0));
}

void tst_Index::randomisedAgainstModel_data()
{
    QTest::addColumn<uint>("seed");
    QTest::newRow("seed 1") << 1u;
    QTest::newRow("seed 20261222") << 20261222u;
}

// The index against a plain list of entries, with the tree's invariants after each change.
void tst_Index::randomisedAgainstModel()
{
    QFETCH(uint, seed);
    struct Entry
    {
        int id, pos;
        double x1, y1, x2, y2;
    };
    std::mt19937 rng(seed);
    auto uniform = [&](double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(rng);
    };
    // True in about the given percentage of calls: the draw from 0 to 99 must be below it, so
    // coin(0) would never hold and coin(100) would hold each time.
    auto coin = [&](int percent) { return int(rng() % 100) < percent; };

    KvSpatialIndexPro index;
    std::vector<Entry> model;
    const int operations = 4000;
    for (int step = 0; step < operations; ++step) {
        // Insertions outweigh removals 65 to 35, so the tree grows over the run while it keeps
        // being thinned out. An empty model must insert, as there is nothing to remove.
        if (model.empty() || coin(65)) {
            // Keys stay unique here, so the model knows which entry a removal takes.
            Entry e{int(rng() % 200), step, uniform(0, 1000), uniform(0, 1000), 0, 0};
            // A mix that strains the tree: about one box in ten is up to 400 wide, some 27 in a
            // hundred have size 0, and the rest stay below 10. Big boxes make covers overlap;
            // points and segments give covers without area.
            const double size = coin(10) ? uniform(0, 400) : coin(30) ? 0.0 : uniform(0, 10);
            e.x2 = e.x1 + (coin(50) ? size : 0.0);
            e.y2 = e.y1 + (coin(50) ? size : uniform(0, 5));
            // Hands the corners over in the other order in x. The model keeps them as given and
            // sorts them when it is asked, as the index has to.
            if (coin(30))
                std::swap(e.x1, e.x2);
            model.push_back(e);
            index.addToIndex(e.id, e.pos, e.x1, e.y1, uniform(-1, 1), e.x2, e.y2, uniform(-1, 1));
        } else {
            const size_t i = rng() % model.size();
            const Entry e = model[i];
            QVERIFY(index.removeFromIndex(e.id, e.pos, e.x1, e.y1, 0, e.x2, e.y2, 0));
            model.erase(model.begin() + i);
        }
        // Checking after each single change names the step that broke the tree, where a check at
        // the end would just say that something did.
        QVERIFY2(checkTree(index.tree()), qPrintable(QStringLiteral("step %1").arg(step)));
        QCOMPARE(treeStats(index.tree()).entries, quint64(model.size()));

        if (step % 50 == 0 && !model.empty()) {
            const double qx = uniform(-50, 1000), qy = uniform(-50, 1000);
            const double w = uniform(0, 300), h = uniform(0, 300);
            Result intersected, contained;
            for (const Entry &e : model) {
                const double lx = std::min(e.x1, e.x2), hx = std::max(e.x1, e.x2);
                const double ly = std::min(e.y1, e.y2), hy = std::max(e.y1, e.y2);
                // Closed intervals: two boxes that share an edge meet. Written as the negation of
                // the four ways in which they can lie apart.
                if (!(lx > qx + w || qx > hx || ly > qy + h || qy > hy))
                    intersected[e.id].insert(e.pos);
                if (qx <= lx && hx <= qx + w && qy <= ly && hy <= qy + h)
                    contained[e.id].insert(e.pos);
            }
            QCOMPARE(index.queryIntersected(qx, qy, 0, qx + w, qy + h, 0), intersected);
            // The corners of the query are passed in reverse here, and in order above, so one run
            // covers both.
            QCOMPARE(index.queryContained(qx + w, qy + h, 0, qx, qy, 0), contained);

            const uint k = 1 + rng() % 12;
            std::vector<double> distances;
            for (const Entry &e : model)
                distances.push_back(distanceSquared(e.x1, e.y1, e.x2, e.y2, qx, qy));
            std::vector<double> sorted = distances;
            std::sort(sorted.begin(), sorted.end());
            // The distance of the k-th nearest entry, or of the farthest when there are fewer:
            // with k = 5 and 3 entries the index is 2. All entries up to this distance belong to
            // the answer, ties included.
            const double kth = sorted[std::min<size_t>(k, sorted.size()) - 1];
            Result nearest;
            for (size_t i = 0; i < model.size(); ++i) {
                if (distances[i] <= kth)
                    nearest[model[i].id].insert(model[i].pos);
            }
            QCOMPARE(index.queryNearestNeighbor(k, qx, qy, 0), nearest);
        }
    }
    // The summary shows at a glance that the run reached a tree of some size and depth, which the
    // seed alone does not tell.
    qInfo("seed %u: %d operations, %zu entries left, height %d", seed, operations, model.size(),
          int(treeStats(index.tree()).height));
}

QTEST_GUILESS_MAIN(tst_Index)
#include "tst_index.moc"
