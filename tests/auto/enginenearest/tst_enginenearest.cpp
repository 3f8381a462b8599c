// The engine's nearest search, its exact distance ranking and the key sort.

#include "kvenginetest.h"

// Checks the engine's nearest search against answers found by other means: hit lists worked out by
// hand, a brute-force ranking of the same entries, exact distances from KvExact, and std::sort for
// the key sorts. Qt Test runs each private slot; where a slot has a twin ending in _data, the twin
// fills a table first and the slot runs once per row, reading it with QFETCH. No state is shared
// between slots: each search test builds its own tree and, for the brute force, a flat list of the
// same entries. Hits are compared as sequences, so a right set in the wrong order fails too.
class tst_EngineNearest : public QObject
{
    Q_OBJECT

private slots:
    // Nearest
    void rectDistanceSquared_data();
    void rectDistanceSquared();
    void nearest_data();
    void nearest();
    void nearestInfiniteBounds_data();
    void nearestInfiniteBounds();
    void nearestVisitsFewNodes();
    void nearestManyTies_data();
    void nearestManyTies();
    void nearestHugeDistances_data();
    void nearestHugeDistances();
    void nearestTinyDistances_data();
    void nearestTinyDistances();

    // The same tree from every build
    void exactDistanceOrder_data();
    void exactDistanceOrder();

    // The key packing and the key sort
    void packedKeyOrdersAsPair();
    void keySort_data();
    void keySort();
};

void tst_EngineNearest::rectDistanceSquared_data()
{
    QTest::addColumn<Rect>("r");
    QTest::addColumn<double>("px");
    QTest::addColumn<double>("py");
    QTest::addColumn<double>("expected");

    // The box spans x from 0 to 2 and y from 0 to 1. Each axis adds the square of its gap, and a
    // coordinate within the bounds adds 0: (5, -4) lies 3 past the right edge and 4 below the
    // bottom, so 9 + 16 = 25.
    const Rect r = rect(0, 0, 2, 1);
    QTest::newRow("inside") << r << 1.0 << 0.5 << 0.0;
    QTest::newRow("on border") << r << 2.0 << 0.25 << 0.0;
    QTest::newRow("on corner") << r << 0.0 << 1.0 << 0.0;
    QTest::newRow("left") << r << -3.0 << 0.5 << 9.0;
    QTest::newRow("above") << r << 1.0 << 3.0 << 4.0;
    QTest::newRow("beyond corner") << r << 5.0 << -4.0 << 25.0;
    QTest::newRow("point box") << rect(1, 1, 1, 1) << 4.0 << 5.0 << 25.0;
    // The y gap is 5 - 1 = 4, so 16. The unbounded x axis must add exactly 0, even for a
    // coordinate as large as 1e308.
    QTest::newRow("infinite strip, finite gap") << rect(-Inf, 0, Inf, 1) << 1e308 << 5.0 << 16.0;
    // Subtracting the bound from the point here would be Inf - Inf, which is NaN; a point on an
    // infinite bound has to count as touching it.
    QTest::newRow("infinite point inside infinite bound")
            << rect(0, 0, Inf, 1) << Inf << 0.5 << 0.0;
    QTest::newRow("infinite point outside") << r << Inf << 0.5 << Inf;
    QTest::newRow("both infinite, same side")
            << rect(-Inf, -Inf, -Inf, -Inf) << -Inf << -Inf << 0.0;
    QTest::newRow("both infinite, opposite sides") << rect(Inf, 0, Inf, 0) << -Inf << 0.0 << Inf;
    // The gap is finite, about 1e200, but its square is past the range of a double. The squared
    // distance may therefore be infinite for finite input, and alone cannot rank such boxes;
    // nearestHugeDistances covers their order.
    QTest::newRow("squared gap overflows") << r << 1e200 << 0.5 << Inf;
}

