#include "adapters.h"

#include <spatialindex/SpatialIndex.h>

#include <algorithm>

namespace KvBench {

namespace {

namespace Sidx = SpatialIndex;

// Keeps the ids of the data entries reported; nodes are of no interest here.
class IdVisitor : public Sidx::IVisitor
{
public:
    std::vector<Sidx::id_type> ids;

    void visitNode(const Sidx::INode &) override { }
    void visitData(const Sidx::IData &data) override { ids.push_back(data.getIdentifier()); }
    void visitData(std::vector<const Sidx::IData *> &data) override
    {
        for (const Sidx::IData *d : data)
            ids.push_back(d->getIdentifier());
    }
};

Sidx::Region toRegion(const Box &b)
{
    const double low[2] = {b.minX, b.minY};
    const double high[2] = {b.maxX, b.maxY};
    return Sidx::Region(low, high, 2);
}

} // namespace

struct LsiAdapter::Private
{
    std::unique_ptr<Sidx::IStorageManager> storage;
    std::unique_ptr<Sidx::ISpatialIndex> tree;
    IdVisitor visitor;

    // Appends to the caller's list without clearing it, while the returned count covers the latest
    // query only.
    std::size_t collect(KeyList *keys) const
    {
        if (keys) {
            for (Sidx::id_type id : visitor.ids)
                keys->push_back(std::uint64_t(id));
        }
        return visitor.ids.size();
    }
};

LsiAdapter::LsiAdapter(Variant variant, unsigned capacity, double fillFactor)
    : d(new Private)
{
    d->storage.reset(Sidx::StorageManager::createNewMemoryStorageManager());
    Sidx::id_type indexId;
    d->tree.reset(Sidx::RTree::createNewRTree(
            *d->storage, fillFactor, capacity, capacity, 2,
            variant == Quadratic ? Sidx::RTree::RV_QUADRATIC : Sidx::RTree::RV_RSTAR, indexId));
}

LsiAdapter::~LsiAdapter()
{
    // The tree writes its header to the storage on destruction: tree first.
    d->tree.reset();
    d->storage.reset();
}

void LsiAdapter::insert(std::int32_t id, std::int32_t pos, const Box &box)
{
    // No payload is stored: length 0 and a null pointer leave the box and the packed key as the
    // whole entry.
    d->tree->insertData(0, nullptr, toRegion(box), Sidx::id_type(packKey(id, pos)));
}

bool LsiAdapter::remove(std::int32_t id, std::int32_t pos, const Box &box)
{
    // The box must be the one inserted, as the tree uses it to find the leaf holding the key.
    return d->tree->deleteData(toRegion(box), Sidx::id_type(packKey(id, pos)));
}

std::size_t LsiAdapter::intersects(const Box &box, KeyList *keys)
{
    d->visitor.ids.clear();
    d->tree->intersectsWithQuery(toRegion(box), d->visitor);
    return d->collect(keys);
}

std::size_t LsiAdapter::contained(const Box &box, KeyList *keys)
{
    d->visitor.ids.clear();
    d->tree->containsWhatQuery(toRegion(box), d->visitor);
    return d->collect(keys);
}

std::size_t LsiAdapter::nearest(unsigned k, double x, double y, KeyList *keys)
{
    d->visitor.ids.clear();
    const double coords[2] = {x, y};
    d->tree->nearestNeighborQuery(k, Sidx::Point(coords, 2), d->visitor);
    return d->collect(keys);
}

void BruteForceAdapter::insert(std::int32_t id, std::int32_t pos, const Box &box)
{
    const std::uint64_t key = packKey(id, pos);
    // Keys must be unique: emplace keeps the slot of a key already present, while both arrays grow
    // regardless.
    m_slotOfKey.emplace(key, m_boxes.size());
    m_boxes.push_back(box);
    m_keys.push_back(key);
}

bool BruteForceAdapter::remove(std::int32_t id, std::int32_t pos, const Box &box)
{
    const auto found = m_slotOfKey.find(packKey(id, pos));
    if (found == m_slotOfKey.end())
        return false;
    const std::size_t slot = found->second;
    const Box &b = m_boxes[slot];
    if (b.minX != box.minX || b.minY != box.minY || b.maxX != box.maxX || b.maxY != box.maxY)
        return false;
    m_slotOfKey.erase(found);
    const std::size_t last = m_boxes.size() - 1;
    // Removing slot 1 of 4 moves entry 3 into slot 1 and points its key there. For the last slot
    // this is skipped, since the assignment would put the key just erased back into the table.
    if (slot != last) {
        m_boxes[slot] = m_boxes[last];
        m_keys[slot] = m_keys[last];
        m_slotOfKey[m_keys[slot]] = slot;
    }
    m_boxes.pop_back();
    m_keys.pop_back();
    return true;
}

std::size_t BruteForceAdapter::intersects(const Box &box, KeyList *keys)
{
    m_hits.clear();
    for (std::size_t i = 0; i < m_boxes.size(); ++i) {
        if (boxesIntersect(box, m_boxes[i]))
            m_hits.push_back(i);
    }
    return collect(keys);
}

std::size_t BruteForceAdapter::contained(const Box &box, KeyList *keys)
{
    m_hits.clear();
    for (std::size_t i = 0; i < m_boxes.size(); ++i) {
        if (boxContains(box, m_boxes[i]))
            m_hits.push_back(i);
    }
    return collect(keys);
}

std::size_t BruteForceAdapter::nearest(unsigned k, double x, double y, KeyList *keys)
{
    // A max-heap of the k best so far: the root is the one to beat.
    m_heap.clear();
    m_hits.clear();
    if (k == 0)
        return 0;
    for (std::size_t i = 0; i < m_boxes.size(); ++i) {
        const double d2 = boxDistanceSquared(m_boxes[i], x, y);
        // With k = 2 and squared distances 9, 4, 1, the heap fills with 9 and 4, then 1 replaces
        // 9. A later box that only equals the root is left out, so at most k are returned, in heap
        // order rather than by distance.
        if (m_heap.size() < k) {
            m_heap.emplace_back(d2, i);
            std::push_heap(m_heap.begin(), m_heap.end());
        } else if (d2 < m_heap.front().first) {
            std::pop_heap(m_heap.begin(), m_heap.end());
            m_heap.back() = {d2, i};
            std::push_heap(m_heap.begin(), m_heap.end());
        }
    }
    for (const auto &candidate : m_heap)
        m_hits.push_back(candidate.second);
    return collect(keys);
}

std::size_t BruteForceAdapter::collect(KeyList *keys) const
{
    if (keys) {
        for (std::size_t i : m_hits)
            keys->push_back(m_keys[i]);
    }
    return m_hits.size();
}

} // namespace KvBench
