// The engine's rectangle geometry: area, cover, overlap and containment.

#include "kvenginetest.h"

// Pins the exact results of the engine's rectangle functions, including the floating-point cases a
// harmless-looking rewrite would change: ties between +0 and -0, NaN bounds, infinities and
// overflow. Qt Test runs a slot with the _data suffix first, then the slot of the same name once
// per row, which fetches its columns by name and type, so the two must agree. The last test
// applies the combining rule to the slots of a hand-built leaf.
class tst_EngineGeometry : public QObject
{
    Q_OBJECT

private slots:
    // Geometry
    void area_data();
    void area();
    void combine_data();
    void combine();
    void overlaps_data();
    void overlaps();
    void contains_data();
    void contains();
    void nodeCoverCombinesInSlotOrder();
};

// Area is plain width times height, with the sign and the special values left in. Corners (2, 0)
// and (0, 3) give (0 - 2) * (3 - 0) = -6, 1e200 * 1e200 exceeds the largest double and becomes
// Inf, and an infinite width times height 0 is NaN.
void tst_EngineGeometry::area_data()
{
    QTest::addColumn<Rect>("r");
    QTest::addColumn<double>("expected");

    QTest::newRow("width times height") << rect(1, 2, 4, 7) << 15.0;
    QTest::newRow("point") << rect(3, 3, 3, 3) << 0.0;
    QTest::newRow("segment") << rect(0, 1, 9, 1) << 0.0;
    QTest::newRow("inverted corners keep their sign") << rect(2, 0, 0, 3) << -6.0;
    QTest::newRow("infinite width") << rect(-Inf, 0, Inf, 1) << Inf;
    QTest::newRow("overflow") << rect(0, 0, 1e200, 1e200) << Inf;
    QTest::newRow("infinite times zero") << rect(-Inf, 0, Inf, 0) << NaN;
}

void tst_EngineGeometry::area()
{
    QFETCH(Rect, r);
    QFETCH(double, expected);
    const double result = KvEngine::area(r);
    // NaN compares unequal to itself, so a NaN row is checked by kind and not by value.
    if (std::isnan(expected))
        QVERIFY(std::isnan(result));
    else
        QCOMPARE(result, expected);
}

// The rows fit a rule in which a bound of b replaces that of a when strictly smaller (min) or
// strictly larger (max). A tie or a NaN makes that comparison false, so a's bound stays; swapped
// arguments or <= would change some rows.
void tst_EngineGeometry::combine_data()
{
    QTest::addColumn<Rect>("a");
    QTest::addColumn<Rect>("b");
    QTest::addColumn<Rect>("expected");

    QTest::newRow("disjoint") << rect(0, 0, 1, 1) << rect(5, -2, 6, 0.5) << rect(0, -2, 6, 1);
    QTest::newRow("nested") << rect(0, 0, 10, 10) << rect(2, 2, 3, 3) << rect(0, 0, 10, 10);
    QTest::newRow("NaN in first wins")
            << rect(NaN, 0, 1, NaN) << rect(-5, -5, 5, 5) << rect(NaN, -5, 5, NaN);
    QTest::newRow("NaN in second loses")
            << rect(0, 0, 1, 1) << rect(NaN, NaN, NaN, NaN) << rect(0, 0, 1, 1);
    QTest::newRow("tied zeros keep first -0")
            << rect(-0.0, -0.0, 0.0, 0.0) << rect(0.0, 0.0, -0.0, -0.0)
            << rect(-0.0, -0.0, 0.0, 0.0);
    QTest::newRow("tied zeros keep first +0")
            << rect(0.0, 0.0, -0.0, -0.0) << rect(-0.0, -0.0, 0.0, 0.0)
            << rect(0.0, 0.0, -0.0, -0.0);
    QTest::newRow("infinite") << rect(-Inf, 0, 1, 1) << rect(0, 0, 1, Inf) << rect(-Inf, 0, 1, Inf);
}

void tst_EngineGeometry::combine()
{
    QFETCH(Rect, a);
    QFETCH(Rect, b);
    QFETCH(Rect, expected);
    const Rect result = KvEngine::combine(a, b);
    // Compared by bits, because == takes -0 and +0 as equal and would reject the expected NaN
    // bounds.
    QVERIFY2(sameBits(result, expected), qPrintable(describe(result)));
}

