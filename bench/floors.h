// The floors the engine and the exported call are measured against in the same run: what
// the result type costs when its keys come sorted, and what the memory gives for loading
// the tree's nodes in an order no prefetcher can guess.
#pragma once

#include <spatial_tree_p.h>

#include <QMap>
#include <QSet>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace KvBench {

// Packed item keys (KvEngine::packedKey), ascending, no repeats.
using SortedKeys = std::vector<std::uint64_t>;

// The result map built from sorted keys, each id appended at the map's end, where the
// hinted insert needs no search. Plain: each id's set reserved and filled on its own, as a
// host would. Call: the call's own code, in which ids hit at one position share one set per
// position (a copy of a QSet is shared until written), so most ids cost no hash of their own.
enum class MapBuild { Plain, Call };
QMap<int, QSet<int>> mapFromSortedKeys(const SortedKeys &keys, MapBuild build);

// The nodes a region search opens: the root, and every node below an inner slot that
// overlaps the query (both searches test inner slots by overlap).
std::uint64_t nodesOpened(const KvEngine::TreeNode *node, const KvEngine::Rect &query);

// Every node of the tree, the root first and then breadth first.
std::vector<const KvEngine::TreeNode *> allNodes(const KvEngine::TreeNode *root);

// Loads of whole nodes (every cache line of each 328-byte block) in a fixed random order
// over all the tree's nodes, so the working set is the tree's own, as allocated. Chains
// walks that many independent cursors, each load's address depending on the data of its
// cursor's previous block; 1 gives the latency of one node after another, 64 what the
// memory delivers when as many loads as the core can hold are in flight.
class NodeLoads
{
public:
    NodeLoads(std::vector<const KvEngine::TreeNode *> nodes, std::uint64_t seed);
    // Loads blocks, chains cursors side by side; returns a value that depends on all loads.
    std::uint64_t run(std::size_t blocks, std::size_t chains);
    std::size_t size() const { return m_order.size(); }

private:
    std::vector<const char *> m_order;
    std::vector<std::size_t> m_cursor; // next index into m_order, per chain
    std::vector<std::uint64_t> m_carry; // last block's data, per chain
};

} // namespace KvBench