void tst_EngineNearest::rectDistanceSquared()
{
    QFETCH(Rect, r);
    QFETCH(double, px);
    QFETCH(double, py);
    QFETCH(double, expected);
    // QCOMPARE allows doubles a small relative difference. With an expected 0.0 that leaves no
    // slack, so the touching and inside rows demand zero itself.
    QCOMPARE(KvEngine::rectDistanceSquared(r, px, py), expected);
}

void tst_EngineNearest::nearest_data()
{
    QTest::addColumn<double>("px");
    QTest::addColumn<double>("py");
    QTest::addColumn<uint>("k");
    QTest::addColumn<QVector<int>>("expected"); // id * 10 + pos, in hit order

    // From (5, 5): distance 0 for 3, 5, 9; 9 for (4,0), (4,1), 6, 7; then 2, 1, 8, 0.
    const QVector<int> all{30, 50, 90, 40, 41, 60, 70, 20, 10, 80, 0};
    QTest::newRow("k = 0") << 5.0 << 5.0 << 0u << QVector<int>{};
    QTest::newRow("k = 1, inside three boxes") << 5.0 << 5.0 << 1u << all.mid(0, 3);
    QTest::newRow("k = 3") << 5.0 << 5.0 << 3u << all.mid(0, 3);
    // k is a lower bound when distances tie: the fourth hit lies at squared distance 9, and so do
    // three more entries, so seven come back rather than an arbitrary four.
    QTest::newRow("k = 4, ties with the fourth") << 5.0 << 5.0 << 4u << all.mid(0, 7);
    QTest::newRow("k = 7") << 5.0 << 5.0 << 7u << all.mid(0, 7);
    QTest::newRow("k = 8") << 5.0 << 5.0 << 8u << all.mid(0, 8);
    QTest::newRow("k = count") << 5.0 << 5.0 << 11u << all;
    QTest::newRow("k past count") << 5.0 << 5.0 << 1000u << all;
    // Entry 1 starts at x = 20 and entry 5 ends at x = 10, both 5 away from x = 15, and both span
    // y = 0.5. One hit was asked for and two tie.
    QTest::newRow("tie outside every box") << 15.0 << 0.5 << 1u << QVector<int>{10, 50};
    QTest::newRow("far point") << 1000.0 << 1000.0 << 1u << QVector<int>{0};
    // A NaN coordinate has no distance to anything, so the result is empty although the tree holds
    // entries.
    QTest::newRow("NaN x") << NaN << 5.0 << 5u << QVector<int>{};
    QTest::newRow("NaN y") << 5.0 << NaN << 5u << QVector<int>{};
}

void tst_EngineNearest::nearest()
{
    QFETCH(double, px);
    QFETCH(double, py);
    QFETCH(uint, k);
    QFETCH(QVector<int>, expected);

    TreePtr tree = makeTree();
    // The entries go in unsorted, so the expected order cannot come from insertion order. Each pos
    // stays below 10, which keeps id * 10 + pos unique.
    const IndexItem items[] = {
            entry(5, 0, rect(0, 0, 10, 10)),     entry(3, 0, rect(4, 4, 6, 6)),
            entry(9, 0, rect(5, 5, 5, 5)),       entry(1, 0, rect(20, 0, 21, 1)),
            entry(7, 0, rect(5, 8, 5, 9)),       entry(2, 0, rect(5, -3, 6, -2)),
            entry(4, 0, rect(8, 5, 9, 6)),       entry(6, 0, rect(2, 5, 2, 6)),
            entry(8, 0, rect(-10, -10, -9, -9)), entry(0, 0, rect(30, 30, 31, 31)),
            entry(4, 1, rect(5, 2, 5, 2)),
    };
    for (const IndexItem &item : items)
        insertItem(tree.get(), item);
    // Guards the test itself: with a single leaf as root, the search would never have to choose
    // between child nodes.
    QVERIFY(tree->root->level >= 1);

    HitList hits;
    NearestStats stats;
    searchNearest(tree.get(), px, py, k, hits, &stats);
    QVector<int> keys;
    for (const IndexItem &hit : hits)
        keys.append(hit.id * 10 + hit.pos);
    QCOMPARE(keys, expected);
    // With k = 0 or a NaN point the search may look at the root at most. Otherwise it has to reach
    // a leaf, which takes one node per level: level + 1 of them, as leaves are at level 0.
    if (expected.isEmpty())
        QVERIFY(stats.nodesVisited <= 1);
    else
        QVERIFY(stats.nodesVisited >= std::uint64_t(tree->root->level + 1));
}

