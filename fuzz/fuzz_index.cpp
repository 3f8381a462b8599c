// Differential fuzz target: a stream of index operations, run on KvSpatialIndexPro and on a
// brute-force list of entries, with every answer compared and the tree's invariants
// checked after every change. A mismatch is reported on standard error and aborts.
#include "fuzz_input.h"
#include "kvexactdistance.h"

#include <kvdebug.h>
#include <kvspatialindexpro.h>
#include <spatial_tree_p.h>

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QtGlobal>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

using namespace KvEngine;

namespace {

using Result = QMap<int, QSet<int>>;

// The abort is what makes the fuzzer keep the input as a crash. Being noreturn also lets a
// function that ends in a mismatch go without a return value.
[[noreturn]] void mismatch(const char *what, int step)
{
    std::fprintf(stderr, "fuzz_index: %s (operation %d)\n", what, step);
    std::abort();
}

// Warnings are expected only from NaN on add and remove; every message is counted and kept
// off the output.
int addWarnings = 0;
int removeWarnings = 0;
// Nothing resets it, so one unexpected message fails the next checkIndex.
int otherMessages = 0;

// The handler is a plain function, so its counters are globals. They run on across inputs, and
// callers compare them with a value taken just before the call. A warning counts as expected only
// with the right prefix and with no file, function or line in its context.
void countMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    const bool plain = !context.file && !context.function && context.line == 0;
    if (type == QtWarningMsg && plain
        && text.startsWith(QLatin1String("trying to add NaN values to spatial index ")))
        ++addWarnings;
    else if (type == QtWarningMsg && plain
             && text.startsWith(QLatin1String("trying to remove NaN values to spatial index ")))
        ++removeWarnings;
    else
        ++otherMessages;
}

// Handed to queries to show that they leave it alone: calls must still be 0 afterwards.
class CountingVisitor : public KvSpatialIndexVisitor
{
public:
    void visit(int, int) override { ++calls; }
    int calls = 0;
};

struct Coordinates
{
    double x1, y1, z1, x2, y2, z2;

    // z counts here although boxOf drops it: a NaN in z alone must make the index refuse the add
    // or removal.
    bool anyNaN() const
    {
        return std::isnan(x1) || std::isnan(y1) || std::isnan(z1) || std::isnan(x2)
                || std::isnan(y2) || std::isnan(z2);
    }
};

// Each value is read in its own statement, which fixes the order of the bytes. Another order would
// give saved inputs another meaning.
Coordinates readCoordinates(KvFuzz::Input &in)
{
    Coordinates c;
    c.x1 = in.coordinate();
    c.y1 = in.coordinate();
    // z is mostly plain: it only matters for the NaN refusal.
    c.z1 = in.byte() < 230 ? 0.0 : in.coordinate();
    c.x2 = in.coordinate();
    c.y2 = in.coordinate();
    c.z2 = in.byte() < 230 ? 0.0 : in.coordinate();
    return c;
}

// The model's own rectangle: lower bound x2 when x2 <= x1 holds or cannot be decided.
struct Box
{
    double lo[2], hi[2];
};

// Orders each axis alone: x1 = 5 and x2 = 2 give 2 to 5. Equal values swap too, which shows for
// signed zeros, as stored boxes are compared by bits: x1 = 0.0 and x2 = -0.0 give lo -0.0 and hi
// 0.0.
Box normalised(double x1, double y1, double x2, double y2)
{
    const bool swapX = std::isnan(x1) || std::isnan(x2) || x2 <= x1;
    const bool swapY = std::isnan(y1) || std::isnan(y2) || y2 <= y1;
    Box b;
    b.lo[0] = swapX ? x2 : x1;
    b.hi[0] = swapX ? x1 : x2;
    b.lo[1] = swapY ? y2 : y1;
    b.hi[1] = swapY ? y1 : y2;
    return b;
}

Box boxOf(const Coordinates &c)
{
    return normalised(c.x1, c.y1, c.x2, c.y2);
}

