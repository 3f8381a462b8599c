/*
 * Breaks lists and boxes down into calls that take an id, a position and six coordinates. Bulk
 * loads add one box at a time through the addToIndex() overloads. The coordinate form of removal
 * and the counted nearest neighbour search have bodies here that remove and find nothing.
 */
#include "kvspatialindex.h"

#include <algorithm>

KvSpatialIndex::~KvSpatialIndex() = default;

void KvSpatialIndex::bulkLoad(const QList<int> &ids, const QList<QList<KvBox>> &boxes)
{
    // Extra entries in the longer list are dropped silently: three ids with two box lists add only
    // the first two.
    const int n = qMin(ids.size(), boxes.size());
    for (int i = 0; i < n; ++i)
        addToIndex(ids.at(i), boxes.at(i));
}

void KvSpatialIndex::bulkLoadSimple(const QList<int> &ids, const QList<KvBox> &boxes)
{
    const int n = qMin(ids.size(), boxes.size());
    for (int i = 0; i < n; ++i)
        addToIndex(ids.at(i), 0, boxes.at(i));
}

void KvSpatialIndex::addToIndex(int id, const QList<KvBox> &boxes)
{
    // A box's place in the list becomes its position, and removal by list numbers boxes the same
    // way, so both need the same order.
    for (int pos = 0; pos < boxes.size(); ++pos)
        addToIndex(id, pos, boxes.at(pos));
}

void KvSpatialIndex::addToIndex(int id, int pos, const KvBox &box)
{
    addToIndex(id, pos, box.x1(), box.y1(), box.z1(), box.x2(), box.y2(), box.z2());
}

bool KvSpatialIndex::removeFromIndex(int id, const QList<KvBox> &boxes)
{
    // Every position is tried, even after one fails.
    bool all = true;
    for (int pos = 0; pos < boxes.size(); ++pos)
        all = removeFromIndex(id, pos, boxes.at(pos)) && all;
    // An empty list gives true, as nothing failed.
    return all;
}

bool KvSpatialIndex::removeFromIndex(int id, int pos, const KvBox &box)
{
    return removeFromIndex(id, pos, box.x1(), box.y1(), box.z1(), box.x2(), box.y2(), box.z2());
}

bool KvSpatialIndex::removeFromIndex(int, int, double, double, double, double, double, double)
{
    // Reports failure, so a removal by list that ends here returns false unless the list is empty.
    return false;
}

QMap<int, QSet<int>> KvSpatialIndex::queryIntersected(const KvBox &box,
                                                      KvSpatialIndexVisitor *visitor)
{
    // Corners go on in the order the box holds them, not sorted into minimum and maximum.
    return queryIntersected(box.x1(), box.y1(), box.z1(), box.x2(), box.y2(), box.z2(), visitor);
}

QMap<int, QSet<int>> KvSpatialIndex::queryContained(const KvBox &box,
                                                    KvSpatialIndexVisitor *visitor)
{
    return queryContained(box.x1(), box.y1(), box.z1(), box.x2(), box.y2(), box.z2(), visitor);
}

QPair<int, int> KvSpatialIndex::queryNearestNeighbor(double x, double y, double z)
{
    // Among tied nearest entries the lowest id, then the lowest position, answers.
    const QMap<int, QSet<int>> hits = queryNearestNeighbor(1, x, y, z, nullptr);
    // No hit gives -1 twice, while an id without positions gives -1 only in the second place.
    if (hits.isEmpty())
        return qMakePair(-1, -1);
    const auto first = hits.constBegin();
    if (first.value().isEmpty())
        return qMakePair(first.key(), -1);
    // QMap iterates by ascending id, but QSet has no order, so the lowest position must be
    // searched for: hits {7: {3, 1}, 9: {0}} give (7, 1).
    return qMakePair(first.key(), *std::min_element(first.value().cbegin(), first.value().cend()));
}

QMap<int, QSet<int>> KvSpatialIndex::queryNearestNeighbor(unsigned int, double, double, double,
                                                          KvSpatialIndexVisitor *)
{
    // With this empty result the overload for a single neighbour answers (-1, -1).
    return {};
}