void tst_EngineNearest::nearestInfiniteBounds_data()
{
    QTest::addColumn<double>("px");
    QTest::addColumn<double>("py");
    QTest::newRow("origin") << 0.0 << 0.0;
    QTest::newRow("+inf x") << Inf << 0.0;
    QTest::newRow("-inf corner") << -Inf << -Inf;
    QTest::newRow("huge") << 1e300 << -1e300;
}

void tst_EngineNearest::nearestInfiniteBounds()
{
    QFETCH(double, px);
    QFETCH(double, py);

    // Mixes strips unbounded on one axis, points at infinity, a box covering everything and
    // ordinary boxes, so that covers in the tree become infinite as well.
    const HitList model = {
            entry(0, 0, rect(-Inf, 0, Inf, 1)),
            entry(1, 0, rect(0, -Inf, 1, Inf)),
            entry(2, 0, rect(-Inf, -Inf, -Inf, -Inf)),
            entry(3, 0, rect(Inf, Inf, Inf, Inf)),
            entry(4, 0, rect(1e300, 1e300, 1e300, 1e300)),
            entry(5, 0, rect(0, 0, 1, 1)),
            entry(6, 0, everything()),
            entry(7, 0, rect(-Inf, 5, -3, 6)),
            entry(8, 0, rect(2, 2, 3, 3)),
    };
    TreePtr tree = makeTree();
    for (const IndexItem &item : model)
        insertItem(tree.get(), item);
    QVERIFY(checkTree(tree.get()));

    // Runs one past the number of entries, so the case where k exceeds what is stored is compared
    // too.
    for (std::uint32_t k = 1; k <= model.size() + 1; ++k) {
        HitList hits;
        searchNearest(tree.get(), px, py, k, hits);
        QVERIFY2(sequenceOf(hits) == sequenceOf(KvBruteForce::nearest(model, px, py, k)),
                 qPrintable(QStringLiteral("k = %1").arg(k)));
    }
    // With k equal to the number of entries all must come back, also those infinitely far away,
    // such as entry 3 seen from the origin.
    HitList all;
    searchNearest(tree.get(), px, py, std::uint32_t(model.size()), all);
    QCOMPARE(all.size(), model.size());
    // A NaN distance compares false with everything and would break the ranking without an error,
    // so it is ruled out for every box and point here.
    for (const IndexItem &hit : all)
        QVERIFY(!std::isnan(KvEngine::rectDistanceSquared(hit.rect, px, py)));
}

void tst_EngineNearest::nearestManyTies_data()
{
    QTest::addColumn<quint64>("seed");
    QTest::newRow("seed 7") << quint64(7);
    QTest::newRow("seed 20261223") << quint64(20261223);
}

