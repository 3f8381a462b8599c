#include "kvspatialindexpro.h"

#include "kvliveindexes_p.h"
#include "kvresultmap_p.h"

#include "spatial_tree.h"

#include <kvdebug.h>
#include <kvmath.h>

#include <QDebug>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

using namespace KvEngine;

namespace {

// Built on the heap, not from a literal: the host may keep the name (as a hash key, say)
// after this module is unloaded, and a literal's text would be gone with the module.
const QString &counterName()
{
    static const QString name = QString::fromLatin1("KvSpatialIndexPro");
    return name;
}

struct TreeDeleter
{
    void operator()(SpatialTree *tree) const { destroyTree(tree); }
};
using TreeHolder = std::unique_ptr<SpatialTree, TreeDeleter>;

// Corners in either order; an undecidable (NaN) comparison counts as x2 <= x1.
Rect rectFromCorners(double x1, double y1, double x2, double y2)
{
    const bool swapX = !(x2 > x1);
    const bool swapY = !(y2 > y1);
    Rect r;
    r.min[0] = swapX ? x2 : x1;
    r.max[0] = swapX ? x1 : x2;
    r.min[1] = swapY ? y2 : y1;
    r.max[1] = swapY ? y1 : y2;
    return r;
}

bool anyNaN(double x1, double y1, double z1, double x2, double y2, double z2)
{
    return KvMath::isNaN(x1) || KvMath::isNaN(y1) || KvMath::isNaN(z1) || KvMath::isNaN(x2)
            || KvMath::isNaN(y2) || KvMath::isNaN(z2);
}

void warnNaN(const char *text, double x1, double y1, double z1, double x2, double y2, double z2)
{
    // The text is made in full before it is output, not by a QDebug of the message log,
    // which outputs from its destructor: an allocation failing there would end the
    // process instead of reaching the caller. A QDebug on a string writes as it goes
    // and leaves only the separator after the last item to remove.
    QString message;
    QDebug(&message) << text << x1 << y1 << z1 << x2 << y2 << z2;
    if (message.endsWith(QLatin1Char(' ')))
        message.chop(1);
    qt_message_output(QtWarningMsg, QMessageLogContext(), message);
}

// Room for a window's hits from the start: growing from nothing would allocate five times
// for ten hits. 24 items stay in the allocator's smallest, fastest classes.
constexpr std::size_t FirstHits = 24;

} // namespace

// The tree is made and the index entered among the live ones before the counter is
// raised: a constructor that fails runs no destructor, so the holders undo each step.
KvSpatialIndexPro::KvSpatialIndexPro()
{
    TreeHolder tree(createTree());
    KvLiveIndexes::Entry live(this);
    KvDebug::incCounter(counterName());
    m_tree = tree.release();
    live.keep();
}

KvSpatialIndexPro::KvSpatialIndexPro(const KvSpatialIndexPro &other) : KvSpatialIndex(other)
{
    TreeHolder tree(copyTree(other.m_tree));
    KvLiveIndexes::Entry live(this);
    KvDebug::incCounter(counterName());
    m_tree = tree.release();
    live.keep();
}

KvSpatialIndexPro &KvSpatialIndexPro::operator=(const KvSpatialIndexPro &other)
{
    // The copy is whole before this index changes; a failed copy leaves it as it was.
    if (this != &other) {
        TreeHolder copy(copyTree(other.m_tree));
        KvSpatialIndex::operator=(other);
        SpatialTree *old = m_tree;
        m_tree = copy.release();
        copy.reset(old);
    }
    return *this;
}

KvSpatialIndexPro::~KvSpatialIndexPro()
{
    KvLiveIndexes::leave(this);
    KvDebug::decCounter(counterName());
    if (m_tree)
        destroyTree(m_tree);
}

KvSpatialIndex *KvSpatialIndexPro::create()
{
    return new KvSpatialIndexPro();
}

void KvSpatialIndexPro::clear()
{
    KvEngine::clearTree(m_tree);
}

// The forwarding overrides only call the base class's implementation. They exist for the
// host's virtual table: its slots for these operations name this class's own exported
// symbols, so removing one changes the library's interface.
void KvSpatialIndexPro::addToIndex(int id, int pos, const KvBox &box)
{
    KvSpatialIndex::addToIndex(id, pos, box);
}

void KvSpatialIndexPro::addToIndex(int id, int pos, double x1, double y1, double z1, double x2,
                                   double y2, double z2)
{
    if (anyNaN(x1, y1, z1, x2, y2, z2)) {
        warnNaN("trying to add NaN values to spatial index", x1, y1, z1, x2, y2, z2);
        return;
    }
    insertItem(m_tree, IndexItem{rectFromCorners(x1, y1, x2, y2), id, pos});
}

// Forwards; kept for the host's virtual table.
bool KvSpatialIndexPro::removeFromIndex(int id, int pos, const KvBox &box)
{
    return KvSpatialIndex::removeFromIndex(id, pos, box);
}

bool KvSpatialIndexPro::removeFromIndex(int id, int pos, double x1, double y1, double z1,
                                        double x2, double y2, double z2)
{
    const Rect rect = rectFromCorners(x1, y1, x2, y2);
    if (anyNaN(x1, y1, z1, x2, y2, z2)) {
        warnNaN("trying to remove NaN values to spatial index", x1, y1, z1, x2, y2, z2);
        return false;
    }
    // True only when an entry was found and removed.
    return removeItem(m_tree, rect, IndexItem{rect, id, pos});
}

QMap<int, QSet<int>> KvSpatialIndexPro::queryIntersected(double x1, double y1, double, double x2,
                                                         double y2, double,
                                                         KvSpatialIndexVisitor *)
{
    HitList hits;
    hits.reserve(FirstHits);
    searchIntersected(m_tree, rectFromCorners(x1, y1, x2, y2), hits);
    return resultMap(hits);
}

QMap<int, QSet<int>> KvSpatialIndexPro::queryContained(double x1, double y1, double, double x2,
                                                       double y2, double, KvSpatialIndexVisitor *)
{
    HitList hits;
    hits.reserve(FirstHits);
    searchContained(m_tree, rectFromCorners(x1, y1, x2, y2), hits);
    return resultMap(hits);
}

// Forwards; kept for the host's virtual table.
QPair<int, int> KvSpatialIndexPro::queryNearestNeighbor(double x, double y, double z)
{
    return KvSpatialIndex::queryNearestNeighbor(x, y, z);
}

QMap<int, QSet<int>> KvSpatialIndexPro::queryNearestNeighbor(unsigned int k, double x, double y,
                                                             double, KvSpatialIndexVisitor *)
{
    HitList hits;
    searchNearest(m_tree, x, y, k, hits);
    return resultMap(hits);
}
