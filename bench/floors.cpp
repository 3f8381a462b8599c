/*
 * Builds result maps from sorted keys, counts the nodes a region search would open, and times
 * nothing itself: callers put their clock around it. For the memory loads, allNodes lists a tree's
 * nodes, the NodeLoads constructor shuffles that list once, and run walks it. NodeLoads keeps raw
 * addresses into the tree, so the tree must stay alive and unchanged while run is in use.
 */
#include "floors.h"

#include "datasets.h"

#include <kvresultmap_p.h>

#include <cstring>

namespace KvBench {

QMap<int, QSet<int>> mapFromSortedKeys(const SortedKeys &keys, MapBuild build)
{
    if (build == MapBuild::Call)
        return resultMapFromSortedKeys(keys.data(), keys.size());
    QMap<int, QSet<int>> result;
    // Sorted keys put equal ids side by side, so each pass takes one whole run: for ids 3, 3, 5 it
    // covers indexes 0 to 1, then 2.
    for (std::size_t i = 0; i < keys.size();) {
        const int id = KvEngine::idOfKey(keys[i]);
        std::size_t end = i + 1;
        while (end < keys.size() && KvEngine::idOfKey(keys[end]) == id)
            ++end;
        QSet<int> positions;
        positions.reserve(int(end - i));
        for (std::size_t j = i; j < end; ++j)
            positions.insert(KvEngine::posOfKey(keys[j]));
        result.insert(result.cend(), id, positions);
        i = end;
    }
    return result;
}

// Counts a node on entry, so the root counts even when nothing overlaps; leaf slots are not
// tested.
std::uint64_t nodesOpened(const KvEngine::TreeNode *node, const KvEngine::Rect &query)
{
    std::uint64_t n = 1;
    if (node->level > 0) {
        for (std::uint32_t i = 0; i < node->count; ++i) {
            if (KvEngine::overlaps(query, node->rects[i]))
                n += nodesOpened(node->children[i], query);
        }
    }
    return n;
}

std::vector<const KvEngine::TreeNode *> allNodes(const KvEngine::TreeNode *root)
{
    std::vector<const KvEngine::TreeNode *> nodes{root};
    // By index, since push_back may reallocate the vector being walked.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const KvEngine::TreeNode *node = nodes[i];
        if (node->level > 0) {
            for (std::uint32_t j = 0; j < node->count; ++j)
                nodes.push_back(node->children[j]);
        }
    }
    return nodes;
}

NodeLoads::NodeLoads(std::vector<const KvEngine::TreeNode *> nodes, std::uint64_t seed)
{
    Random random(seed);
    // A Fisher-Yates shuffle, so the same seed and node list give the same order.
    for (std::size_t i = nodes.size(); i > 1; --i)
        std::swap(nodes[i - 1], nodes[random.below(i)]);
    m_order.reserve(nodes.size());
    for (const KvEngine::TreeNode *node : nodes)
        m_order.push_back(reinterpret_cast<const char *>(node));
}

namespace {

static_assert(sizeof(KvEngine::TreeNode) == 328, "the floor loads blocks of a node's size");

// One word from each cache line of a block: a node is 8-aligned, so six words at a stride
// of 64 bytes meet every line its 328 bytes touch.
inline std::uint64_t loadBlock(const char *block)
{
    std::uint64_t sum = 0;
    for (std::size_t offset = 0; offset < sizeof(KvEngine::TreeNode); offset += 64) {
        std::uint64_t word;
        std::memcpy(&word, block + offset, sizeof word);
        sum += word;
    }
    return sum;
}

// Zero, but only once the value is loaded: the compiler cannot see through the barrier, so
// the next address waits for the last block as a child pointer would.
inline std::size_t dependentZero(std::uint64_t value)
{
    std::uint64_t copy = value;
    asm volatile("" : "+r"(copy));
    return std::size_t(copy - value);
}

} // namespace

std::uint64_t NodeLoads::run(std::size_t blocks, std::size_t chains)
{
    const std::size_t n = m_order.size();
    // Cursors carry on from the previous call unless the number of chains changes; then they are
    // spread evenly, 10 nodes and 4 chains starting at 0, 2, 5 and 7.
    if (m_cursor.size() != chains) {
        m_cursor.resize(chains);
        m_carry.assign(chains, 0);
        for (std::size_t c = 0; c < chains; ++c)
            m_cursor[c] = c * n / chains;
    }
    std::uint64_t all = 0;
    // Whole rounds only: 100 blocks with 64 chains load 128.
    for (std::size_t done = 0; done < blocks; done += chains) {
        for (std::size_t c = 0; c < chains; ++c) {
            const std::size_t at = m_cursor[c];
            const char *block = m_order[at] + dependentZero(m_carry[c]);
            m_carry[c] = loadBlock(block);
            m_cursor[c] = at + 1 == n ? 0 : at + 1;
        }
    }
    for (std::uint64_t carry : m_carry)
        all += carry;
    return all;
}

} // namespace KvBench