// Points inside hundreds of boxes, keys stored again under other boxes and under the same
// one, ties away from 0 on a grid: every hit and its order against brute force.
void tst_EngineNearest::nearestManyTies()
{
    QFETCH(quint64, seed);
    // The standard fixes the generator's output but not how the distributions use it, so the
    // entries may differ between standard libraries. The test does not depend on them: the brute
    // force ranks the very items that were inserted.
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<int> grid(0, 100);
    std::uniform_int_distribution<int> key(0, 40);
    std::uniform_int_distribution<int> extent(0, 60);
    TreePtr tree = makeTree();
    HitList model;
    for (int i = 0; i < 3000; ++i) {
        const double x = grid(random);
        const double y = grid(random);
        // One in five large: a point lies inside many of them.
        const bool large = i % 5 == 0;
        const double w = large ? extent(random) : grid(random) % 3;
        const double h = large ? extent(random) : grid(random) % 3;
        // 41 ids times 4 positions give 164 keys for 3000 entries, so a key occurs about 18 times
        // on average, mostly under different boxes.
        IndexItem item = entry(key(random), key(random) % 4, box(x, y, x + w, y + h));
        // The entry before this one has an index divisible by 50, and so by 5, which means that
        // the repeated box is one of the large kind. At i = 1 the model already holds entry 0, so
        // back() is valid.
        if (i % 50 == 1)
            item = model.back(); // the same key and box again
        insertItem(tree.get(), item);
        model.push_back(item);
    }
    QVERIFY(checkTree(tree.get()));
    // From a single hit up to more than the 3000 stored entries, where the whole set must come
    // back in order.
    const std::uint32_t ks[] = {1, 2, 10, 60, 500, 4000};
    std::size_t mostHits = 0;
    for (int q = 0; q < 60; ++q) {
        // Integer points and half steps: distances tie on the grid, also away from 0.
        const double px = grid(random) * 1.5 - 20;
        const double py = grid(random) * 1.5 - 20;
        for (std::uint32_t k : ks) {
            HitList hits;
            searchNearest(tree.get(), px, py, k, hits);
            mostHits = std::max(mostHits, hits.size());
            QVERIFY2(sequenceOf(hits) == sequenceOf(KvBruteForce::nearest(model, px, py, k)),
                     qPrintable(QStringLiteral("point (%1, %2), k = %3").arg(px).arg(py).arg(k)));
        }
    }
    // Enough ties that the sort of many hits runs, not only that of a few.
    QVERIFY(mostHits > 100);
}

void tst_EngineNearest::nearestHugeDistances_data()
{
    QTest::addColumn<double>("px");
    QTest::addColumn<double>("py");
    QTest::addColumn<uint>("k");
    QTest::addColumn<QVector<int>>("expected"); // ids in hit order

    // From (1e200, 0): entry 2 lies one ulp of 1e200 away on x and 1e100 on y (its squares
    // overflow, the distance does not); 1 lies 1e200 - 1e100 away and 0 1e200, apart by
    // less than doubles resolve there; 6 lies sqrt(1e400 + 1e600) away, 3 1e300 + 1e200;
    // 4 about DBL_MAX; 5 at infinity.
    QTest::newRow("far point, nearest beyond the squares' range")
            << 1e200 << 0.0 << 1u << QVector<int>{2};
    // An ulp of 1e200 is about 1e184, so 1e200 - 1e100 rounds back to 1e200 and entries 1 and 0
    // would tie in doubles. A tie would bring 0 in as a third hit; the row passes only if the two
    // are told apart.
    QTest::newRow("far point, apart by less than an ulp")
            << 1e200 << 0.0 << 2u << QVector<int>{2, 1};
    QTest::newRow("far point, all finite in order")
            << 1e200 << 0.0 << 6u << QVector<int>{2, 1, 0, 6, 3, 4};
    QTest::newRow("far on both axes") << 1e200 << 1e200 << 1u << QVector<int>{2};
    // From -DBL_MAX: 3 lies DBL_MAX - 1e300 away, 0 DBL_MAX, 1 and 2 past it.
    QTest::newRow("gaps past DBL_MAX") << -DBL_MAX << 0.0 << 3u << QVector<int>{3, 0, 1};
    // Entries 1 and 2 have the same x gap, DBL_MAX + 1e100, and only the y gap of 1e100 puts 2
    // behind. Entry 6 follows with its y gap of 1e300, then 4 at twice DBL_MAX.
    QTest::newRow("gaps past DBL_MAX, all finite in order")
            << -DBL_MAX << 0.0 << 6u << QVector<int>{3, 0, 1, 2, 6, 4};
    QTest::newRow("at DBL_MAX") << DBL_MAX << 0.0 << 1u << QVector<int>{4};
    // Entry 5 holds the point at distance 0. The second hit is infinitely far away, as are all the
    // other entries, so k = 2 returns all seven, the tied ones by id.
    QTest::newRow("infinite point: only infinite gaps tie at infinity")
            << Inf << 0.0 << 2u << QVector<int>{5, 0, 1, 2, 3, 4, 6};
}

