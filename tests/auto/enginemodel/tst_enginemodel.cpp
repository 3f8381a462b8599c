// The engine against models: the invariant check, the tree digest of every build and a seeded
// brute-force run.

#include "kvenginetest.h"

class tst_EngineModel : public QObject
{
    Q_OBJECT

private slots:
    // Invariant check and debug output
    void checkTreeDetectsFaults_data();
    void checkTreeDetectsFaults();
    void debugStreaming();

    // The same tree from every build
    void treeDigest();

    // Randomised against a brute-force list
    void randomisedAgainstModel_data();
    void randomisedAgainstModel();
};

void tst_EngineModel::checkTreeDetectsFaults_data()
{
    QTest::addColumn<int>("fault");
    QTest::addColumn<bool>("expected");
    QTest::newRow("intact") << 0 << true;
    QTest::newRow("cover too large") << 1 << false;
    QTest::newRow("cover too small") << 2 << false;
    QTest::newRow("leaf rect differs from its entry") << 3 << false;
    QTest::newRow("underfull leaf") << 4 << false;
    QTest::newRow("overfull root") << 5 << false;
    QTest::newRow("level gap") << 6 << false;
    QTest::newRow("leaf with a child") << 7 << false;
    QTest::newRow("cover sign of zero only") << 8 << true;
}

void tst_EngineModel::checkTreeDetectsFaults()
{
    QFETCH(int, fault);
    QFETCH(bool, expected);

    TreePtr tree = fiveTree();
    TreeNode *root = tree->root;
    TreeNode *leaf0 = root->children[0];
    TreeNode *leaf1 = root->children[1];
    const QByteArray intact = imageOf(tree.get());
    const Rect cover0 = root->rects[0];
    const Rect cover1 = root->rects[1];
    const Rect leafRect = leaf0->rects[1];

    switch (fault) {
    case 1:
        root->rects[0].max[0] += 1;
        break;
    case 2:
        root->rects[1].min[0] += 0.5;
        break;
    case 3:
        leaf0->rects[1].max[1] = 5;
        break;
    case 4:
        leaf1->count = 1;
        break;
    case 5:
        root->count = 5;
        break;
    case 6:
        leaf1->level = -1;
        break;
    case 7:
        leaf0->children[0] = leaf1;
        break;
    case 8:
        root->rects[0].min[0] = -0.0;
        break;
    default:
        break;
    }
    QCOMPARE(checkTree(tree.get()), expected);

    root->rects[0] = cover0;
    root->rects[1] = cover1;
    leaf0->rects[1] = leafRect;
    leaf1->count = 2;
    root->count = 2;
    leaf1->level = 0;
    leaf0->children[0] = nullptr;
    QVERIFY(imageOf(tree.get()) == intact);
}

void tst_EngineModel::debugStreaming()
{
    QString text;
    QDebug(&text) << rect(1, 2.5, 3, 4) << entry(7, -1, rect(0, 0, 1, 1));
    QCOMPARE(text.trimmed(),
             QStringLiteral("Rect((1, 2.5), (3, 4)) IndexItem(7, -1, Rect((0, 0), (1, 1)))"));

    text.clear();
    TreeStats stats;
    stats.height = 2;
    stats.nodes = 3;
    stats.entries = 5;
    QDebug(&text) << stats;
    QCOMPARE(text.trimmed(), QStringLiteral("TreeStats(height=2, nodes=3, entries=5)"));
}

namespace {

// One seeded run of random insertions and removals on a tree and on a brute-force list of
// its entries; each step compares the two. Every step returns early through Qt Test's
// macros, so the caller checks QTest::currentTestFailed() after each.
class RandomRun
{
public:
    static constexpr int operations = 6000;

    explicit RandomRun(quint64 seed)
        : m_random(seed)
    { }

    void changeOnce(int step);
    void checkTreeAgainstModel(int step, int heightBefore);
    void compareRegionQueries();
    void compareEntriesFound();
    void compareNearest();

    int height() const { return m_tree->root->level + 1; }
    const HitList &model() const { return m_model; }

    int inserts = 0;
    int removals = 0;
    int failedRemovals = 0;
    int shrinks = 0;
    int maxHeight = 1;
    int maxEntries = 0;

private:
    double unit() { return m_unit(m_random); }
    int below(int n) { return int(unit() * n) % n; }
    double coordinate() { return unit() * 2000.0 - 1000.0; }
    Rect randomBox();
    void randomPoint(double &px, double &py);
    void insertRandomEntry();
    void removeRandomEntry();

    static HitList entriesWithKey(const HitList &items, int id, int pos)
    {
        HitList found;
        for (const IndexItem &item : items) {
            if (item.id == id && item.pos == pos)
                found.push_back(item);
        }
        return found;
    }

