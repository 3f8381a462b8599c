// One small adapter per peer, all with the same interface, so every peer runs the same
// workloads on the same data:
//   insert(id, pos, box)
//   remove(id, pos, box) -> true when an entry was removed
//   intersects(box, keys) / contained(box, keys) -> entries found
//   nearest(k, x, y, keys) -> entries returned (k, or more where a peer adds ties)
// Results go to a list each adapter reuses, as a caller would; when `keys` is given the
// found item keys are appended to it as well, for the cross-check (never while timed).
// Bytes per entry are measured around insertion by the harness (malloc statistics).
#pragma once

#include "datasets.h"
#include "engine_rect.h"

#include <kvspatialindexpro.h>
#include <spatial_tree.h>

#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <unordered_map>
#include <vector>

namespace KvBench {

using KeyList = std::vector<std::uint64_t>;
namespace bgi = boost::geometry::index;

// Boost.Geometry's rtree with balancing parameters Params.
template<class Params>
class BoostAdapter
{
public:
    void insert(std::int32_t id, std::int32_t pos, const Box &box)
    {
        m_tree.insert(Value(toBoost(box), packKey(id, pos)));
    }
    bool remove(std::int32_t id, std::int32_t pos, const Box &box)
    {
        return m_tree.remove(Value(toBoost(box), packKey(id, pos))) == 1;
    }
    std::size_t intersects(const Box &box, KeyList *keys)
    {
        m_hits.clear();
        m_tree.query(bgi::intersects(toBoost(box)), std::back_inserter(m_hits));
        return collect(keys);
    }
    std::size_t contained(const Box &box, KeyList *keys)
    {
        // covered_by, not within: boundaries count, as for the others.
        m_hits.clear();
        m_tree.query(bgi::covered_by(toBoost(box)), std::back_inserter(m_hits));
        return collect(keys);
    }
    std::size_t nearest(unsigned k, double x, double y, KeyList *keys)
    {
        m_hits.clear();
        m_tree.query(bgi::nearest(BoostPoint(x, y), k), std::back_inserter(m_hits));
        return collect(keys);
    }
    // Our question asked of Boost: nearest(k) for the k-th distance, then every box within
    // it (which holds the k found), so the k nearest and every entry tied with the k-th.
    std::size_t nearestWithTies(unsigned k, double x, double y, KeyList *keys)
    {
        m_hits.clear();
        m_tree.query(bgi::nearest(BoostPoint(x, y), k), std::back_inserter(m_hits));
        if (m_hits.empty())
            return collect(keys);
        double kth = 0.0;
        for (const Value &v : m_hits)
            kth = std::max(kth, boxDistanceSquared(fromBoost(v.first), x, y));
        // A square just wider than the distance; the exact test decides.
        const double r = std::nextafter(std::sqrt(kth), HUGE_VAL);
        const BoostBox around(BoostPoint(x - r, y - r), BoostPoint(x + r, y + r));
        m_hits.clear();
        m_tree.query(bgi::intersects(around) && bgi::satisfies([&](const Value &v) {
                         return boxDistanceSquared(fromBoost(v.first), x, y) <= kth;
                     }),
                     std::back_inserter(m_hits));
        return collect(keys);
    }

private:
    using BoostPoint = boost::geometry::model::point<double, 2, boost::geometry::cs::cartesian>;
    using BoostBox = boost::geometry::model::box<BoostPoint>;
    using Value = std::pair<BoostBox, std::uint64_t>;

    static BoostBox toBoost(const Box &b)
    {
        return BoostBox(BoostPoint(b.minX, b.minY), BoostPoint(b.maxX, b.maxY));
    }
    static Box fromBoost(const BoostBox &b)
    {
        return {b.min_corner().template get<0>(), b.min_corner().template get<1>(),
                b.max_corner().template get<0>(), b.max_corner().template get<1>()};
    }
    std::size_t collect(KeyList *keys) const
    {
        if (keys) {
            for (const Value &v : m_hits)
                keys->push_back(v.second);
        }
        return m_hits.size();
    }

    bgi::rtree<Value, Params> m_tree;
    std::vector<Value> m_hits;
};

using BoostQuadraticAdapter = BoostAdapter<bgi::quadratic<4, 2>>;
using BoostRStarAdapter = BoostAdapter<bgi::rstar<16, 4>>;

// The anchor for our nearest query: Boost quadratic<4, 2> answering the same question.
class BoostTiesAdapter : public BoostQuadraticAdapter
{
public:
    static constexpr bool ReturnsTies = true;
    std::size_t nearest(unsigned k, double x, double y, KeyList *keys)
    {
        return nearestWithTies(k, x, y, keys);
    }
};

// libspatialindex's RTree on its memory storage manager; the entry id is the packed key.
class LsiAdapter
{
public:
    enum Variant { Quadratic, RStar };
    LsiAdapter(Variant variant, unsigned capacity, double fillFactor);
    ~LsiAdapter();
    LsiAdapter(const LsiAdapter &) = delete;
    LsiAdapter &operator=(const LsiAdapter &) = delete;

