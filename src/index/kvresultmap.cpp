#include "kvresultmap_p.h"

#include <vector>

using namespace KvEngine;

QMap<int, QSet<int>> resultMap(const HitList &hits, std::vector<std::uint64_t> &keyBuffer)
{
    // The keys sorted first: each id's set is built whole and appended at the map's end,
    // where the hinted insert needs no search.
    const std::size_t count = hits.size();
    if (keyBuffer.size() < 2 * count) {
        // Emptied first, so that the buffer grows to what it needs, not to twice as much.
        keyBuffer.clear();
        keyBuffer.resize(2 * count);
    }
    std::uint64_t *keys = keyBuffer.data();
    for (std::size_t i = 0; i < count; ++i)
        keys[i] = packedKey(hits[i].id, hits[i].pos);
    sortKeys(keys, keys + count, count);
    return resultMapFromSortedKeys(keys, count);
}

QMap<int, QSet<int>> resultMapFromSortedKeys(const std::uint64_t *keys, std::size_t count)
{
    QMap<int, QSet<int>> result;
    // Most ids are hit at one position, mostly one of a few: ids hit at the same single
    // position share one set (implicitly, as any copy of a QSet does), kept here by the
    // position's low bits, so they cost no hash of their own.
    constexpr int SingleSlots = 8;
    QSet<int> singles[SingleSlots];
    for (std::size_t i = 0; i < count;) {
        const std::uint64_t idBits = keys[i] >> 32;
        std::size_t end = i + 1;
        std::size_t distinct = 1;
        for (; end < count && keys[end] >> 32 == idBits; ++end) {
            if (keys[end] != keys[end - 1])
                ++distinct;
        }
        const int id = idOfKey(keys[i]);
        if (distinct == 1) {
            const int pos = posOfKey(keys[i]);
            QSet<int> &single = singles[pos & (SingleSlots - 1)];
            if (single.isEmpty() || *single.cbegin() != pos)
                single = QSet<int>{pos};
            result.insert(result.cend(), id, single);
        } else {
            QSet<int> positions;
            positions.reserve(int(distinct));
            for (std::size_t j = i; j < end; ++j)
                positions.insert(posOfKey(keys[j]));
            result.insert(result.cend(), id, positions);
        }
        i = end;
    }
    return result;
}