void tst_EngineNearest::nearestHugeDistances()
{
    QFETCH(double, px);
    QFETCH(double, py);
    QFETCH(uint, k);
    QFETCH(QVector<int>, expected);

    // Ids are distinct and each pos is 0, so a list of ids identifies the hits completely.
    const HitList model = {
            entry(0, 0, rect(0, 0, 0, 0)),
            entry(1, 0, rect(1e100, 0, 1e100, 0)),
            entry(2, 0, rect(1e100, 1e100, std::nextafter(1e200, 0.0), 1e200)),
            entry(3, 0, rect(-1e300, 0, -1e300, 0)),
            entry(4, 0, rect(DBL_MAX, 0, DBL_MAX, 0)),
            entry(5, 0, rect(Inf, -Inf, Inf, Inf)),
            entry(6, 0, rect(0, 1e300, 0, 1e300)),
    };
    checkNearestIds(model, px, py, k, expected);
}

// From (-DBL_MIN, 1e-200): 5 holds the point; 1 lies DBL_MIN away on x, 3 about 1e-250,
// 2 1e-200 on y, 4 about 2. The squares of the three tiny gaps vanish in doubles.
void tst_EngineNearest::nearestTinyDistances_data()
{
    QTest::addColumn<uint>("k");
    QTest::addColumn<QVector<int>>("expected"); // ids in hit order

    // The squares would be about 5e-616, 1e-500 and 1e-400, all below the smallest subnormal
    // double, near 5e-324. Ranked by them, entries 1, 3 and 2 would tie with 5 at zero and come
    // back even for k = 1.
    QTest::newRow("k = 1: only the box that holds the point") << 1u << QVector<int>{5};
    QTest::newRow("k = 2: the gap of DBL_MIN next") << 2u << QVector<int>{5, 1};
    QTest::newRow("k = 3: 1e-250 before 1e-200") << 3u << QVector<int>{5, 1, 3};
    QTest::newRow("k = 5: all in order") << 5u << QVector<int>{5, 1, 3, 2, 4};
}

void tst_EngineNearest::nearestTinyDistances()
{
    QFETCH(uint, k);
    QFETCH(QVector<int>, expected);

    // Inserted in an order unlike the expected one, so hits in insertion order would fail.
    const HitList model = {
            entry(4, 0, rect(-1, 2, 1, 3)),      entry(2, 0, rect(-1, -1, 1, 0)),
            entry(1, 0, rect(0, -1, 1, 1)),      entry(5, 0, rect(-1, -1, 1, 1)),
            entry(3, 0, rect(1e-250, -1, 1, 1)),
    };
    checkNearestIds(model, -DBL_MIN, 1e-200, k, expected);
}