    std::mt19937_64 m_random;
    std::uniform_real_distribution<double> m_unit{0.0, 1.0};
    TreePtr m_tree = makeTree();
    HitList m_model;
    HitList m_removed;
};

// Corners in random order, normalised; points, segments, tiny, large, signed zeros.
Rect RandomRun::randomBox()
{
    const double x = coordinate();
    const double y = coordinate();
    switch (below(8)) {
    case 0:
        return box(x, y, x, y);
    case 1:
        return box(x, y, x - 30 * unit(), y);
    case 2:
        return box(x, y, x, y + 30 * unit());
    case 3:
        return box(x, y, x + 1e-9 * unit(), y - 1e-9 * unit());
    case 4:
        return box(x, y, x + 20 * (unit() - 0.5), y + 20 * (unit() - 0.5));
    case 5:
        return box(x, y, coordinate(), coordinate());
    case 6:
        return box(below(2) ? -0.0 : 0.0, below(2) ? -0.0 : 0.0, 3 * unit() - 1.5,
                   below(2) ? -0.0 : 0.0);
    default:
        return box(5 * unit(), 5 * unit(), 5 * unit(), 5 * unit());
    }
}

// Inside a stored box half of the time, anywhere around the others.
void RandomRun::randomPoint(double &px, double &py)
{
    if (!m_model.empty() && below(2)) {
        const Rect &r = m_model[std::size_t(below(int(m_model.size())))].rect;
        px = r.min[0] + (r.max[0] - r.min[0]) * unit();
        py = r.min[1] + (r.max[1] - r.min[1]) * unit();
    } else {
        px = coordinate() * 1.2;
        py = coordinate() * 1.2;
    }
}

// Mostly insertions in the first half, mostly removals in the second.
void RandomRun::changeOnce(int step)
{
    const double insertShare = step <= operations / 2 ? 0.7 : 0.15;
    if (m_model.empty() || unit() < insertShare)
        insertRandomEntry();
    else
        removeRandomEntry();
}

void RandomRun::insertRandomEntry()
{
    IndexItem item;
    const int choice = below(10);
    if (choice == 0 && !m_model.empty()) {
        item = m_model[std::size_t(below(int(m_model.size())))]; // same key, same box
    } else if (choice == 1 && !m_model.empty()) {
        item = m_model[std::size_t(below(int(m_model.size())))]; // same key, new box
        item.rect = randomBox();
    } else {
        item = entry(below(300), below(4), randomBox());
    }
    insertItem(m_tree.get(), item);
    m_model.push_back(item);
    ++inserts;
}

// A stored entry by its own box, by another box, or a key that was never stored.
void RandomRun::removeRandomEntry()
{
    const int choice = below(10);
    IndexItem key;
    Rect where;
    if (choice < 7) {
        key = m_model[std::size_t(below(int(m_model.size())))];
        where = key.rect;
    } else if (choice < 9) {
        key = m_model[std::size_t(below(int(m_model.size())))];
        where = randomBox();
    } else {
        key = entry(1000 + below(50), 0, randomBox());
        where = key.rect;
    }
    const HitList before = entriesWithKey(m_model, key.id, key.pos);
    const QByteArray image = choice == 9 ? imageOf(m_tree.get()) : QByteArray();
    const bool result = removeItem(m_tree.get(), where, key);
    if (choice < 7)
        QVERIFY2(result, "an entry's own box always leads to it");
    if (choice == 9) {
        QVERIFY(!result);
        QVERIFY(imageOf(m_tree.get()) == image);
    }

    // Exactly one entry with the key is gone on success, none on failure.
    HitList all;
    collectEntries(m_tree->root, all);
    const std::vector<EntryKey> expectedBefore = sortedKeys(before);
    const std::vector<EntryKey> after = sortedKeys(entriesWithKey(all, key.id, key.pos));
    QCOMPARE(after.size() + (result ? 1 : 0), expectedBefore.size());
    if (!result) {
        ++failedRemovals;
        return;
    }
    std::vector<EntryKey> gone;
    std::set_difference(expectedBefore.begin(), expectedBefore.end(), after.begin(), after.end(),
                        std::back_inserter(gone));
    QCOMPARE(gone.size(), std::size_t(1));
    const auto it = std::find_if(m_model.begin(), m_model.end(),
                                 [&](const IndexItem &m) { return keyOf(m) == gone.front(); });
    QVERIFY(it != m_model.end());
    m_removed.push_back(*it);
    m_model.erase(it);
    ++removals;
}

void RandomRun::checkTreeAgainstModel(int step, int heightBefore)
{
    QVERIFY2(checkTree(m_tree.get()), qPrintable(QStringLiteral("step %1").arg(step)));
    const TreeStats stats = treeStats(m_tree.get());
    QCOMPARE(stats.entries, std::uint64_t(m_model.size()));
    if (stats.height < heightBefore)
        ++shrinks;
    maxHeight = std::max(maxHeight, stats.height);
    maxEntries = std::max(maxEntries, int(m_model.size()));
}

// Region queries against brute force, as multisets of entries.
void RandomRun::compareRegionQueries()
{
    for (int q = 0; q < 12; ++q) {
        const Rect query = q == 0 ? everything() : randomBox();
        HitList intersected;
        HitList contained;
        searchIntersected(m_tree.get(), query, intersected);
        searchContained(m_tree.get(), query, contained);
        QVERIFY(sortedKeys(intersected) == sortedKeys(KvBruteForce::intersected(m_model, query)));
        QVERIFY(sortedKeys(contained) == sortedKeys(KvBruteForce::contained(m_model, query)));
    }
}

// Every stored entry is found with its own box; removed ones only as often as still stored.
void RandomRun::compareEntriesFound()
{
    const std::vector<EntryKey> stored = sortedKeys(m_model);
    HitList probes = m_model;
    probes.insert(probes.end(), m_removed.begin(), m_removed.end());
    for (const IndexItem &probe : probes) {
        HitList hits;
        searchIntersected(m_tree.get(), probe.rect, hits);
        const EntryKey key = keyOf(probe);
        const auto found = std::count_if(hits.begin(), hits.end(),
                                         [&](const IndexItem &hit) { return keyOf(hit) == key; });
        const auto range = std::equal_range(stored.begin(), stored.end(), key);
        QCOMPARE(std::ptrdiff_t(found), std::distance(range.first, range.second));
    }
    m_removed.clear();
}

// Nearest answers equal the brute-force ranking, ties and order included.
void RandomRun::compareNearest()
{
    for (int q = 0; q < 8; ++q) {
        double px;
        double py;
        randomPoint(px, py);
        const std::uint32_t ks[] = {
                1, 2, 3, 5, 16, std::uint32_t(m_model.size()), std::uint32_t(m_model.size() + 3)};
        const std::uint32_t k = ks[below(7)];
        HitList hits;
        searchNearest(m_tree.get(), px, py, k, hits);
        QVERIFY(sequenceOf(hits) == sequenceOf(KvBruteForce::nearest(m_model, px, py, k)));
    }
}

} // namespace

