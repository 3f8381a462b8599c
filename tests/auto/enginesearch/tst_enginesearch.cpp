// The engine's tree lifetime and its region searches.

#include "kvenginetest.h"

// Each test builds a tree of its own, so nothing carries over from one row to the next. Hit ids
// are compared as lists, which checks the order of a search as well as its result. Tests that need
// inner nodes check the root's level first.
class tst_EngineSearch : public QObject
{
    Q_OBJECT

private slots:
    // Lifetime and region searches
    void emptyTree_data();
    void emptyTree();
    void regionSearch_data();
    void regionSearch();
    void pointOnQueryBorder_data();
    void pointOnQueryBorder();
    void duplicateKeyStoredTwice();
    void regionSearchOrder_data();
    void regionSearchOrder();
};

void tst_EngineSearch::emptyTree_data()
{
    QTest::addColumn<bool>("cleared");
    QTest::newRow("new") << false;
    QTest::newRow("cleared") << true;
}

void tst_EngineSearch::emptyTree()
{
    QFETCH(bool, cleared);
    TreePtr tree = makeTree();
    if (cleared) {
        // Forty entries push the root above level 0, so clearTree() has inner nodes as well as
        // leaves to take down. The check below keeps this row from passing on a tree that is a
        // single leaf.
        for (int i = 0; i < 40; ++i)
            insertItem(tree.get(), entry(i, 0, box(i, i, i + 1, i + 2)));
        QVERIFY(tree->root->level > 0);
        KvEngine::clearTree(tree.get());
    }
    QCOMPARE(tree->root->level, 0);
    QCOMPARE(tree->root->count, 0u);
    QVERIFY(checkTree(tree.get()));
    // An empty tree is still one node: the root is a leaf, so the height is 1 and not 0, and the
    // nearest search further down counts one visit.
    const TreeStats stats = treeStats(tree.get());
    QCOMPARE(stats.height, 1);
    QCOMPARE(stats.nodes, std::uint64_t(1));
    QCOMPARE(stats.entries, std::uint64_t(0));

    HitList hits;
    searchIntersected(tree.get(), everything(), hits);
    searchContained(tree.get(), everything(), hits);
    searchIntersected(tree.get(), rect(NaN, NaN, NaN, NaN), hits);
    NearestStats nearestStats;
    searchNearest(tree.get(), 0, 0, 10, hits, &nearestStats);
    QVERIFY(hits.empty());
    QCOMPARE(nearestStats.nodesVisited, std::uint64_t(1));

    // Works as a new tree afterwards.
    insertItem(tree.get(), entry(1, 2, rect(0, 0, 1, 1)));
    // A query without area at (0, 0) touches the corner of the new box, which is enough for a hit.
    // The list was empty up to here, so a size of 1 also shows that no earlier entry came back.
    searchIntersected(tree.get(), rect(0, 0, 0, 0), hits);
    QCOMPARE(hits.size(), std::size_t(1));
}

void tst_EngineSearch::regionSearch_data()
{
    QTest::addColumn<Rect>("query");
    QTest::addColumn<bool>("contained");
    QTest::addColumn<QVector<int>>("expected");

    // These are the doubles right next to 2 and 3. Moving a query edge by this least step must
    // change the answer, so a tolerance in the comparisons would be noticed.
    const double below2 = std::nextafter(2.0, 0.0);
    const double above3 = std::nextafter(3.0, 4.0);
    // Leaves {0, 2, 4} and {1, 3}: depth first, in slot order.
    QTest::newRow("everything intersected") << everything() << false << QVector<int>{0, 2, 4, 1, 3};
    QTest::newRow("everything contained") << everything() << true << QVector<int>{0, 2, 4, 1, 3};
    QTest::newRow("shared edge") << rect(3, 0, 5, 1) << false << QVector<int>{4};
    QTest::newRow("shared corner") << rect(3, 1, 4, 2) << false << QVector<int>{4};
    QTest::newRow("gap past edge") << rect(above3, 0, 5, 1) << false << QVector<int>{};
    QTest::newRow("equal box intersected") << rect(1, 0, 2, 1) << false << QVector<int>{0, 2, 4};
    QTest::newRow("equal box contained") << rect(1, 0, 2, 1) << true << QVector<int>{2};
    // Entry 4 starts at x = 2 and entry 2 ends there. A query that stops just below 2 therefore no
    // longer meets 4, and in the next row no longer contains 2.
    QTest::newRow("one ulp short intersected")
            << rect(1, 0, below2, 1) << false << QVector<int>{0, 2};
    QTest::newRow("one ulp short contained") << rect(1, 0, below2, 1) << true << QVector<int>{};
    QTest::newRow("contained under overlapping cover")
            << rect(0.5, -1, 2.5, 2) << true << QVector<int>{2};
    QTest::newRow("second leaf only") << rect(100.5, 0.5, 100.6, 0.6) << false << QVector<int>{1};
    // A NaN bound rejects nothing, since comparisons with it are false. Only x up to 1.5 counts
    // here: 4 starts at 2 and is out, while 2 reaches from 1 to 2, so it is met but, in the next
    // row, not contained.
    QTest::newRow("NaN lower x intersected") << rect(NaN, 0, 1.5, 1) << false << QVector<int>{0, 2};
    QTest::newRow("NaN lower x contained") << rect(NaN, 0, 1.5, 1) << true << QVector<int>{0};
    QTest::newRow("all NaN intersected")
            << rect(NaN, NaN, NaN, NaN) << false << QVector<int>{0, 2, 4, 1, 3};
    QTest::newRow("all NaN contained")
            << rect(NaN, NaN, NaN, NaN) << true << QVector<int>{0, 2, 4, 1, 3};
}