// Guards the cost of a search, not only its result: a search that failed to prune subtrees would
// still give the right hits.
void tst_EngineNearest::nearestVisitsFewNodes()
{
#ifdef KV_ENGINE_CONTRACTED
    QSKIP("The engine of this build may fuse multiply-add: its tree's shape may differ");
#endif
    // The seed is fixed because the limit at the end depends on the shape of the tree, which
    // follows from the entries and their order.
    std::mt19937_64 random(100000);
    std::uniform_real_distribution<double> place(0.0, 1000.0);
    std::uniform_real_distribution<double> size(0.0, 1.0);
    TreePtr tree = makeTree();
    HitList model;
    // Boxes average a quarter of a unit in area on a field of a million, so a point lies in about
    // 0.025 of them. Most queries thus have to search around the point instead of stopping at a
    // box that holds it.
    for (int i = 0; i < 100000; ++i) {
        const double x = place(random);
        const double y = place(random);
        const IndexItem item = entry(i, 0, box(x, y, x + size(random), y + size(random)));
        insertItem(tree.get(), item);
        model.push_back(item);
    }
    QVERIFY(checkTree(tree.get()));
    const TreeStats stats = treeStats(tree.get());

    const int queries = 200;
    std::uint64_t most = 0;
    std::uint64_t total = 0;
    for (int q = 0; q < queries; ++q) {
        const double px = place(random);
        const double py = place(random);
        HitList hits;
        NearestStats visits;
        searchNearest(tree.get(), px, py, 1, hits, &visits);
        QVERIFY(!hits.empty());
        most = std::max(most, visits.nodesVisited);
        total += visits.nodesVisited;
        // The brute force goes through all 100000 entries for each query, so a few queries are
        // enough here; the ordering has its own tests.
        if (q < 10)
            QVERIFY(sequenceOf(hits) == sequenceOf(KvBruteForce::nearest(model, px, py, 1)));
    }
    // The casts match %llu, since std::uint64_t is unsigned long on some platforms.
    qInfo("k=1 on %llu entries (height %d, %llu nodes): nodes visited mean %.1f, max %llu over %d "
          "queries",
          static_cast<unsigned long long>(stats.entries), stats.height,
          static_cast<unsigned long long>(stats.nodes), double(total) / queries,
          static_cast<unsigned long long>(most), queries);
    // The limit applies to the worst query, so one search that wanders through the tree fails even
    // when the mean stays low.
    QVERIFY(most < 200);
}

// The exact comparison behind the nearest ranking against big integers, on coordinates
// from a range of binary exponents: wide ranges need every word of the fixed-point sum and
// the carries between them; small integers tie often.
void tst_EngineNearest::exactDistanceOrder_data()
{
    QTest::addColumn<int>("lowestExponent");
    QTest::addColumn<int>("highestExponent");
    QTest::addColumn<bool>("integers");
    QTest::addColumn<bool>("infinities");
    // With integers set, magnitudes are 0 to 15 whatever the exponents; these still go into the
    // seed.
    QTest::newRow("small integers") << 0 << 4 << true << false;
    QTest::newRow("near one") << -3 << 3 << false << false;
    QTest::newRow("one scale, large") << 900 << 1000 << false << false;
    // -1074 is the exponent of the smallest subnormal double. Values drawn there round to a few
    // units of it, and their squares are far below anything a double holds.
    QTest::newRow("subnormal to small") << -1074 << -1000 << false << false;
    QTest::newRow("every scale") << -1074 << 1000 << false << false;
    QTest::newRow("with infinities") << -20 << 20 << false << true;
}

