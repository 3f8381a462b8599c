// The index's item keys, sorted.
#include "key_sort.h"
#include "spatial_tree.h"

namespace KvEngine {

void sortKeys(std::uint64_t *keys, std::uint64_t *spare, std::size_t count)
{
    sortByWords<1>(keys, spare, count, [](std::uint64_t key, std::size_t) { return key; });
}

} // namespace KvEngine
