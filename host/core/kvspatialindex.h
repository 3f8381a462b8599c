/*
 * Stores boxes under an id and a position, and answers region and nearest queries with positions
 * grouped by id. An implementation must supply create(), clear(), the six-coordinate addToIndex()
 * and both six-coordinate region queries; the remaining operations have bodies it may keep or
 * override. Through its base class an index has a serial while it lives, by which script values
 * recognise a deleted one.
 */
#pragma once

#include "korvanecore_global.h"
#include "kvbox.h"
#include "kvrequireheap.h"
#include "kvspatialindexvisitor.h"

#include <QList>
#include <QMap>
#include <QPair>
#include <QSet>

// The host's abstract spatial index. The order of the virtual operations is the
// host's and must not change. The box and list forms, and the single nearest
// query, are answered through the six-coordinate and counted forms.
class KORVANECORE_EXPORT KvSpatialIndex : public KvRequireHeap
{
public:
    KvSpatialIndex() = default;
    // The base's copy constructor registers the copy under a new serial, so it counts as another
    // index.
    KvSpatialIndex(const KvSpatialIndex &) = default;
    KvSpatialIndex &operator=(const KvSpatialIndex &) = default;
    ~KvSpatialIndex() override;

    // The script layer takes ownership of the result and deletes it if wrapping it throws.
    virtual KvSpatialIndex *create() = 0;
    virtual void clear() = 0;
    virtual void bulkLoad(const QList<int> &ids, const QList<QList<KvBox>> &boxes);
    virtual void bulkLoadSimple(const QList<int> &ids, const QList<KvBox> &boxes);
    virtual void addToIndex(int id, const QList<KvBox> &boxes);
    // Overriding one overload in a subclass hides the others there unless a using-declaration
    // brings them back.
    virtual void addToIndex(int id, int pos, const KvBox &box);
    virtual void addToIndex(int id, int pos, double x1, double y1, double z1, double x2, double y2,
                            double z2)
            = 0;
    virtual bool removeFromIndex(int id, const QList<KvBox> &boxes);
    virtual bool removeFromIndex(int id, int pos, const KvBox &box);
    virtual bool removeFromIndex(int id, int pos, double x1, double y1, double z1, double x2,
                                 double y2, double z2);
    virtual QMap<int, QSet<int>> queryIntersected(const KvBox &box,
                                                  KvSpatialIndexVisitor *visitor = nullptr);
    virtual QMap<int, QSet<int>> queryIntersected(double x1, double y1, double z1, double x2,
                                                  double y2, double z2,
                                                  KvSpatialIndexVisitor *visitor = nullptr)
            = 0;
    virtual QMap<int, QSet<int>> queryContained(const KvBox &box,
                                                KvSpatialIndexVisitor *visitor = nullptr);
    virtual QMap<int, QSet<int>> queryContained(double x1, double y1, double z1, double x2,
                                                double y2, double z2,
                                                KvSpatialIndexVisitor *visitor = nullptr)
            = 0;
    virtual QPair<int, int> queryNearestNeighbor(double x, double y, double z);
    // Scripts pass k through toUInt32(), so -1 arrives here as 4294967295.
    virtual QMap<int, QSet<int>> queryNearestNeighbor(unsigned int k, double x, double y, double z,
                                                      KvSpatialIndexVisitor *visitor = nullptr);
};