// Entries with the same id and pos, even with the same box, are all kept, and the index must keep
// them as well.
struct Entry
{
    int id, pos;
    Box box;
};

// Gives the representation rather than the value, so 0.0 and -0.0 differ. memcpy reads the bits
// without breaking the aliasing rules.
std::uint64_t bitsOf(double value)
{
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

bool sameEntry(const Entry &e, int id, int pos, const Rect &r)
{
    return e.id == id && e.pos == pos && bitsOf(e.box.lo[0]) == bitsOf(r.min[0])
            && bitsOf(e.box.lo[1]) == bitsOf(r.min[1]) && bitsOf(e.box.hi[0]) == bitsOf(r.max[0])
            && bitsOf(e.box.hi[1]) == bitsOf(r.max[1]);
}

// A comparison with NaN in the query never rules an entry out.
bool intersects(const Box &q, const Box &e)
{
    // Touching counts: q from 0 to 2 and e from 2 to 4 intersect, since 0 > 4 and 2 > 2 are both
    // false.
    for (int d = 0; d < 2; ++d) {
        if (q.lo[d] > e.hi[d] || e.lo[d] > q.hi[d])
            return false;
    }
    return true;
}

// True when e lies in q, shared edges included. As in intersects, the tests look for a reason to
// refuse, so a NaN in q refuses nothing.
bool inside(const Box &q, const Box &e)
{
    for (int d = 0; d < 2; ++d) {
        if (q.lo[d] > e.lo[d] || e.hi[d] > q.hi[d])
            return false;
    }
    return true;
}

// Both steps, the xor with a shift and the product with an odd constant, can be undone modulo
// 2^64, so different inputs give different outputs. 0 stays 0.
std::uint64_t mix(std::uint64_t x)
{
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

// The casts to 32 bits keep a negative pos from spreading its sign into the id's half: id 1 and
// pos -1 give 0x1ffffffff. Chaining the coordinates makes their order matter.
std::uint64_t entryHash(int id, int pos, double lx, double ly, double hx, double hy)
{
    std::uint64_t h = mix(std::uint64_t(std::uint32_t(id)) << 32 | std::uint32_t(pos));
    for (double v : {lx, ly, hx, hy})
        h = mix(h ^ bitsOf(v));
    return h;
}

// An order-free summary of a multiset of entries: count and a sum of hashes.
struct Summary
{
    // Needed beside the sum: an entry whose id, pos and four coordinates are all 0 hashes to 0 and
    // leaves the sum as it was.
    std::uint64_t count = 0;
    // Wraps modulo 2^64. Addition, unlike xor, does not let two equal entries cancel out.
    std::uint64_t sum = 0;
    bool operator==(const Summary &o) const { return count == o.count && sum == o.sum; }
    bool operator!=(const Summary &o) const { return !(*this == o); }
};

void summarise(const TreeNode *node, Summary &s)
{
    for (std::uint32_t i = 0; i < node->count; ++i) {
        if (node->level > 0) {
            summarise(node->children[i], s);
            continue;
        }
        const IndexItem &it = node->items[i];
        ++s.count;
        s.sum += entryHash(it.id, it.pos, it.rect.min[0], it.rect.min[1], it.rect.max[0],
                           it.rect.max[1]);
    }
}

// Visits the whole tree without looking at the covers, so the answer does not rest on the search
// being tested.
void collectKey(const TreeNode *node, int id, int pos, std::vector<Rect> &found)
{
    for (std::uint32_t i = 0; i < node->count; ++i) {
        if (node->level > 0)
            collectKey(node->children[i], id, pos, found);
        else if (node->items[i].id == id && node->items[i].pos == pos)
            found.push_back(node->items[i].rect);
    }
}

// Writes count and level, then for each slot the four bounds and either the child's image or the
// packed key, so a leaf of 2 entries takes 2 + 2 * 5 = 12 words. Equal images mean the same shape,
// slot order and bits, a stricter test than Summary.
void appendImage(const TreeNode *node, std::vector<std::uint64_t> &image)
{
    image.push_back(node->count);
    image.push_back(std::uint64_t(node->level));
    for (std::uint32_t i = 0; i < node->count; ++i) {
        const Rect &r = node->rects[i];
        for (double v : {r.min[0], r.min[1], r.max[0], r.max[1]})
            image.push_back(bitsOf(v));
        if (node->level > 0) {
            appendImage(node->children[i], image);
        } else {
            image.push_back(std::uint64_t(std::uint32_t(node->items[i].id)) << 32
                            | std::uint32_t(node->items[i].pos));
        }
    }
}

std::vector<std::uint64_t> imageOf(const KvSpatialIndexPro &index)
{
    std::vector<std::uint64_t> image;
    appendImage(index.tree()->root, image);
    return image;
}

// Applies each operation to the index and to m_model and compares the outcomes. Between operations
// the two must hold the same multiset of entries, so code that changes one has to change the other
// before it calls checkIndex.
class Harness
{
public:
    explicit Harness(KvFuzz::Input &in)
        : m_in(in)
        , m_index(new KvSpatialIndexPro())
    { }

    void run()
    {
        // Taken with m_index already alive, so after its reset the counter must be one lower. That
        // holds only if the other indexes made by the operations are gone by then.
        const int countedBefore = KvDebug::counter(QStringLiteral("KvSpatialIndexPro"));
        // A bounded stream keeps every input fast; the model is quadratic in the worst case.
        for (m_step = 0; m_step < 1500 && !m_in.atEnd(); ++m_step)
            operation();
        checkIndex();
        m_index.reset();
        if (KvDebug::counter(QStringLiteral("KvSpatialIndexPro")) != countedBefore - 1)
            mismatch("debug counter not balanced", m_step);
    }

private:
    KvSpatialIndex &base() { return *m_index; }

    // The first byte picks the operation, and the number of case labels is its weight: 5 of the 20
    // remainders add and 4 remove. Reordering the cases changes what saved inputs do.
    void operation()
    {
        switch (m_in.byte() % 20) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4: {
            const int id = m_in.key(), pos = m_in.key();
            add(id, pos, readCoordinates(m_in), m_in.byte() % 2 == 0);
            break;
        }
        case 5:
        case 6:
        case 7: {
            const int id = m_in.key(), pos = m_in.key();
            remove(id, pos, readCoordinates(m_in), m_in.byte() % 2 == 0);
            break;
        }
        case 8:
            // Remove a stored entry by its own box, corners in either order.
            removeStored();
            break;
        case 9:
        case 10:
            regionQuery(true);
            break;
        case 11:
            regionQuery(false);
            break;
        case 12:
        case 13:
            nearest();
            break;
        case 14:
            singleNearest();
            break;
        case 15:
            // Clears on one remainder in four only, so the tree gets time to grow between clears.
            if (m_in.byte() % 4 == 0) {
                m_index->clear();
                m_model.clear();
                checkIndex();
            }
            break;
        case 16:
            createEmpty();
            break;
        case 17:
            copy();
            break;
        case 18:
            assign();
            break;
        case 19:
            listForms();
            break;
        }
    }

    void add(int id, int pos, const Coordinates &c, bool boxForm)
    {
        const int warnings = addWarnings;
        if (boxForm)
            base().addToIndex(id, pos, KvBox(c.x1, c.y1, c.z1, c.x2, c.y2, c.z2));
        else
            base().addToIndex(id, pos, c.x1, c.y1, c.z1, c.x2, c.y2, c.z2);
        // A refused add must leave the tree as it was: the model gets nothing here, and checkIndex
        // then compares the two.
        if (c.anyNaN()) {
            if (addWarnings != warnings + 1)
                mismatch("NaN add without its one warning", m_step);
        } else {
            if (addWarnings != warnings)
                mismatch("add warned", m_step);
            m_model.push_back({id, pos, boxOf(c)});
        }
        checkIndex();
    }

    // The two bounds on a removal's result. With canFind alone set both answers are accepted,
    // because the rectangle may miss the boxes stored under the key.
    struct Expectation
    {
        bool canFind;
        bool mustFind;
    };

    // Without NaN a removal can find the key only if it is stored, and must find it when
    // the root is a leaf or an entry of the key overlaps the rectangle, since every cover
    // on that entry's path holds its box.
    Expectation expect(int id, int pos, const Box &rect, bool rootIsLeaf) const
    {
        Expectation e{false, false};
        for (const Entry &m : m_model) {
            if (m.id != id || m.pos != pos)
                continue;
            e.canFind = true;
            if (rootIsLeaf || intersects(rect, m.box))
                e.mustFind = true;
        }
        return e;
    }

    // Which entry of the key left the tree, if one did: the model loses the same one.
    // Returns whether one did; more than one, or one of another key, is a mismatch.
    bool takeRemoved(int id, int pos)
    {
        std::vector<Rect> inTree;
        collectKey(m_index->tree()->root, id, pos, inTree);
        std::vector<size_t> inModel;
        for (size_t i = 0; i < m_model.size(); ++i) {
            if (m_model[i].id == id && m_model[i].pos == pos)
                inModel.push_back(i);
        }
        if (inTree.size() == inModel.size())
            return false;
        if (inTree.size() + 1 != inModel.size())
            mismatch("a removal took more than one entry of its key", m_step);
        // The model entry that has no partner left in the tree.
        std::vector<bool> matched(inTree.size(), false);
        // Pairs entries one to one by their boxes; matched stops two equal model entries from
        // sharing a partner. With A, A, B in the model and A, B left in the tree, the second A
        // finds none and is dropped.
        for (size_t i : inModel) {
            bool partner = false;
            for (size_t t = 0; t < inTree.size() && !partner; ++t) {
                if (!matched[t] && sameEntry(m_model[i], id, pos, inTree[t])) {
                    matched[t] = true;
                    partner = true;
                }
            }
            if (!partner) {
                // Returning at once matters, as the erase shifts the later positions listed in
                // inModel.
                m_model.erase(m_model.begin() + std::ptrdiff_t(i));
                return true;
            }
        }
        mismatch("the entries of a key changed in a removal", m_step);
    }

    void remove(int id, int pos, const Coordinates &c, bool boxForm)
    {
        const int warnings = removeWarnings;
        // This and the expectation are taken before the call, since the removal can change the
        // tree's height and the entries they describe.
        const bool rootIsLeaf = m_index->tree()->root->level == 0;
        const Expectation e = expect(id, pos, boxOf(c), rootIsLeaf);
        const bool removed = boxForm
                ? base().removeFromIndex(id, pos, KvBox(c.x1, c.y1, c.z1, c.x2, c.y2, c.z2))
                : base().removeFromIndex(id, pos, c.x1, c.y1, c.z1, c.x2, c.y2, c.z2);
        if (c.anyNaN()) {
            if (removed || removeWarnings != warnings + 1)
                mismatch("NaN removal not refused with its one warning", m_step);
            checkIndex();
            return;
        }
        if (removeWarnings != warnings)
            mismatch("removal warned", m_step);
        if (e.mustFind && !removed)
            mismatch("removal missed an entry it must find", m_step);
        if (!e.canFind && removed)
            mismatch("removal of a key not stored reported success", m_step);
        // Runs for its effect as well as its result: it drops the entry from the model, without
        // which checkIndex would fail.
        if (takeRemoved(id, pos) != removed)
            mismatch("removal result does not tell whether an entry went", m_step);
        checkIndex();
    }

    void removeStored()
    {
        if (m_model.empty())
            return;
        const Entry m = m_model[m_in.byte() % m_model.size()];
        const bool swap = m_in.byte() % 2 == 0;
        // Swaps x alone, which gives the other diagonal of the same box. The index must find the
        // entry from either one.
        Coordinates c{swap ? m.box.hi[0] : m.box.lo[0], m.box.lo[1], 0.0,
                      swap ? m.box.lo[0] : m.box.hi[0], m.box.hi[1], 0.0};
        if (!base().removeFromIndex(m.id, m.pos, c.x1, c.y1, c.z1, c.x2, c.y2, c.z2))
            mismatch("a stored entry was not found under its own box", m_step);
        // If several entries share the key, another one than m may have gone; takeRemoved finds
        // out which.
        if (!takeRemoved(m.id, m.pos))
            mismatch("removal reported success but nothing went", m_step);
        checkIndex();
    }

    void regionQuery(bool intersected)
    {
        const Coordinates c = readCoordinates(m_in);
        const int form = m_in.byte() % 3;
        CountingVisitor visitor;
        KvSpatialIndexVisitor *v = form == 2 ? &visitor : nullptr;
        Result got;
        if (form == 1) {
            const KvBox box(c.x1, c.y1, c.z1, c.x2, c.y2, c.z2);
            got = intersected ? base().queryIntersected(box, v) : base().queryContained(box, v);
        } else {
            got = intersected ? base().queryIntersected(c.x1, c.y1, c.z1, c.x2, c.y2, c.z2, v)
                              : base().queryContained(c.x1, c.y1, c.z1, c.x2, c.y2, c.z2, v);
        }
        const Box q = boxOf(c);
        // A map of sets, so entries with the same id and pos show up once, however many are
        // stored.
        Result expected;
        for (const Entry &m : m_model) {
            if (intersected ? intersects(q, m.box) : inside(q, m.box))
                expected[m.id].insert(m.pos);
        }
        if (got != expected)
            mismatch(intersected ? "queryIntersected differs" : "queryContained differs", m_step);
        if (visitor.calls != 0)
            mismatch("a query called its visitor", m_step);
    }

    // The k nearest by squared distance to the rectangle, and every entry tied with the k-th.
    Result expectedNearest(unsigned int k, double x, double y) const
    {
        Result expected;
        // A count of 0, a NaN in the point or an empty index gives an empty answer. The return
        // also keeps the subscript of sorted below valid.
        if (k == 0 || std::isnan(x) || std::isnan(y) || m_model.empty())
            return expected;
        // One unit for all: the lowest bit of any coordinate, so every gap is whole.
        int unit = std::numeric_limits<int>::max();
        KvExact::lowerUnit(unit, x);
        KvExact::lowerUnit(unit, y);
        for (const Entry &m : m_model) {
            for (int d = 0; d < 2; ++d) {
                KvExact::lowerUnit(unit, m.box.lo[d]);
                KvExact::lowerUnit(unit, m.box.hi[d]);
            }
        }
        std::vector<KvExact::Distance> distances;
        distances.reserve(m_model.size());
        for (const Entry &m : m_model)
            distances.push_back(KvExact::squaredDistance(m.box.lo[0], m.box.lo[1], m.box.hi[0],
                                                         m.box.hi[1], x, y, unit));
        // Only the copy is sorted: distances has to keep the model's order, because the last loop
        // pairs distances[i] with m_model[i].
        std::vector<KvExact::Distance> sorted = distances;
        std::sort(sorted.begin(), sorted.end());
        // A k beyond the number of entries falls back to the farthest one, so all are returned.
        // Distances 1, 4, 4, 9 with k = 2 give kth = 4, and the comparison below then lets in
        // three entries.
        const KvExact::Distance kth = sorted[std::min<size_t>(k, sorted.size()) - 1];
        for (size_t i = 0; i < m_model.size(); ++i) {
            if (distances[i] <= kth)
                expected[m_model[i].id].insert(m_model[i].pos);
        }
        return expected;
    }

    void nearest()
    {
        const unsigned int k = m_in.count();
        const double x = m_in.coordinate(), y = m_in.coordinate();
        // The expected answer is worked out without z, so whatever is read here must not affect
        // the result.
        const double z = m_in.byte() < 230 ? 0.0 : m_in.coordinate();
        CountingVisitor visitor;
        const Result got
                = base().queryNearestNeighbor(k, x, y, z, m_in.byte() % 2 ? &visitor : nullptr);
        if (got != expectedNearest(k, x, y))
            mismatch("queryNearestNeighbor with a count differs", m_step);
        if (visitor.calls != 0)
            mismatch("a nearest query called its visitor", m_step);
    }

    // The base answers with the lowest id, then position, among the nearest.
    void singleNearest()
    {
        const double x = m_in.coordinate(), y = m_in.coordinate();
        const QPair<int, int> got = base().queryNearestNeighbor(x, y, 0.0);
        const Result nearest = expectedNearest(1, x, y);
        QPair<int, int> expected(-1, -1);
        if (!nearest.isEmpty()) {
            // QMap iterates in ascending key order, so its first key is the lowest id. QSet has no
            // order, hence the search for the lowest position.
            const QSet<int> &positions = nearest.constBegin().value();
            expected = qMakePair(nearest.constBegin().key(),
                                 *std::min_element(positions.cbegin(), positions.cend()));
        }
        if (got != expected)
            mismatch("single queryNearestNeighbor differs", m_step);
    }

    void createEmpty()
    {
        // Compared again only after the created index has taken an entry and been destroyed, so
        // nodes shared between the two would show.
        const std::vector<std::uint64_t> before = imageOf(*m_index);
        std::unique_ptr<KvSpatialIndex> made(base().create());
        auto *pro = dynamic_cast<KvSpatialIndexPro *>(made.get());
        if (!pro || pro == m_index.get() || !checkTree(pro->tree())
            || treeStats(pro->tree()).entries != 0)
            mismatch("create did not give a new empty index", m_step);
        const double inf = std::numeric_limits<double>::infinity();
        if (!made->queryIntersected(-inf, -inf, 0, inf, inf, 0).isEmpty()
            || !made->queryNearestNeighbor(5, 0, 0, 0).isEmpty())
            mismatch("a created index answered with entries", m_step);
        made->addToIndex(1, 1, 0, 0, 0, 1, 1, 0);
        made.reset();
        if (imageOf(*m_index) != before)
            mismatch("create or the created index changed the index", m_step);
    }

    // A copy has every entry in the same places; the stream goes on with one of the two,
    // and the other is destroyed.
    void copy()
    {
        const bool keepCopy = m_in.byte() % 2 == 0;
        std::unique_ptr<KvSpatialIndexPro> other(new KvSpatialIndexPro(*m_index));
        if (imageOf(*other) != imageOf(*m_index) || !checkTree(other->tree()))
            mismatch("a copy differs from its source", m_step);
        // After the swap other holds the source. Either way one of the two is destroyed before
        // checkIndex runs, so a node they shared can surface there.
        if (keepCopy)
            m_index.swap(other);
        other.reset();
        checkIndex();
    }

    void assign()
    {
        switch (m_in.byte() % 3) {
        case 0: {
            // Onto an index with entries of its own, which the assignment replaces.
            std::unique_ptr<KvSpatialIndexPro> other(new KvSpatialIndexPro());
            for (int i = 0; i < 6; ++i)
                other->addToIndex(100 + i, i, i, i, 0, i + 2, i + 3, 0);
            *other = *m_index;
            if (imageOf(*other) != imageOf(*m_index))
                mismatch("an assigned index differs from its source", m_step);
            // The old index moves to other and dies at the end of this case, before checkIndex
            // looks at the new one.
            m_index.swap(other);
            break;
        }
        case 1: {
            const KvSpatialIndexPro empty;
            *m_index = empty;
            m_model.clear();
            break;
        }
        default: {
            KvSpatialIndexPro &self = *m_index;
            const std::vector<std::uint64_t> before = imageOf(self);
            *m_index = self;
            if (imageOf(self) != before)
                mismatch("assignment to itself changed the index", m_step);
            break;
        }
        }
        checkIndex();
    }

    // The host base's list forms, which come back through the per-entry operations.
    void listForms()
    {
        const int id = m_in.key();
        const int n = m_in.byte() % 4;
        QList<KvBox> boxes;
        std::vector<Coordinates> coordinates;
        for (int i = 0; i < n; ++i) {
            const Coordinates c = readCoordinates(m_in);
            coordinates.push_back(c);
            boxes.append(KvBox(c.x1, c.y1, c.z1, c.x2, c.y2, c.z2));
        }
        int nans = 0;
        for (const Coordinates &c : coordinates)
            nans += c.anyNaN() ? 1 : 0;

        switch (m_in.byte() % 3) {
        case 0:
        case 1: {
            const int warnings = addWarnings;
            if (m_in.byte() % 2 == 0) {
                base().addToIndex(id, boxes);
            } else {
                QList<QList<KvBox>> lists;
                lists.append(boxes);
                base().bulkLoad(QList<int>{id}, lists);
            }
            if (addWarnings != warnings + nans)
                mismatch("list add warned other than once per NaN box", m_step);
            for (int pos = 0; pos < n; ++pos) {
                // The position is the place in the list, and a NaN box leaves a gap: with the
                // second of three refused, positions 0 and 2 are stored.
                if (!coordinates[size_t(pos)].anyNaN())
                    m_model.push_back({id, pos, boxOf(coordinates[size_t(pos)])});
            }
            break;
        }
        default: {
            // Each position is its own key, so each removal can be judged on its own.
            const int warnings = removeWarnings;
            const bool rootIsLeaf = m_index->tree()->root->level == 0;
            // Worked out for all positions before the call, as the model must still describe the
            // index the call starts from.
            std::vector<Expectation> expected;
            for (int pos = 0; pos < n; ++pos)
                expected.push_back(expect(id, pos, boxOf(coordinates[size_t(pos)]), rootIsLeaf));
            const bool all = base().removeFromIndex(id, boxes);
            if (removeWarnings != warnings + nans)
                mismatch("list removal warned other than once per NaN box", m_step);
            // Stays true for an empty list, so removing no boxes must report success.
            bool each = true;
            for (int pos = 0; pos < n; ++pos) {
                const Coordinates &c = coordinates[size_t(pos)];
                // Called for each position before the results are combined, since it also updates
                // the model; inside the && below it would be skipped after the first miss.
                const bool went = takeRemoved(id, pos);
                if (c.anyNaN() && went)
                    mismatch("a NaN box removed an entry", m_step);
                if (!c.anyNaN() && expected[size_t(pos)].mustFind && !went)
                    mismatch("list removal missed an entry it must find", m_step);
                if (!expected[size_t(pos)].canFind && went)
                    mismatch("list removal took an entry not stored", m_step);
                each = each && went;
            }
            if (all != each)
                mismatch("list removal result differs", m_step);
            break;
        }
        }
        checkIndex();
    }

    // checkTree goes first, because the walk in summarise relies on sound nodes. The summaries
    // visit all stored entries, so the cost of a step grows with their number.
    void checkIndex()
    {
        if (!checkTree(m_index->tree()))
            mismatch("tree invariants broken", m_step);
        Summary tree, model;
        summarise(m_index->tree()->root, tree);
        for (const Entry &m : m_model) {
            ++model.count;
            model.sum += entryHash(m.id, m.pos, m.box.lo[0], m.box.lo[1], m.box.hi[0], m.box.hi[1]);
        }
        if (tree != model)
            mismatch("stored entries differ from the model", m_step);
        if (otherMessages != 0)
            mismatch("unexpected message", m_step);
    }

    KvFuzz::Input &m_in;
    std::unique_ptr<KvSpatialIndexPro> m_index;
    std::vector<Entry> m_model;
    int m_step = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The fuzzer calls this function many times in one process; the static installs the handler on
    // the first call only.
    static const QtMessageHandler previous = qInstallMessageHandler(countMessage);
    Q_UNUSED(previous);
    KvFuzz::Input in(data, size);
    // A new Harness per input starts from an empty index and model, so a failing input can be
    // replayed alone.
    Harness(in).run();
    return 0;
}
