/*
 * Stores id, position and rectangle entries in one tree that the index owns, and answers window
 * and nearest-neighbour queries from it. The coordinate overloads work on the tree directly, while
 * the KvBox ones pass through the base class. Hits are collected in a list, then returned as a map
 * from id to its set of positions.
 */
#pragma once

#include "kvspatialindexpro_global.h"

#include <kvspatialindex.h>

namespace KvEngine {
struct SpatialTree;
}

// The host's spatial index on a two-dimensional R-tree of x and y; z is ignored.
// The order of the virtual operations is the host's.
class KVSPATIALINDEXPRO_EXPORT KvSpatialIndexPro : public KvSpatialIndex
{
public:
    KvSpatialIndexPro();
    KvSpatialIndexPro(const KvSpatialIndexPro &other);
    // Copies the other tree before replacing its own, so a failed copy changes nothing.
    KvSpatialIndexPro &operator=(const KvSpatialIndexPro &other);
    ~KvSpatialIndexPro() override;

    using KvSpatialIndex::addToIndex;
    using KvSpatialIndex::queryContained;
    using KvSpatialIndex::queryIntersected;
    using KvSpatialIndex::queryNearestNeighbor;
    using KvSpatialIndex::removeFromIndex;

    KvSpatialIndex *create() override;
    void clear() override;
    void addToIndex(int id, int pos, const KvBox &box) override;
    // Corners may come in either order: x1=5, x2=2 is stored as 2 to 5. A NaN in any coordinate,
    // even z, adds nothing and logs a warning.
    void addToIndex(int id, int pos, double x1, double y1, double z1, double x2, double y2,
                    double z2) override;
    bool removeFromIndex(int id, int pos, const KvBox &box) override;
    bool removeFromIndex(int id, int pos, double x1, double y1, double z1, double x2, double y2,
                         double z2) override;
    // The visitor is never called.
    QMap<int, QSet<int>> queryIntersected(double x1, double y1, double z1, double x2, double y2,
                                          double z2,
                                          KvSpatialIndexVisitor *visitor = nullptr) override;
    QMap<int, QSet<int>> queryContained(double x1, double y1, double z1, double x2, double y2,
                                        double z2,
                                        KvSpatialIndexVisitor *visitor = nullptr) override;
    QPair<int, int> queryNearestNeighbor(double x, double y, double z) override;
    QMap<int, QSet<int>> queryNearestNeighbor(unsigned int k, double x, double y, double z,
                                              KvSpatialIndexVisitor *visitor = nullptr) override;

    // The tree itself, for the invariant check and statistics of tests and tools.
    const KvEngine::SpatialTree *tree() const { return m_tree; }

private:
    // Never shared: copying an index copies its tree.
    KvEngine::SpatialTree *m_tree = nullptr;
};
