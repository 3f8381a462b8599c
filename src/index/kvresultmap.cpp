#include "kvresultmap_p.h"

#include <algorithm>
#include <vector>

using namespace KvEngine;

QMap<int, QSet<int>> resultMap(const HitList &hits)
{
    // The keys sorted first: each id's set is built whole and appended at the map's end,
    // where the hinted insert needs no search. A small list's keys, and the room their
    // sort needs, stay on the stack; a larger one takes both in one block.
    constexpr std::size_t LocalKeys = 128;
    std::uint64_t local[2 * LocalKeys];
    std::vector<std::uint64_t> spill;
    const std::size_t count = hits.size();
    std::uint64_t *keys = local;
    if (count > LocalKeys) {
        spill.resize(2 * count);
        keys = spill.data();
    }
    for (std::size_t i = 0; i < count; ++i)
        keys[i] = packedKey(hits[i].id, hits[i].pos);
    sortKeys(keys, keys + std::max(count, LocalKeys), count);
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