void tst_EngineNearest::exactDistanceOrder()
{
    QFETCH(int, lowestExponent);
    QFETCH(int, highestExponent);
    QFETCH(bool, integers);
    QFETCH(bool, infinities);
    // A negative exponent wraps modulo 2^64 in the conversion, which is well defined. The draws
    // below use the raw generator output with % and shifts, not distributions, so a failing case
    // number stands for the same input everywhere.
    std::mt19937_64 random(quint64(lowestExponent) * 7919u + quint64(highestExponent));
    const auto value = [&]() {
        if (infinities && random() % 8 == 0)
            return random() % 2 ? Inf : -Inf;
        const int exponent = lowestExponent
                + int(random() % std::uint64_t(highestExponent - lowestExponent + 1));
        // The shift leaves 53 random bits, just what a double holds exactly. Scaled by exponent -
        // 52 the magnitude stays below 2^(exponent + 1), so the highest exponent, 1000, cannot
        // overflow.
        const double magnitude = integers ? double(random() % 16)
                                          : std::ldexp(double(random() >> 11), exponent - 52);
        return random() % 2 ? -magnitude : magnitude;
    };
    // The draws go into named variables first because the order in which function arguments are
    // evaluated is unspecified. x1 may be greater than x2 here, and y1 greater than y2.
    const auto bounds = [&]() {
        const double x1 = value();
        const double x2 = value();
        const double y1 = value();
        const double y2 = value();
        return box(x1, y1, x2, y2);
    };
    for (int i = 0; i < 2000; ++i) {
        // Every fifth pair ties (the same box mirrored, a point on the diagonal), and every
        // fifth differs in one bound by a unit in the last place, which only the lowest
        // words of the sum can tell.
        const Rect a = bounds();
        // Swapping the axes of the box swaps the two gaps when px equals py, and their squares add
        // up to the same sum. The tie therefore needs the matching choice of py below.
        Rect b = i % 5 == 0 ? rect(a.min[1], a.min[0], a.max[1], a.max[0]) : bounds();
        if (i % 5 == 1) {
            b = a;
            // The parity of i picks the axis: i = 1 raises min[1] and lowers max[0], i = 6 raises
            // min[0] and lowers max[1]. The cases i % 5 == 1 alternate between odd and even, so
            // both variants run.
            b.min[i % 2] = std::nextafter(a.min[i % 2], Inf);
            b.max[1 - i % 2] = std::nextafter(a.max[1 - i % 2], -Inf);
        }
        const double px = value();
        const double py = i % 5 == 0 ? px : value();
        // All ten coordinates go through lowerUnit before either distance is computed, and both
        // distances are given the same final unit; sums in different units could not be compared.
        int unit = std::numeric_limits<int>::max();
        for (double v : {a.min[0], a.min[1], a.max[0], a.max[1], b.min[0], b.min[1], b.max[0],
                         b.max[1], px, py})
            KvExact::lowerUnit(unit, v);
        const KvExact::Distance da
                = KvExact::squaredDistance(a.min[0], a.min[1], a.max[0], a.max[1], px, py, unit);
        const KvExact::Distance db
                = KvExact::squaredDistance(b.min[0], b.min[1], b.max[0], b.max[1], px, py, unit);
        // Needs only operator< of the exact distances: neither less than the other means a tie.
        // The engine's result must equal -1, 0 or 1 itself, not just have the right sign.
        const int expected = da < db ? -1 : (db < da ? 1 : 0);
        const int order = compareDistances(a, b, px, py);
        if (order != expected) {
            // 17 significant digits identify a double uniquely, so the printed point can be used
            // to repeat the case. QFAIL leaves the function, so the first mismatch ends the row.
            QFAIL(qPrintable(QStringLiteral("case %1: %2 and %3 from (%4, %5): %6, expected %7")
                                     .arg(i)
                                     .arg(describe(a), describe(b))
                                     .arg(px, 0, 'g', 17)
                                     .arg(py, 0, 'g', 17)
                                     .arg(order)
                                     .arg(expected)));
        }
    }
}

void tst_EngineNearest::packedKeyOrdersAsPair()
{
    // The extremes and the values around 0 show whether the sign is handled: a bare cast to
    // unsigned would turn -1 into 0xffffffff and sort it after 0.
    const std::int32_t values[] = {std::numeric_limits<std::int32_t>::min(), -2, -1, 0, 1, 2,
                                   std::numeric_limits<std::int32_t>::max()};
    for (std::int32_t idA : values) {
        for (std::int32_t posA : values) {
            const std::uint64_t a = packedKey(idA, posA);
            // The key must also give back both halves unchanged, including negative ones, so that
            // no bit of pos leaks into id.
            QCOMPARE(idOfKey(a), idA);
            QCOMPARE(posOfKey(a), posA);
            for (std::int32_t idB : values) {
                for (std::int32_t posB : values) {
                    const bool pairLess = std::make_pair(idA, posA) < std::make_pair(idB, posB);
                    // Compares all 7^4 = 2401 combinations, equal pairs included, for which
                    // neither side may be less.
                    QCOMPARE(a < packedKey(idB, posB), pairLess);
                }
            }
        }
    }
}