void tst_EngineSearch::regionSearch()
{
    QFETCH(Rect, query);
    QFETCH(bool, contained);
    QFETCH(QVector<int>, expected);

    TreePtr tree = fiveTree();
    HitList hits;
    hits.push_back(entry(-1, -1, rect(0, 0, 0, 0))); // the search only appends
    if (contained)
        searchContained(tree.get(), query, hits);
    else
        searchIntersected(tree.get(), query, hits);
    QCOMPARE(hits.front().id, -1);
    hits.erase(hits.begin());
    QCOMPARE(idsOf(hits), expected);
    // The ids of the fixture are indexes into fiveBoxes. Comparing bits instead of values shows
    // that a box comes back exactly as it was stored.
    for (const IndexItem &hit : hits)
        QVERIFY(sameBits(hit.rect, fiveBoxes[hit.id]));
}

void tst_EngineSearch::pointOnQueryBorder_data()
{
    QTest::addColumn<Rect>("query");
    QTest::newRow("left edge") << rect(5, 0, 10, 10);
    QTest::newRow("bottom edge") << rect(0, 5, 10, 10);
    QTest::newRow("corner") << rect(0, 0, 5, 5);
    QTest::newRow("degenerate query") << rect(5, 5, 5, 5);
}

void tst_EngineSearch::pointOnQueryBorder()
{
    QFETCH(Rect, query);
    TreePtr tree = makeTree();
    // Twelve points well away from the queries make the tree grow a level, so the searches must
    // pass the covers of inner nodes before they reach the point at (5, 5).
    for (int i = 0; i < 12; ++i)
        insertItem(tree.get(), entry(i, 0, rect(20 + i, 20, 20 + i, 20)));
    insertItem(tree.get(), entry(99, 3, rect(5, 5, 5, 5)));
    QVERIFY(tree->root->level > 0);

    HitList intersected;
    HitList contained;
    searchIntersected(tree.get(), query, intersected);
    searchContained(tree.get(), query, contained);
    QCOMPARE(idsOf(intersected), QVector<int>{99});
    QCOMPARE(idsOf(contained), QVector<int>{99});
}

void tst_EngineSearch::duplicateKeyStoredTwice()
{
    TreePtr tree = makeTree();
    const IndexItem item = entry(7, 1, rect(1, 1, 2, 2));
    insertItem(tree.get(), item);
    insertItem(tree.get(), entry(8, 0, rect(5, 5, 6, 6)));
    insertItem(tree.get(), item);
    QCOMPARE(treeStats(tree.get()).entries, std::uint64_t(3));

    HitList hits;
    // The point lies inside both copies of item 7 and far from 8. An engine that merged equal keys
    // would give one hit here, and two entries in the count above.
    searchIntersected(tree.get(), rect(1.5, 1.5, 1.5, 1.5), hits);
    QCOMPARE(idsOf(hits), (QVector<int>{7, 7}));
    hits.clear();
    searchContained(tree.get(), rect(0, 0, 3, 3), hits);
    QCOMPARE(idsOf(hits), (QVector<int>{7, 7}));
}

void tst_EngineSearch::regionSearchOrder_data()
{
    QTest::addColumn<quint64>("seed");
    QTest::addColumn<int>("entries");
    QTest::newRow("small tree") << quint64(5) << 40;
    QTest::newRow("wider levels than a search batch") << quint64(6) << 4000;
    QTest::newRow("another seed") << quint64(7) << 1500;
}

void tst_EngineSearch::regionSearchOrder()
{
    QFETCH(quint64, seed);
    QFETCH(int, entries);

    // The hits, in order, equal a plain depth-first search: queries from a point to all.
    GridEntries draw(seed);
    TreePtr tree = makeTree();
    for (int i = 0; i < entries; ++i)
        insertItem(tree.get(), draw.next());
    std::vector<Rect> queries = {everything(), rect(NaN, 0, 50, NaN), rect(100, 100, 100, 100)};
    for (int q = 0; q < 60; ++q) {
        const Rect b = draw.box();
        // Only the upper corner is scaled: a drawn box (2, 2, 4, 4) becomes the query (2, 2, 6,
        // 6).
        queries.push_back(rect(b.min[0], b.min[1], b.max[0] * 1.5, b.max[1] * 1.5));
    }
    for (const Rect &query : queries) {
        for (const bool contained : {false, true}) {
            HitList hits;
            HitList expected;
            (contained ? searchContained : searchIntersected)(tree.get(), query, hits);
            textbookSearch(tree->root, query, contained, expected);
            QVERIFY2(sequenceOf(hits) == sequenceOf(expected), qPrintable(describe(query)));
        }
    }
}

QTEST_GUILESS_MAIN(tst_EngineSearch)
#include "tst_enginesearch.moc"
