// The index's item keys, sorted.
#include "key_sort.h"
#include "spatial_tree.h"

#include <algorithm>

namespace KvEngine {

namespace {

// Up to this many keys each key's place is counted out by comparing it with every other,
// without a branch: fewer steps than the bucket sort's passes (`kvprofile sortcut`).
constexpr std::size_t RankSortTo = 16;
// Up to this many keys a bucket sort is tried first; beyond it the radix passes cost less
// than its scattered writes.
constexpr std::size_t BucketSortTo = 1024;
// More keys than this in one bucket (a few ids far apart, say) and the comparison or
// radix sort takes over.
constexpr std::uint32_t MaxPerBucket = 16;
// Buckets per key: more take longer to count out, fewer put more keys together, each
// pair a branch the insertion sort may mispredict.
constexpr std::size_t Spread = 2;

// Item keys lie about evenly over their range, ids having no order in space: each goes to
// one of count buckets by where it lies in the range, and an insertion sort mends the order
// within each, with few mispredicted branches. False, keys unchanged, when a bucket
// would take too many.
bool bucketSortKeys(std::uint64_t *keys, std::uint64_t *spare, std::size_t count)
{
    std::uint64_t lo = keys[0];
    std::uint64_t hi = keys[0];
    for (std::size_t i = 1; i < count; ++i) {
        lo = std::min(lo, keys[i]);
        hi = std::max(hi, keys[i]);
    }
    if (lo == hi)
        return true;
    // The range in at most 32 bits, and a bucket by one multiplication: monotonic in the
    // key, so the buckets keep the keys' order, and never above count - 1.
    const std::uint64_t range = hi - lo;
    const int shift = std::max(0, 32 - __builtin_clzll(range));
    const std::size_t buckets = Spread * count;
    const std::uint64_t scale = (std::uint64_t(buckets - 1) << 32) / (range >> shift);
    std::uint16_t bucket[BucketSortTo];
    std::uint32_t start[Spread * BucketSortTo + 1];
    std::fill(start, start + buckets + 1, 0u);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t b = std::size_t((((keys[i] - lo) >> shift) * scale) >> 32);
        bucket[i] = std::uint16_t(b);
        if (++start[b + 1] > MaxPerBucket)
            return false;
    }
    for (std::size_t b = 0; b < buckets; ++b)
        start[b + 1] += start[b];
    std::copy(keys, keys + count, spare);
    for (std::size_t i = 0; i < count; ++i)
        keys[start[bucket[i]]++] = spare[i];
    for (std::size_t i = 1; i < count; ++i) {
        const std::uint64_t key = keys[i];
        std::size_t j = i;
        for (; j > 0 && keys[j - 1] > key; --j)
            keys[j] = keys[j - 1];
        keys[j] = key;
    }
    return true;
}

// Each key goes where the count of keys before it says: those smaller, and the equal ones
// that come earlier. spare has room for count keys.
void rankSortKeys(std::uint64_t *keys, std::uint64_t *spare, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t key = keys[i];
        std::size_t rank = 0;
        for (std::size_t j = 0; j < i; ++j)
            rank += keys[j] <= key;
        for (std::size_t j = i + 1; j < count; ++j)
            rank += keys[j] < key;
        spare[rank] = key;
    }
    std::copy(spare, spare + count, keys);
}

} // namespace

void sortKeys(std::uint64_t *keys, std::uint64_t *spare, std::size_t count)
{
    if (count < 2)
        return;
    if (count <= RankSortTo) {
        rankSortKeys(keys, spare, count);
        return;
    }
    if (count <= BucketSortTo && bucketSortKeys(keys, spare, count))
        return;
    sortByWords<1>(keys, spare, count, [](std::uint64_t key, std::size_t) { return key; });
}

} // namespace KvEngine