    void insert(std::int32_t id, std::int32_t pos, const Box &box);
    bool remove(std::int32_t id, std::int32_t pos, const Box &box);
    std::size_t intersects(const Box &box, KeyList *keys);
    std::size_t contained(const Box &box, KeyList *keys);
    std::size_t nearest(unsigned k, double x, double y, KeyList *keys);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// Fill factor 0.5, the highest the library takes for a quadratic tree: at least 2 of 4,
// as in ours and in Boost's quadratic<4, 2>.
struct LsiQuadraticAdapter : LsiAdapter
{
    LsiQuadraticAdapter()
        : LsiAdapter(Quadratic, 4, 0.5)
    { }
};

// Capacity 100 and fill factor 0.7 are the library's defaults for its R*-tree.
struct LsiRStarAdapter : LsiAdapter
{
    LsiRStarAdapter()
        : LsiAdapter(RStar, 100, 0.7)
    { }
};

// Every query scans all boxes; removal finds the entry through a key table and moves
// the last entry into its place, so that removing half of a million stays linear.
class BruteForceAdapter
{
public:
    void insert(std::int32_t id, std::int32_t pos, const Box &box);
    bool remove(std::int32_t id, std::int32_t pos, const Box &box);
    std::size_t intersects(const Box &box, KeyList *keys);
    std::size_t contained(const Box &box, KeyList *keys);
    std::size_t nearest(unsigned k, double x, double y, KeyList *keys);

private:
    std::size_t collect(KeyList *keys) const;

    std::vector<Box> m_boxes;
    std::vector<std::uint64_t> m_keys;
    std::unordered_map<std::uint64_t, std::size_t> m_slotOfKey;
    std::vector<std::size_t> m_hits;
    std::vector<std::pair<double, std::size_t>> m_heap;
};

// The engine's free operations on a SpatialTree, with a reused hit list.
class EngineAdapter
{
public:
    static constexpr bool ReturnsTies = true;
    EngineAdapter()
        : m_tree(KvEngine::createTree())
    { }
    ~EngineAdapter() { KvEngine::destroyTree(m_tree); }
    EngineAdapter(const EngineAdapter &) = delete;
    EngineAdapter &operator=(const EngineAdapter &) = delete;

    void insert(std::int32_t id, std::int32_t pos, const Box &box)
    {
        KvEngine::insertItem(m_tree, KvEngine::IndexItem{toRect(box), id, pos});
    }
    // Counted as it goes: a few additions per removal, against the thousand or more ns
    // that one takes.
    bool remove(std::int32_t id, std::int32_t pos, const Box &box)
    {
        const KvEngine::Rect r = toRect(box);
        return KvEngine::removeItem(m_tree, r, KvEngine::IndexItem{r, id, pos}, &removalStats);
    }
    KvEngine::RemovalStats removalStats;

    std::size_t intersects(const Box &box, KeyList *keys)
    {
        m_hits.clear();
        KvEngine::searchIntersected(m_tree, toRect(box), m_hits);
        return collect(keys);
    }
    std::size_t contained(const Box &box, KeyList *keys)
    {
        m_hits.clear();
        KvEngine::searchContained(m_tree, toRect(box), m_hits);
        return collect(keys);
    }
    std::size_t nearest(unsigned k, double x, double y, KeyList *keys)
    {
        m_hits.clear();
        KvEngine::searchNearest(m_tree, x, y, k, m_hits);
        return collect(keys);
    }

    const KvEngine::SpatialTree *tree() const { return m_tree; }

private:
    std::size_t collect(KeyList *keys) const
    {
        if (keys) {
            for (const KvEngine::IndexItem &hit : m_hits)
                keys->push_back(packKey(hit.id, hit.pos));
        }
        return m_hits.size();
    }

    KvEngine::SpatialTree *m_tree;
    KvEngine::HitList m_hits;
};

// The exported class through its six-coordinate and counted operations, result map
// included: what the host pays per call.
class IndexProAdapter
{
public:
    static constexpr bool ReturnsTies = true;
    void insert(std::int32_t id, std::int32_t pos, const Box &box)
    {
        m_index.addToIndex(id, pos, box.minX, box.minY, 0.0, box.maxX, box.maxY, 0.0);
    }
    bool remove(std::int32_t id, std::int32_t pos, const Box &box)
    {
        return m_index.removeFromIndex(id, pos, box.minX, box.minY, 0.0, box.maxX, box.maxY, 0.0);
    }
    std::size_t intersects(const Box &box, KeyList *keys)
    {
        return collect(m_index.queryIntersected(box.minX, box.minY, 0.0, box.maxX, box.maxY, 0.0),
                       keys);
    }
    std::size_t contained(const Box &box, KeyList *keys)
    {
        return collect(m_index.queryContained(box.minX, box.minY, 0.0, box.maxX, box.maxY, 0.0),
                       keys);
    }
    std::size_t nearest(unsigned k, double x, double y, KeyList *keys)
    {
        return collect(m_index.queryNearestNeighbor(k, x, y, 0.0), keys);
    }
    // The engine's region search alone on this index's tree, with a reused hit list.
    std::size_t engineSearch(const Box &box, bool intersects)
    {
        m_hits.clear();
        const KvEngine::Rect r{{box.minX, box.minY}, {box.maxX, box.maxY}};
        if (intersects)
            KvEngine::searchIntersected(m_index.tree(), r, m_hits);
        else
            KvEngine::searchContained(m_index.tree(), r, m_hits);
        return m_hits.size();
    }
    // The engine's nearest search alone on this index's tree, likewise.
    std::size_t engineNearest(unsigned k, double x, double y)
    {
        m_hits.clear();
        KvEngine::searchNearest(m_index.tree(), x, y, k, m_hits);
        return m_hits.size();
    }

    // The number of (id, pos) pairs: one per entry, as the data's keys are unique.
    static std::size_t pairsIn(const QMap<int, QSet<int>> &result)
    {
        return collect(result, nullptr);
    }

private:
    static std::size_t collect(const QMap<int, QSet<int>> &result, KeyList *keys)
    {
        std::size_t n = 0;
        for (auto it = result.cbegin(); it != result.cend(); ++it) {
            n += std::size_t(it.value().size());
            if (keys) {
                for (int pos : it.value())
                    keys->push_back(packKey(it.key(), pos));
            }
        }
        return n;
    }

    KvSpatialIndexPro m_index;
    KvEngine::HitList m_hits;
};

} // namespace KvBench