void tst_EngineGeometry::overlaps_data()
{
    QTest::addColumn<Rect>("q");
    QTest::addColumn<Rect>("r");
    QTest::addColumn<bool>("expected");

    const Rect unit = rect(0, 0, 1, 1);
    // The nearest doubles outside the unit square: a gap of one rounding step must already
    // separate, while shared edges and corners still overlap.
    const double above1 = std::nextafter(1.0, 2.0);
    const double below0 = std::nextafter(0.0, -1.0);
    QTest::newRow("inside") << unit << rect(0.2, 0.2, 0.3, 0.3) << true;
    QTest::newRow("shared right edge") << unit << rect(1, 0, 2, 1) << true;
    QTest::newRow("shared bottom edge") << unit << rect(0, -1, 1, 0) << true;
    QTest::newRow("shared corner") << unit << rect(1, 1, 2, 2) << true;
    QTest::newRow("gap right") << unit << rect(above1, 0, 2, 1) << false;
    QTest::newRow("gap left") << unit << rect(-1, 0, below0, 1) << false;
    QTest::newRow("gap above") << unit << rect(0, above1, 1, 2) << false;
    QTest::newRow("gap below") << unit << rect(0, -1, 1, below0) << false;
    QTest::newRow("point on border") << unit << rect(1, 0.5, 1, 0.5) << true;
    // Ordered comparisons with NaN are false, so -80 < NaN does not exclude the box. In the next
    // row the intact bound does, as 5 > 1.
    QTest::newRow("NaN query bound rules nothing out")
            << rect(NaN, 0, 1, 1) << rect(-90, 0, -80, 1) << true;
    QTest::newRow("NaN query bound, other side still rules")
            << rect(NaN, 0, 1, 1) << rect(5, 0, 6, 1) << false;
    QTest::newRow("NaN box bound rules nothing out") << unit << rect(-5, 0, NaN, 1) << true;
    QTest::newRow("infinite query") << everything() << rect(1e300, -1e300, 1e300, 1e300) << true;
}

void tst_EngineGeometry::overlaps()
{
    QFETCH(Rect, q);
    QFETCH(Rect, r);
    QFETCH(bool, expected);
    QCOMPARE(KvEngine::overlaps(q, r), expected);
    // Overlap is symmetric, so swapped arguments must agree, also in the NaN rows.
    QCOMPARE(KvEngine::overlaps(r, q), expected);
}

void tst_EngineGeometry::contains_data()
{
    QTest::addColumn<Rect>("q");
    QTest::addColumn<Rect>("r");
    QTest::addColumn<bool>("expected");

    const Rect q = rect(0, 0, 10, 10);
    const double tiny = 1e-12;
    QTest::newRow("equal") << q << q << true;
    QTest::newRow("touching border from inside") << q << rect(0, 2, 3, 10) << true;
    QTest::newRow("point on corner") << q << rect(10, 10, 10, 10) << true;
    QTest::newRow("past left") << q << rect(-tiny, 1, 3, 3) << false;
    QTest::newRow("past right") << q << rect(1, 1, 10 + 1e-9, 3) << false;
    QTest::newRow("past bottom") << q << rect(1, -tiny, 3, 3) << false;
    QTest::newRow("past top") << q << rect(1, 1, 3, 10 + 1e-9) << false;
    // Containment runs one way: this box overlaps q but is not held by it.
    QTest::newRow("holds the query") << q << rect(-1, -1, 11, 11) << false;
    QTest::newRow("NaN query bound rules nothing out")
            << rect(NaN, 0, 10, 10) << rect(-100, 1, -90, 2) << true;
    QTest::newRow("NaN query bound, other side still rules")
            << rect(NaN, 0, 10, 10) << rect(-100, 1, 11, 2) << false;
    // Neither -Inf < -Inf nor Inf > Inf is true, so equal infinite bounds count as inside.
    QTest::newRow("infinite query holds infinite box")
            << everything() << rect(-Inf, 0, 0, Inf) << true;
}

void tst_EngineGeometry::contains()
{
    QFETCH(Rect, q);
    QFETCH(Rect, r);
    QFETCH(bool, expected);
    QCOMPARE(KvEngine::contains(q, r), expected);
}

void tst_EngineGeometry::nodeCoverCombinesInSlotOrder()
{
    TreeNode *leaf = makeLeaf({entry(0, 0, rect(0.0, 5, 1, 6)), entry(1, 0, rect(-0.0, 2, 0.5, 3)),
                               entry(2, 0, rect(0.5, -1, 4, 0))});
    const Rect cover = nodeCover(leaf);
    // The running cover is the first argument, so the tie at zero keeps slot 0's +0.
    QVERIFY2(sameBits(cover, rect(0.0, -1, 4, 6)), qPrintable(describe(cover)));
    // Slots 1 and 2 still hold their rectangles, but count limits what belongs to the node, so the
    // cover falls back to slot 0's.
    leaf->count = 1;
    QVERIFY(sameBits(nodeCover(leaf), rect(0.0, 5, 1, 6)));
    // The leaf was not put into a tree, so the test frees it itself.
    freeNode(leaf);
}

QTEST_GUILESS_MAIN(tst_EngineGeometry)
#include "tst_enginegeometry.moc"
