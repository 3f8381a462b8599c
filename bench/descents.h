// Descents that find one entry by its key, as a removal does, without changing the tree:
// what the removal's rule costs on a tree, beside the rule Boost's remove follows.
#pragma once

#include "datasets.h"
#include "engine_rect.h"

#include <spatial_tree_p.h>

#include <cstdint>

namespace KvBench {

// Which inner slots a descent goes below: those whose rectangle overlaps the box (the
// engine's removal), or only those whose rectangle holds the whole box (Boost's remove).
enum class FindRule { Overlaps, Holds };

// Depth-first in slot order down to the first leaf slot with the key; counts the nodes
// opened, the root included, and per level when perLevel is given.
template<FindRule rule>
bool findByKey(const KvEngine::TreeNode *node, const KvEngine::Rect &box, std::int32_t id,
               std::int32_t pos, std::uint64_t &opened, std::uint64_t *perLevel = nullptr)
{
    ++opened;
    if (perLevel)
        ++perLevel[node->level];
    if (node->level > 0) {
        for (std::uint32_t i = 0; i < node->count; ++i) {
            const bool below = rule == FindRule::Overlaps ? KvEngine::overlaps(box, node->rects[i])
                                                          : KvEngine::contains(node->rects[i], box);
            if (below && findByKey<rule>(node->children[i], box, id, pos, opened, perLevel))
                return true;
        }
        return false;
    }
    for (std::uint32_t i = 0; i < node->count; ++i) {
        if (node->items[i].id == id && node->items[i].pos == pos)
            return true;
    }
    return false;
}

} // namespace KvBench