// Keys that differ only in some bytes, in the low or high word: the radix passes skip the
// others and must still give std::sort's order, at every size around the cut-over.
void tst_EngineNearest::keySort_data()
{
    QTest::addColumn<quint64>("highMask");
    QTest::addColumn<quint64>("lowMask");
    QTest::newRow("all bytes") << ~quint64(0) << ~quint64(0);
    // Leaves at most 256 different keys, so the larger sizes are sure to contain duplicates.
    QTest::newRow("low byte of the low word") << quint64(0) << quint64(0xff);
    QTest::newRow("top byte of each word") << quint64(0xff) << 0xff00000000000000ull;
    QTest::newRow("one bit of the high word") << quint64(0x100) << quint64(0);
    // No byte differs at all, so there is nothing to sort by and the input must come through
    // unchanged.
    QTest::newRow("all equal") << quint64(0) << quint64(0);
}

void tst_EngineNearest::keySort()
{
    QFETCH(quint64, highMask);
    QFETCH(quint64, lowMask);
    std::mt19937_64 random(7);
    using Pair = std::pair<std::uint64_t, std::uint64_t>;
    // Word 0 is the more significant one, matching how std::pair compares first before second.
    const auto word = [](const Pair &p, std::size_t w) { return w == 0 ? p.first : p.second; };
    // Includes the empty and one-element inputs and the sizes just below, at and just above
    // RadixSortFrom.
    for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(2), std::size_t(3),
                          std::size_t(10), std::size_t(16), std::size_t(17), RadixSortFrom - 1,
                          RadixSortFrom, RadixSortFrom + 1, 2 * RadixSortFrom, std::size_t(1000)}) {
        std::vector<Pair> pairs(n);
        std::vector<std::uint64_t> keys(n);
        for (std::size_t i = 0; i < n; ++i) {
            pairs[i] = {random() & highMask, random() & lowMask};
            // Single keys take the second word, so in rows where lowMask is 0 they are all equal.
            keys[i] = pairs[i].second;
        }
        std::vector<Pair> expected = pairs;
        std::sort(expected.begin(), expected.end());
        std::vector<Pair> spare(n);
        // The result is checked in pairs, not in spare: a sort that moves data back and forth
        // between the buffers has to finish in the first one, whatever its number of passes.
        sortByWords<2>(pairs.data(), spare.data(), n, word);
        QVERIFY2(pairs == expected, qPrintable(QStringLiteral("pairs, size %1").arg(n)));
        // Calls the radix sort directly, so it runs at the small sizes too. Its input is in
        // descending order, and spare is passed on uncleared from the sort before, so the result
        // must not depend on what spare holds.
        std::vector<Pair> radix = expected;
        std::reverse(radix.begin(), radix.end());
        radixSortByWords<2>(radix.data(), spare.data(), n, word);
        QVERIFY2(radix == expected, qPrintable(QStringLiteral("radix, size %1").arg(n)));

        std::vector<std::uint64_t> expectedKeys = keys;
        std::sort(expectedKeys.begin(), expectedKeys.end());
        std::vector<std::uint64_t> spareKeys(n);
        sortKeys(keys.data(), spareKeys.data(), n);
        QVERIFY2(keys == expectedKeys, qPrintable(QStringLiteral("keys, size %1").arg(n)));
    }
}

// Runs the slots without a GUI application, so no display is needed. The class is declared in a
// source file, so its moc output has to be included after it.
QTEST_GUILESS_MAIN(tst_EngineNearest)
#include "tst_enginenearest.moc"