namespace {

// A fixed sequence of insertions and removals whose tree depends on every rounding of the
// split and the choice of leaf: boxes with full-length significands, where enlargements
// round, beside boxes on a small grid, points and repeated boxes, where they tie. Its own
// arithmetic cannot differ between builds: the generator's draws are integers, scaled by
// powers of two, so a fused product and sum rounds as the two operations do.
class DigestRun
{
public:
    // Growing, three changes in ten removals.
    void grow(SpatialTree *tree, int steps)
    {
        for (int step = 0; step < steps; ++step) {
            if (!m_stored.empty() && below(10) < 3)
                removeOne(tree);
            else
                insertOne(tree);
        }
    }

    // Shrinking: dissolved inner nodes put back whole, and the root replaced by its child.
    void shrink(SpatialTree *tree, int steps)
    {
        for (int step = 0; step < steps && !m_stored.empty(); ++step)
            removeOne(tree);
    }

private:
    std::uint64_t draw() { return m_random(); }
    int below(int n) { return int(draw() % std::uint64_t(n)); }
    // [0, 2^scale) with a full significand.
    double fine(int scale) { return std::ldexp(double(draw() >> 11), scale - 53); }

    // Every draw in a statement of its own: the order in which a compiler evaluates
    // function arguments is its own.
    Rect nextBox()
    {
        // Now and then a box that reaches infinity: areas and enlargements of NaN, where
        // the split's fallback chooses.
        if (below(100) == 0) {
            const double x = below(64);
            return rect(-Inf, x, x, x + 1);
        }
        switch (below(8)) {
        case 0:
        case 1:
        case 2: {
            const double x = fine(10);
            const double y = fine(10);
            const double width = fine(5);
            const double height = fine(5);
            return rect(x, y, x + width, y + height);
        }
        case 3:
        case 4: {
            const double x = below(64);
            const double y = below(64);
            const double width = below(9);
            const double height = below(9);
            return rect(x, y, x + width, y + height);
        }
        case 5: {
            const double x = below(64);
            const double y = below(64);
            return rect(x, y, x, y);
        }
        default:
            return m_stored.empty() ? rect(0, 0, 1, 1) : m_stored[draw() % m_stored.size()].rect;
        }
    }

    void insertOne(SpatialTree *tree)
    {
        const int id = below(500);
        const int pos = below(4);
        const IndexItem item = entry(id, pos, nextBox());
        insertItem(tree, item);
        m_stored.push_back(item);
    }

    void removeOne(SpatialTree *tree)
    {
        // A key never stored: the tree must stay as it is.
        if (below(20) == 0) {
            QVERIFY(!removeItem(tree, rect(0, 0, 64, 64), entry(500, 0, rect(0, 0, 0, 0))));
            return;
        }
        const std::size_t i = draw() % m_stored.size();
        const IndexItem item = m_stored[i];
        // Keys repeat: the tree may remove another entry of the key than the one drawn.
        if (!removeItem(tree, item.rect, item))
            return;
        HitList left;
        collectEntries(tree->root, left);
        m_stored = left;
    }

    std::mt19937_64 m_random{7};
    HitList m_stored;
};

// FNV-1a over every node in pre-order: level, count, and each slot's rectangle as bit
// patterns, with the keys in leaves.
class TreeDigest
{
public:
    void add(std::uint64_t word)
    {
        for (int byte = 0; byte < 8; ++byte) {
            m_value ^= (word >> (8 * byte)) & 0xff;
            m_value *= 0x100000001b3u;
        }
    }
    void addNode(const TreeNode *node)
    {
        add(std::uint64_t(std::uint32_t(node->level)));
        add(node->count);
        for (std::uint32_t i = 0; i < node->count; ++i) {
            const Rect &r = node->rects[i];
            for (double bound : {r.min[0], r.min[1], r.max[0], r.max[1]})
                add(bitsOf(bound));
            if (node->level == 0)
                add(packedKey(node->items[i].id, node->items[i].pos));
            else
                addNode(node->children[i]);
        }
    }
    std::uint64_t value() const { return m_value; }

private:
    std::uint64_t m_value = 0xcbf29ce484222325u;
};

} // namespace

// The digest was taken once; every compiler, flag and target must give the same tree.
// The sequence reaches every tie-break and fallback of the choice of leaf, the split and
// the removal (gcov on insertion.cpp and removal.cpp with this function alone).
// It changes with a change of the insertion, split or removal rules, never with a build.
void tst_EngineModel::treeDigest()
{
#ifdef KV_ENGINE_CONTRACTED
    QSKIP("The engine of this build may fuse multiply-add: its tree may differ");
#endif
    TreePtr tree = makeTree();
    DigestRun run;
    TreeDigest digest;
    run.grow(tree.get(), 5000);
    QVERIFY(checkTree(tree.get()));
    digest.addNode(tree->root);
    run.shrink(tree.get(), 1500);
    QVERIFY(checkTree(tree.get()));
    digest.addNode(tree->root);
    const TreeStats stats = treeStats(tree.get());
    qDebug("height %d, %llu nodes, %llu entries", stats.height, (unsigned long long)stats.nodes,
           (unsigned long long)stats.entries);
    QCOMPARE(QString::number(digest.value(), 16), QStringLiteral("3edcd011d7bb5d18"));
}

void tst_EngineModel::randomisedAgainstModel_data()
{
    QTest::addColumn<quint64>("seed");
    QTest::newRow("seed 1") << quint64(1);
    QTest::newRow("seed 20240607") << quint64(20240607);
    QTest::newRow("seed 987654321") << quint64(987654321);
}

void tst_EngineModel::randomisedAgainstModel()
{
    QFETCH(quint64, seed);
    RandomRun run(seed);
    for (int step = 1; step <= RandomRun::operations; ++step) {
        const int heightBefore = run.height();
        run.changeOnce(step);
        if (QTest::currentTestFailed())
            return;
        run.checkTreeAgainstModel(step, heightBefore);
        if (QTest::currentTestFailed())
            return;
        if (step % 100 != 0 && step != RandomRun::operations)
            continue;

        run.compareRegionQueries();
        if (QTest::currentTestFailed())
            return;
        run.compareEntriesFound();
        if (QTest::currentTestFailed())
            return;
        run.compareNearest();
        if (QTest::currentTestFailed())
            return;
    }

    qInfo("seed %llu: %d operations (%d insertions, %d removals, %d removals that found nothing), "
          "largest height %d, most entries %d, root shrinks %d, final entries %d",
          static_cast<unsigned long long>(seed), RandomRun::operations, run.inserts, run.removals,
          run.failedRemovals, run.maxHeight, run.maxEntries, run.shrinks, int(run.model().size()));
    QVERIFY(run.maxHeight >= 5);
    QVERIFY(run.shrinks > 0);
}

QTEST_GUILESS_MAIN(tst_EngineModel)
#include "tst_enginemodel.moc"
